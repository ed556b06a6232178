#pragma once
// The background sweep of the session cache: every SessionCacheCleanupFreq (180 s) it removes the
// sessions past their idle or hard expiry, closes their connections and drops OAuth states older
// than OpenIdStateCleanFreq (1800 s).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include "auth/session.hpp"

namespace quellis::auth {

// One sweep at `now`: writes "Running cleanupSessionCache ...", removes the expired sessions (their
// connections are closed after the cache's lock is released) and the old OAuth states. Gives the
// number of sessions removed.
std::size_t cleanupSessionCache(TimePoint now);

// Runs cleanupSessionCache every `period` on its own thread until destroyed (which stops and joins).
class SessionSweeper {
 public:
  explicit SessionSweeper(std::chrono::milliseconds period = DefaultPeriod());
  ~SessionSweeper();
  SessionSweeper(const SessionSweeper&) = delete;
  SessionSweeper& operator=(const SessionSweeper&) = delete;

 private:
  static std::chrono::milliseconds DefaultPeriod();
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace quellis::auth
