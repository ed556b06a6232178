// The fake OAuth provider (tests/peers/fakeoauth/fakeoauth.py) for tests: HTTPS on 127.0.0.1 with the
// authorize, token, introspection and user-attribute endpoints, a call counter and scriptable answers.
//
//   auto provider = quellis::testpeers::FakeOAuthPeer::Start();
//   ASSERT_TRUE(provider) << provider.error();
//   (*provider)->AddToken({{"token", "t1"}, {"name", "uid=adams,ou=people,o=org"}, {"scope", "quellis"}});
//   (*provider)->Script({{"endpoint", "introspect"}, {"status", 500}});
//   auto counts = (*provider)->Counts();       // {"introspect": 1, ...}
//
// tests/peers/README.md documents the commands and rule fields.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "peers/peer_process.hpp"

namespace quellis::testpeers {

struct FakeOAuthOptions {
  // All three or none; without them a test CA and a localhost certificate are made for this peer.
  std::string certFile;
  std::string keyFile;
  std::string caFile;
  std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
};

class FakeOAuthPeer {
 public:
  static std::expected<std::unique_ptr<FakeOAuthPeer>, std::string> Start(
      const FakeOAuthOptions& options = {});

  // Stops the provider by its pid with TERM and removes its temp folder.
  ~FakeOAuthPeer();
  FakeOAuthPeer(const FakeOAuthPeer&) = delete;
  FakeOAuthPeer& operator=(const FakeOAuthPeer&) = delete;

  int Port() const { return port_; }
  pid_t Pid() const { return process_.Pid(); }
  // Every field of fakeoauth.json: base_url, authorize_url, token_url, introspect_url,
  // userattributes_url, ca_file, client_id, client_secret, ...
  const nlohmann::json& Info() const { return json_; }
  std::string Field(const std::string& key) const { return json_.value(key, std::string()); }

  // The user the authorize endpoint approves from now on: {"name", "lifetime_s", "txn", "aud", "scope"}.
  std::expected<void, std::string> AuthorizeAs(nlohmann::json user);
  // A bearer token the provider knows: {"token", "name", "expiration_ms" | "lifetime_s", "txn",
  // "active", "aud", "scope"}.
  std::expected<void, std::string> AddToken(nlohmann::json token);
  // Rules replacing answers: {"endpoint", "status", "json" | "body", "headers", "delay_ms", "close",
  // "times"} (one rule or a list).
  std::expected<void, std::string> Script(nlohmann::json rules);
  std::expected<void, std::string> ClearScript();
  // Calls per endpoint since the last ClearCalls.
  std::expected<nlohmann::json, std::string> Counts();
  // The recorded calls: {"endpoint", "method", "path", "query", "args", "headers", "body", "form", "client"}.
  std::expected<nlohmann::json, std::string> Calls();
  std::expected<void, std::string> ClearCalls();

  // Any control command; the answer when it says "ok", else its error.
  std::expected<nlohmann::json, std::string> Command(
      nlohmann::json command, std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  FakeOAuthPeer() = default;

  std::string tempDir_;
  PeerProcess process_;
  nlohmann::json json_;
  int port_ = 0;
  int controlPort_ = 0;
  ControlConnection control_{"fakeoauth"};
};

}  // namespace quellis::testpeers
