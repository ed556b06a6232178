// Process plumbing shared by the test peers: finding the peer scripts, private temp folders,
// starting a peer in the background and stopping it by its pid, running a command to completion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::testpeers {

// Folder of the peer scripts: $QUELLIS_SOURCE_DIR/tests/peers when the variable is set (CTest sets
// it), else the tests/peers folder of the source tree this library was built from.
std::string PeersDir();

// Creates a new folder /tmp/<prefix>XXXXXX (mode 0700) and returns its path.
std::expected<std::string, std::string> MakeTempDir(std::string_view prefix);

// Removes a folder and everything below it; errors are ignored.
void RemoveTree(const std::string& path);

// Whole content of a file, or an empty text when it cannot be read.
std::string ReadTextFile(const std::string& path);

// A child process running in the background with stdout and stderr appended to a log file.
// The owner stops it with Stop(); the destructor stops it too.
class PeerProcess {
 public:
  // Starts argv[0] (a path) with argv and the current environment.
  static std::expected<PeerProcess, std::string> Spawn(const std::vector<std::string>& argv,
                                                       const std::string& logFile);

  PeerProcess() = default;
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess();

  pid_t Pid() const { return pid_; }
  // True once the process has ended (it is then reaped); *status gets its wait status.
  bool HasExited(int* status = nullptr);
  // Sends TERM to the pid, waits up to grace for the end, then KILL. Safe to call again.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(15));

 private:
  pid_t pid_ = -1;
};

// Waits until the peer has written its JSON file (peers write it whole, by rename) and parses it.
// Fails when the process ends first or the time-out passes; the log's text is in the error.
std::expected<nlohmann::json, std::string> WaitForJsonFile(const std::string& path, PeerProcess& process,
                                                           std::chrono::milliseconds timeout,
                                                           const std::string& logFile);

// A Python peer started by StartScriptPeer: its private temp folder, its process and the info JSON it wrote.
struct ScriptPeer {
  std::string tempDir;
  PeerProcess process;
  nlohmann::json info;
};

// Starts /usr/bin/python3 <PeersDir()>/<name>/<name>.py <temp folder>/<name>.json, with
// --cert/--key/--ca when certFile is set, logging to <temp folder>/peer.log, and waits for its JSON file.
// On failure the process is stopped and the temp folder removed.
std::expected<ScriptPeer, std::string> StartScriptPeer(const std::string& name, const std::string& certFile,
                                                       const std::string& keyFile, const std::string& caFile,
                                                       std::chrono::milliseconds startTimeout);

// The line-based JSON control connection of a Python peer on 127.0.0.1: one command, one answer line.
// Commands may come from several threads; they are sent one at a time.
class ControlConnection {
 public:
  // name ("fakedir", "fakeoauth") starts the error texts.
  explicit ControlConnection(std::string name) : name_(std::move(name)) {}
  ~ControlConnection() { Close(); }
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;

  std::expected<void, std::string> Connect(int port);
  void Close();
  // Sends one command; the answer when it says "ok", else its error.
  std::expected<nlohmann::json, std::string> Command(const nlohmann::json& command,
                                                     std::chrono::milliseconds timeout);

 private:
  std::string name_;
  std::mutex mutex_;
  int fd_ = -1;
  std::string buffer_;
};

struct CommandResult {
  int exitCode = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

// Runs a command to its end: argv[0] is looked up in PATH, extraEnv ("NAME=value") is added to the
// current environment, input is written to its standard input. Fails only when it cannot start.
std::expected<CommandResult, std::string> RunCommand(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& extraEnv = {},
                                                     std::string_view input = {});

}  // namespace quellis::testpeers
