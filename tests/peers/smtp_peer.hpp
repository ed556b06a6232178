// The SMTP peer (tests/peers/smtp/smtp.py) for tests: a mail server on 127.0.0.1 that takes no mail,
// with plain and STARTTLS connections, LOGIN challenges and credentials set per test, a silent mode,
// scripted hostile servers, and a record of the command lines it received.
//
//   auto smtp = quellis::testpeers::SmtpPeer::Start();
//   ASSERT_TRUE(smtp) << smtp.error();
//   ASSERT_TRUE((*smtp)->Configure({{"starttls", true}}));
//   ... connect to (*smtp)->Address(), trusting (*smtp)->CaFile() ...
//   auto lines = (*smtp)->Commands();
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peers/peer_process.hpp"

namespace quellis::testpeers {

class SmtpPeer {
 public:
  static std::expected<std::unique_ptr<SmtpPeer>, std::string> Start();

  // Stops the server by its pid with TERM and removes its temp folder.
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t Pid() const { return process_.Pid(); }
  const std::string& CaFile() const { return caFile_; }

  // What new connections get: "starttls", "cert" ("localhost" / "otherhost"), "user", "password",
  // "challenges" (two texts), "silent", "script" (steps of a hostile server: see tests/peers/README.md).
  // Unnamed fields keep their value.
  std::expected<void, std::string> Configure(const nlohmann::json& settings);
  // Back to the defaults, with the record emptied.
  std::expected<void, std::string> Reset();
  // The command lines received so far, in order.
  std::expected<std::vector<std::string>, std::string> Commands();
  // How many SMTP connections were accepted so far.
  std::expected<int, std::string> Connections();

 private:
  SmtpPeer() = default;

  std::string tempDir_;
  PeerProcess process_;
  int port_ = 0;
  std::string caFile_;
  ControlConnection control_{"smtp"};
};

}  // namespace quellis::testpeers
