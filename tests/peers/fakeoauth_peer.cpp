#include "peers/fakeoauth_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellis::testpeers {

std::expected<std::unique_ptr<FakeOAuthPeer>, std::string> FakeOAuthPeer::Start(
    const FakeOAuthOptions& options) {
  auto dir = MakeTempDir("quellis-fakeoauth-");
  if (!dir) return std::unexpected(dir.error());
  std::unique_ptr<FakeOAuthPeer> peer(new FakeOAuthPeer());
  peer->tempDir_ = *dir;
  const std::string infoFile = *dir + "/fakeoauth.json";
  std::vector<std::string> argv = {"/usr/bin/python3", PeersDir() + "/fakeoauth/fakeoauth.py", infoFile};
  if (!options.certFile.empty()) {
    argv.insert(argv.end(), {"--cert", options.certFile, "--key", options.keyFile, "--ca", options.caFile});
  }
  const std::string log = *dir + "/peer.log";
  auto process = PeerProcess::Spawn(argv, log);
  if (!process) return std::unexpected(process.error());
  peer->process_ = std::move(*process);
  auto json = WaitForJsonFile(infoFile, peer->process_, options.startTimeout, log);
  if (!json) return std::unexpected(json.error());
  try {
    peer->port_ = json->at("port").get<int>();
    peer->controlPort_ = json->at("control_port").get<int>();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("fakeoauth.json: ") + e.what());
  }
  peer->json_ = std::move(*json);
  if (auto connected = peer->Connect(); !connected) return std::unexpected(connected.error());
  return peer;
}

FakeOAuthPeer::~FakeOAuthPeer() {
  if (controlFd_ >= 0) close(controlFd_);
  process_.Stop();
  RemoveTree(tempDir_);
}

std::expected<void, std::string> FakeOAuthPeer::Connect() {
  controlFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (controlFd_ < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(controlPort_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(controlFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(std::string("connect to the fakeoauth control port: ") + std::strerror(errno));
  }
  return {};
}

std::expected<nlohmann::json, std::string> FakeOAuthPeer::Command(nlohmann::json command,
                                                                  std::chrono::milliseconds timeout) {
  std::lock_guard lock(controlMutex_);
  if (controlFd_ < 0) return std::unexpected("no control connection");
  std::string line = command.dump() + "\n";
  for (size_t sent = 0; sent < line.size();) {
    ssize_t n = send(controlFd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string("fakeoauth control send: ") + std::strerror(errno));
    sent += static_cast<size_t>(n);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t newline;
  while ((newline = controlBuffer_.find('\n')) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected("fakeoauth control: no answer in time");
    pollfd pfd{controlFd_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    char buf[65536];
    ssize_t n = recv(controlFd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected("fakeoauth control connection closed");
    controlBuffer_.append(buf, static_cast<size_t>(n));
  }
  std::string answerText = controlBuffer_.substr(0, newline);
  controlBuffer_.erase(0, newline + 1);
  auto answer = nlohmann::json::parse(answerText, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::unexpected("fakeoauth control: bad answer");
  if (!answer.value("ok", false))
    return std::unexpected("fakeoauth: " + answer.value("error", std::string("failed")));
  return answer;
}

namespace {
std::expected<void, std::string> Done(const std::expected<nlohmann::json, std::string>& answer) {
  if (!answer) return std::unexpected(answer.error());
  return {};
}
}  // namespace

std::expected<void, std::string> FakeOAuthPeer::AuthorizeAs(nlohmann::json user) {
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
