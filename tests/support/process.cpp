/*
 * Starts child processes for tests and collects what they print and how they end. RunCommand goes
 * through a shell and a pipe, RunProgram through files in a temporary directory, and RunOnPty
 * through a pseudo-terminal, where it alternates between reading output and typing the script's
 * answers. In the two that fork, the child ends in exec or _exit and so never returns into the
 * test's code; a failed exec gives status 127.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

#include "support/files.hpp"

namespace quellis::testsupport {
namespace {

int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  // A program killed by SIGKILL (9) reports 137, as it would in a shell.
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

}  // namespace

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

CommandResult RunCommand(const std::string& command, int timeoutSeconds) {
  // Two shells read this: the one popen starts takes the quoted command as one argument, and the
  // inner sh runs it. When time runs out, timeout exits with 124, which becomes the status.
  std::string full = "timeout " + std::to_string(timeoutSeconds) + " sh -c " + ShellQuote(command) + " 2>&1";
  CommandResult r;
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

ProcessResult RunProgram(std::vector<std::string> args, const std::string& input) {
  char dirPattern[] = "/tmp/quellis-run-XXXXXX";
  std::string dir = ::mkdtemp(dirPattern);
  const std::string in = dir + "/in", out = dir + "/out", err = dir + "/err";
  { std::ofstream(in, std::ios::binary) << input; }
  ProcessResult result;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int i = ::open(in.c_str(), O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Output goes to files rather than pipes, so the parent can wait for the exit before reading,
    // without a full pipe blocking the child.
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(i, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    auto argv = Argv(args);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int waitStatus = 0;
  while (::waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
  }
  result.status = StatusOf(waitStatus);
  result.out = ReadFile(out);
  result.err = ReadFile(err);
  ::unlink(in.c_str());
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  ::rmdir(dir.c_str());
  return result;
}

PtyResult RunOnPty(std::vector<std::string> args, const std::vector<PtyStep>& script,
                   const std::string& procFile) {
  PtyResult result;
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    auto argv = Argv(args);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid < 0) return result;
  auto readSome = [&](int timeoutMs) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char buffer[512];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    result.transcript.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(20); };
  // Where the next step starts searching. It moves past each match, so a prompt expected twice has
  // to appear twice.
  std::size_t from = 0;
  result.scriptCompleted = true;
  for (const auto& step : script) {
    auto until = deadline();
    std::size_t at;
    while ((at = result.transcript.find(step.expect, from)) == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      readSome(100);
    }
    if (at == std::string::npos) {
      result.scriptCompleted = false;
      break;
    }
    from = at + step.expect.size();
    if (step.secret) {
      termios t{};
      bool off = false;
      // The wait for echo to go off shares the step's 20 seconds with the wait for its text. The
      // flags are read through the master side. If time runs out, echoWasOff turns false for good
      // and the text is typed anyway.
      while (!off && std::chrono::steady_clock::now() < until) {
        off = ::tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0;
        if (!off) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      result.echoWasOff = result.echoWasOff && off;
    }
    if (!procFile.empty()) {
      result.procFiles.push_back(ReadFile("/proc/" + std::to_string(pid) + "/" + procFile));
    }
    if (!step.send.empty() && ::write(master, step.send.data(), step.send.size()) < 0) break;
  }
  auto until = deadline();
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[512];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the program has gone
      result.transcript.append(buffer, static_cast<std::size_t>(n));
    } else {
      siginfo_t info{};
      // WNOWAIT leaves an exited child unreaped, so the waitpid below can still fetch its status;
      // si_pid stays 0 while the child runs.
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        break;  // gone, and nothing more to read
      }
    }
  }
  int waitStatus = 0;
  // Zero means the child has not ended yet, so it is killed and then reaped.
  if (::waitpid(pid, &waitStatus, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &waitStatus, 0);
  }
  result.status = StatusOf(waitStatus);
  ::close(master);
  return result;
}

}  // namespace quellis::testsupport
