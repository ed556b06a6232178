#pragma once
// The service's SMTP client, used only to test a mail server login: it connects, reads the greeting,
// says EHLO (HELO when EHLO is refused), switches to TLS when asked or when a remote server offers it,
// and authenticates with a pluggable mechanism. It sends no mail and no QUIT: the connection is simply
// closed. Every step (name lookup and connect, a command with its whole reply, the TLS handshake)
// waits at most the given bound, and the whole test at most kTestTimeouts times that bound.
//
// Credentials never travel over an unencrypted connection except to a loopback address, where nobody
// else can read them.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wipe/wiping_allocator.hpp"

namespace quellis::smtp {

// Host and port of "host:port" or "[host]:port". Failures read like "address 127.0.0.1: missing port
// in address" (the address is named in the text).
std::expected<std::pair<std::string, std::string>, std::string> SplitHostPort(std::string_view hostport);

// What the client knows of the server when authentication starts.
struct ServerInfo {
  std::string name;               // the host as dialled
  bool tls = false;               // whether the connection is encrypted
  std::vector<std::string> auth;  // mechanisms the server advertised
};

// An SMTP authentication mechanism (RFC 4954).
class Auth {
 public:
  virtual ~Auth() = default;
  // The mechanism's name and its initial response (none: no initial response); an error stops the
  // exchange before anything is sent.
  virtual std::expected<std::pair<std::string, std::optional<std::string>>, std::string> Start(
      const ServerInfo& server) = 0;
  // The answer to a server challenge (decoded from base64); `more` says the server waits for one.
  // No answer ends the exchange.
  virtual std::expected<std::optional<std::string>, std::string> Next(std::string_view challenge,
                                                                      bool more) = 0;
};

using Secret = std::vector<char, wipe::WipingAllocator<char>>;

// The "LOGIN" mechanism: "username" is answered with the user name, "password" with the password
// (the challenge trimmed, one trailing ":" removed, compared in lower case). LOGIN has two challenges:
// a server that asks more gets no answer ("too many server challenges"). Both are held in storage
// that is wiped when the mechanism ends.
class loginAuth final : public Auth {
 public:
  loginAuth(std::string_view username, std::string_view password);
  std::expected<std::pair<std::string, std::optional<std::string>>, std::string> Start(
      const ServerInfo& server) override;
  std::expected<std::optional<std::string>, std::string> Next(std::string_view challenge, bool more) override;

 private:
  Secret username_;
  Secret password_;
  int answered_ = 0;
};

// Whether credentials may be sent on a connection to `remoteAddress` (a numeric IPv4 or IPv6 address):
// always over TLS, in plain text only to a loopback address.
bool AuthAllowed(bool encrypted, std::string_view remoteAddress);

// The whole test, however many steps the server makes it take, lasts at most this many step bounds.
inline constexpr int kTestTimeouts = 3;

struct TestOptions {
  std::string host;
  std::string port;
  // STARTTLS when the port is this one (empty: no port asks for it)...
  std::string startTLSPort;
  // ...or always when set.
  bool useTLS = false;
  // Each step waits at most this long; the whole test at most kTestTimeouts times as long.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The name said in EHLO / HELO.
  std::string localName = "localhost";
  // The trust roots of the TLS handshake: a PEM file; empty: the platform's default trust (which
  // honours SSL_CERT_FILE and SSL_CERT_DIR).
  std::string caFile;
  // Who asks (a session): its name lookups hold at most their share of the lookup threads.
  std::string owner;
};

// Which step failed.
enum class Stage { Connect, StartTLS, Auth };

struct Failure {
  Stage stage = Stage::Connect;
  std::string text;
};

// Connects, greets, secures and authenticates with `auth`, then closes the connection.
std::expected<void, Failure> TestLogin(const TestOptions& options, Auth& auth);

}  // namespace quellis::smtp
