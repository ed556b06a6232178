/*
 * Runs the fakeoauth script as a separate process and steers it with JSON commands over a control
 * connection. Start reads both ports from what the process reports and connects last; after that
 * each request goes through Command, and Done reduces answers without data to success or an error.
 */
#include "peers/fakeoauth_peer.hpp"

namespace quellis::testpeers {

std::expected<std::unique_ptr<FakeOAuthPeer>, std::string> FakeOAuthPeer::Start(
    const FakeOAuthOptions& options) {
  auto started =
      StartScriptPeer("fakeoauth", options.certFile, options.keyFile, options.caFile, options.startTimeout);
  if (!started) return std::unexpected(started.error());
  // Owns the process from here on, so the error returns below also stop it and remove its folder.
  std::unique_ptr<FakeOAuthPeer> peer(new FakeOAuthPeer());
  peer->tempDir_ = std::move(started->tempDir);
  peer->process_ = std::move(started->process);
  auto json = &started->info;
  try {
    peer->port_ = json->at("port").get<int>();
    peer->controlPort_ = json->at("control_port").get<int>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("fakeoauth.json: ") + e.what());
  }
  peer->json_ = std::move(*json);
  if (auto connected = peer->control_.Connect(peer->controlPort_); !connected) {
    return std::unexpected(connected.error());
  }
  return peer;
}

FakeOAuthPeer::~FakeOAuthPeer() {
  // The process must end before its folder is removed.
  control_.Close();
  process_.Stop();
  RemoveTree(tempDir_);
}

std::expected<nlohmann::json, std::string> FakeOAuthPeer::Command(nlohmann::json command,
                                                                  std::chrono::milliseconds timeout) {
  return control_.Command(command, timeout);
}

namespace {
std::expected<void, std::string> Done(const std::expected<nlohmann::json, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return {};
}
}  // namespace

std::expected<void, std::string> FakeOAuthPeer::AuthorizeAs(nlohmann::json user) {
  // The user's fields travel at the top level beside "cmd", and a "cmd" already there is
  // overwritten. The argument must be an object or null, as operator[] with a key throws on other
  // types.
  user["cmd"] = "authorize_as";
  return Done(Command(std::move(user)));
}

std::expected<void, std::string> FakeOAuthPeer::AddToken(nlohmann::json token) {
  token["cmd"] = "add_token";
  return Done(Command(std::move(token)));
}

std::expected<void, std::string> FakeOAuthPeer::Script(nlohmann::json rules) {
  return Done(Command({{"cmd", "script"}, {"rules", std::move(rules)}}));
}

std::expected<void, std::string> FakeOAuthPeer::ClearScript() {
  return Done(Command({{"cmd", "clear_script"}}));
}

std::expected<nlohmann::json, std::string> FakeOAuthPeer::Counts() {
  // The same command as in Calls; only the part of the answer that is returned differs.
  auto answer = Command({{"cmd", "calls"}});
  if (!answer) return std::unexpected(answer.error());
  return (*answer)["counts"];
}

std::expected<nlohmann::json, std::string> FakeOAuthPeer::Calls() {
  auto answer = Command({{"cmd", "calls"}});
  if (!answer) return std::unexpected(answer.error());
  return (*answer)["calls"];
}

std::expected<void, std::string> FakeOAuthPeer::ClearCalls() {
  return Done(Command({{"cmd", "clear_calls"}}));
}

}  // namespace quellis::testpeers
