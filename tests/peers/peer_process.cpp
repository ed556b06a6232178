/*
 * Runs helper programs for the tests and talks to the ones that stay up. StartScriptPeer chains
 * the steps for a background peer: it makes a temp folder, spawns the Python script with its
 * output in a log there, and polls until the script's info file appears. PeerProcess owns the
 * child's pid, and -1 means there is nothing left to stop or reap. ControlConnection exchanges
 * newline-terminated JSON with a running peer and needs Connect before Command. RunCommand stands
 * apart from these: it blocks until a command has ended and its output streams are closed.
 */
#include "peers/peer_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quellis::testpeers {

namespace {

// err is a parameter because posix_spawn returns its error number instead of reporting it through
// errno.
std::string ErrnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// argv/envp views for posix_spawn; the strings must outlive the call.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  // The null pointer ends the array for the exec call, so two strings give three entries.
  out.push_back(nullptr);
  return out;
}

// Follows the shell convention for signals: a child killed by SIGKILL (9) gives 137. A status that
// is neither an exit nor a death by signal gives -1.
int WaitStatusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string PeersDir() {
  if (const char* dir = std::getenv("QUELLIS_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/tests/peers";
  }
  return std::string(QUELLIS_TESTPEERS_SOURCE_DIR) + "/tests/peers";
}

std::expected<std::string, std::string> MakeTempDir(std::string_view prefix) {
  std::string pattern = "/tmp/" + std::string(prefix) + "XXXXXX";
  // mkdtemp replaces the six X in place, so afterwards pattern holds the real folder name and is
  // itself the result.
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(ErrnoText("mkdtemp " + pattern, errno));
  return pattern;
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::expected<PeerProcess, std::string> PeerProcess::Spawn(const std::vector<std::string>& argv,
                                                           const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  // The child carries out these actions in the order they are added: stdout is opened on the log
  // first, then stderr becomes a copy of it. Both therefore share one open file in append mode.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The peer must not keep the test's own sockets and files open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  auto args = CStrings(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(ErrnoText("cannot start " + argv.at(0), rc));
  PeerProcess process;
  process.pid_ = pid;
  return process;
}

// The pid belongs to one object at a time. Without the reset to -1, the destructor of the
// moved-from object, such as the local in Spawn, would stop the child just handed over.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    // A child this object already runs is stopped first; overwriting its pid would leave it
    // running with no owner.
    Stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

PeerProcess::~PeerProcess() { Stop(); }

// Reaps without blocking. ECHILD means the child is no longer ours to wait for and counts as
// ended, with status 0. Once the end has been seen, pid_ is -1, so later calls return true without
// touching *status and a reused pid is never signalled.
bool PeerProcess::HasExited(int* status) {
  if (pid_ <= 0) return true;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    pid_ = -1;
    if (status != nullptr) *status = st;
    return true;
  }
  return false;
}

void PeerProcess::Stop(std::chrono::milliseconds grace) {
  // The pid test also keeps kill from getting 0 or -1, which would signal a whole process group or
  // every process it may reach.
  if (pid_ <= 0 || HasExited()) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    if (HasExited()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  // KILL cannot be caught, so this wait may block; it reaps the child so that no zombie keeps the
  // pid.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::expected<nlohmann::json, std::string> WaitForJsonFile(const std::string& path, PeerProcess& process,
                                                           std::chrono::milliseconds timeout,
                                                           const std::string& logFile) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::error_code ec;
    // The file is looked for before the exit and the deadline, so even a zero timeout checks once.
    // A file that exists but is not a JSON object fails at once, without a retry, which is why
    // peers must put it in place whole.
    if (std::filesystem::exists(path, ec)) {
      auto parsed = nlohmann::json::parse(ReadTextFile(path), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) return parsed;
      return std::unexpected("unreadable " + path);
    }
    int status = 0;
    if (process.HasExited(&status)) {
      return std::unexpected("peer exited with status " + std::to_string(WaitStatusToExitCode(status)) +
                             " before writing " + path + ":\n" + ReadTextFile(logFile));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      process.Stop();
      return std::unexpected("peer did not write " + path + " in time:\n" + ReadTextFile(logFile));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::expected<CommandResult, std::string> RunCommand(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& extraEnv,
                                                     std::string_view input) {
  // A command that exits before reading all of its input must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these ends out of children started elsewhere at the same time. The copies made
  // by dup2 for the command lose the flag and stay open in it.
  if (pipe2(in, O_CLOEXEC) != 0) return std::unexpected(ErrnoText("pipe", errno));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]);
    return std::unexpected(ErrnoText("pipe", errno));
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(in[0]), close(in[1]), close(out[0]), close(out[1]);
    return std::unexpected(ErrnoText("pipe", errno));
  }

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The name keeps its equals sign, so an extra "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHEXT=1" alone. Dropping the old entry avoids two values for one name.
    auto name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const auto& extra : extraEnv) replaced = replaced || extra.starts_with(name);
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv.at(0).c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up the child's ends: while it held out[1] or err[1] itself, the reads
  // below would never see the end of the stream.
  close(in[0]), close(out[1]), close(err[1]);
  if (rc != 0) {
    close(in[1]), close(out[0]), close(err[0]);
    return std::unexpected(ErrnoText("cannot start " + argv.at(0), rc));
  }

  CommandResult result;
  size_t written = 0;
  int inFd = in[1];
  // With no input the pipe is closed right away, so a command that reads its standard input sees
  // the end of it.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  bool outOpen = true, errOpen = true;
  // Both outputs are drained together, since a command blocked on a full stderr pipe would never
  // finish its stdout. There is no timeout, and a background process that inherits an output keeps
  // the loop going after the command itself has ended.
  while (outOpen || errOpen || inFd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (outOpen) fds[n++] = {out[0], POLLIN, 0};
    if (errOpen) fds[n++] = {err[0], POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, such as EPIPE from a command that stopped reading, drops the rest of the
        // input without failing the run. Closing the pipe after the last byte tells the command
        // that its input is complete.
        if (w < 0 || written == input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == out[0];
      if (r > 0) {
        (isOut ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (isOut ? outOpen : errOpen) = false;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(out[0]), close(err[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitCode = WaitStatusToExitCode(status);
  return result;
}

std::expected<ScriptPeer, std::string> StartScriptPeer(const std::string& name, const std::string& certFile,
                                                       const std::string& keyFile, const std::string& caFile,
                                                       std::chrono::milliseconds startTimeout) {
  auto dir = MakeTempDir("quellis-" + name + "-");
  if (!dir) return std::unexpected(dir.error());
  ScriptPeer peer;
  peer.tempDir = *dir;
  // Stops the process before removing the folder it may still be writing to. It also works before
  // the spawn, because Stop does nothing on an empty PeerProcess. On success the caller takes over
  // the folder: ScriptPeer does not remove it itself.
  auto fail = [&peer](std::string error) -> std::expected<ScriptPeer, std::string> {
    peer.process.Stop();
    RemoveTree(peer.tempDir);
    return std::unexpected(std::move(error));
  };
  const std::string infoFile = *dir + "/" + name + ".json";
  std::vector<std::string> argv = {"/usr/bin/python3", PeersDir() + "/" + name + "/" + name + ".py",
                                   infoFile};
  if (!certFile.empty()) {
    argv.insert(argv.end(), {"--cert", certFile, "--key", keyFile, "--ca", caFile});
  }
  const std::string log = *dir + "/peer.log";
  auto process = PeerProcess::Spawn(argv, log);
  if (!process) return fail(process.error());
  peer.process = std::move(*process);
  auto json = WaitForJsonFile(infoFile, peer.process, startTimeout, log);
  if (!json) return fail(json.error());
  peer.info = std::move(*json);
  return peer;
}

std::expected<void, std::string> ControlConnection::Connect(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return std::unexpected(ErrnoText("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(ErrnoText("connect to the " + name_ + " control port", errno));
  }
  return {};
}

void ControlConnection::Close() {
  if (fd_ >= 0) close(fd_);
  // Makes a second Close harmless and lets Command report the missing connection.
  fd_ = -1;
}

std::expected<nlohmann::json, std::string> ControlConnection::Command(const nlohmann::json& command,
                                                                      std::chrono::milliseconds timeout) {
  // Held from the send until the answer is read, so two threads cannot mix their lines or take
  // each other's answers.
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return std::unexpected("no control connection");
  // dump() without indentation escapes newlines inside strings, so the one added here is the only
  // one in the line.
  std::string line = command.dump() + "\n";
  for (size_t sent = 0; sent < line.size();) {
    ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(ErrnoText(name_ + " control send", errno));
    sent += static_cast<size_t>(n);
  }
  // The timeout covers the wait for the answer; it starts once the command is fully sent.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t newline;
  while ((newline = buffer_.find('\n')) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(name_ + " control: no answer in time");
    pollfd pfd{fd_, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;  // EINTR or time-out: the deadline check above decides
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(name_ + " control connection closed");
    buffer_.append(buf, static_cast<size_t>(n));
  }
  std::string answerText = buffer_.substr(0, newline);
  buffer_.erase(0, newline + 1);
  auto answer = nlohmann::json::parse(answerText, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::unexpected(name_ + " control: bad answer");
  // An answer without "ok" counts as a failure, and one without "error" gets a stock text: {"ok":
  // false} from fakeoauth becomes "fakeoauth: failed".
  if (!answer.value("ok", false))
    return std::unexpected(name_ + ": " + answer.value("error", std::string("failed")));
  return answer;
}

}  // namespace quellis::testpeers
