#pragma once
// Start-up, serving and stop of the service.
//
// Main runs the start-up steps in their fixed order (configuration, the HTTPS key from the secret
// store, logs, the configured directory tree's schema caches, the router), then serves HTTPS on the
// socket handed over by the init system or on ListenAddress. The process ends on a stop signal
// (status 0, after the service-stop audit record) or on a fatal failure (status 1).
#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace quellis::config {
class Loader;
}

namespace quellis::main {

inline constexpr std::string_view kVersionText = "Quellis 1.7.0.0000";

// The program's entry point.
int Main(int argc, char** argv);

// The self-probe's URL: "https://localhost" followed by ":" and the port of the listen address, and
// "/".
std::string ProbeUrl(std::string_view listenAddress);

// One GET of `url` with a client of its own that does not verify the server's certificate; true when
// any HTTP answer came back.
bool ProbeOnce(const std::string& url);

// Probes `url` until it answers (pausing `pause` between tries), then calls `onAnswer` once; stops
// early, without calling it, when asked to stop. Runs on its own thread; the destructor stops and
// joins it.
class SelfProbe {
 public:
  SelfProbe(std::string url, std::chrono::milliseconds pause, std::function<void()> onAnswer);
  ~SelfProbe();
  SelfProbe(const SelfProbe&) = delete;
  SelfProbe& operator=(const SelfProbe&) = delete;

  // Joins the probe's thread when it has already ended (never waits for a probe in flight), so a
  // process that ends at once from another thread leaves no finished thread unjoined.
  void JoinIfFinished();

 private:
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// Waits for the given signals (which every thread keeps blocked) on its own thread and calls
// `onSignal` with each. The destructor stops and joins it.
class SignalWaiter {
 public:
  SignalWaiter(std::initializer_list<int> signals, std::function<void(int)> onSignal);
  ~SignalWaiter();
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

 private:
  std::jthread thread_;
};

// Blocks the stop and hang-up signals in the calling thread and every thread it starts later, and
// ignores SIGPIPE. Called first thing in Main.
void BlockProcessSignals();

}  // namespace quellis::main
