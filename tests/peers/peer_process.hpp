// Process plumbing shared by the test peers: finding the peer scripts, private temp folders,
// starting a peer in the background and stopping it by its pid, running a command to completion.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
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
