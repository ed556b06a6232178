/*
 * Starts an SMTP server script and steers it over a separate control connection. Start reads both
 * ports and the CA path from the JSON the script reports, then connects the control channel. Each
 * later call sends one JSON object with a "cmd" field there and waits for its reply, with a limit
 * of 30 seconds.
 */
#include "peers/smtp_peer.hpp"

#include <chrono>

namespace quellis::testpeers {

namespace {
constexpr std::chrono::seconds kCommandTimeout{30};
}

std::expected<std::unique_ptr<SmtpPeer>, std::string> SmtpPeer::Start() {
  auto started = StartScriptPeer("smtp", "", "", "", std::chrono::seconds(60));
  if (!started) return std::unexpected(started.error());
  // Folder and process move into the peer before the JSON is read, so a missing key or a failed
  // control connection still ends in the destructor's cleanup.
  std::unique_ptr<SmtpPeer> peer(new SmtpPeer());
  peer->tempDir_ = std::move(started->tempDir);
  peer->process_ = std::move(started->process);
  int control = 0;
  try {
    peer->port_ = started->info.at("port").get<int>();
    control = started->info.at("control_port").get<int>();
    peer->caFile_ = started->info.at("ca_file").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("smtp.json: ") + e.what());
  }
  if (auto connected = peer->control_.Connect(control); !connected) return std::unexpected(connected.error());
  return peer;
}

SmtpPeer::~SmtpPeer() {
  control_.Close();
  process_.Stop();
  RemoveTree(tempDir_);
}

std::expected<void, std::string> SmtpPeer::Configure(const nlohmann::json& settings) {
  nlohmann::json command = settings;
  // Set after the copy, so a "cmd" in settings cannot change the command.
  command["cmd"] = "configure";
  auto r = control_.Command(command, kCommandTimeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> SmtpPeer::Reset() {
  auto r = control_.Command({{"cmd", "reset"}}, kCommandTimeout);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::vector<std::string>, std::string> SmtpPeer::Commands() {
  auto r = control_.Command({{"cmd", "commands"}}, kCommandTimeout);
  if (!r) return std::unexpected(r.error());
  std::vector<std::string> lines;
  // An entry without "line" becomes an empty string, which keeps the positions equal to those in
  // the reply.
  for (const auto& c : (*r)["commands"]) lines.push_back(c.value("line", ""));
  return lines;
}

std::expected<int, std::string> SmtpPeer::Connections() {
  auto r = control_.Command({{"cmd", "connections"}}, kCommandTimeout);
  if (!r) return std::unexpected(r.error());
  return (*r).value("connections", 0);
}

}  // namespace quellis::testpeers
