#pragma once
// Running programs from tests: a shell command with its output, a program with given standard input in
// a new session without a terminal, or a program on a pseudo-terminal driven by a script. Every wait is
// bounded, so a program that hangs fails the test instead of hanging it.
#include <string>
#include <vector>

namespace quellis::testsupport {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// An argv array (with its closing null) pointing into `args`, for exec.
std::vector<char*> Argv(std::vector<std::string>& args);

// The text in single quotes for sh.
std::string ShellQuote(const std::string& text);
// Runs a shell command (bounded by `timeoutSeconds`).
CommandResult RunCommand(const std::string& command, int timeoutSeconds = 30);

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs args[0] (looked up on PATH) in a new session, so it has no controlling terminal, with
// `input` as standard input.
ProcessResult RunProgram(std::vector<std::string> args, const std::string& input = "");

// One step of a terminal session: wait until `expect` has appeared (after the previous step's
// match), then type `send`. With `secret`, typing waits until the terminal's echo is off.
struct PtyStep {
  std::string expect;
  std::string send;
  bool secret = false;
};

struct PtyResult {
  int status = -1;
  std::string transcript;  // everything the program wrote to the terminal
  bool scriptCompleted = false;
  bool echoWasOff = true;              // for every secret step
  std::vector<std::string> procFiles;  // the program's /proc/<pid>/<procFile> at each step, before typing
};

// Runs args on a new pseudo-terminal (its controlling terminal) and plays the script.
PtyResult RunOnPty(std::vector<std::string> args, const std::vector<PtyStep>& script,
                   const std::string& procFile = "");

}  // namespace quellis::testsupport
