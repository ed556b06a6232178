/*
 * Ends expired sessions and drops old OAuth states, in a single pass on the caller's thread or
 * from a background thread that waits one period before each pass.
 */
#include "auth/sweeper.hpp"

#include "auth/oauth_state.hpp"
#include "config/settings.hpp"
#include "logger/logger.hpp"

namespace quellis::auth {

std::size_t cleanupSessionCache(TimePoint now) {
  logger::LogEventInfo("Running cleanupSessionCache ...");
  std::vector<Session> expired = SessionCache().TakeExpired(now);
  OpenIdState().RemoveOlderThan(UnixSeconds(now) - config::OpenIdStateCleanFreq.count());
  for (auto& s : expired) {
    // Closed before the listeners are told, the same order as in SessionMap::Del.
    if (s.Conn) s.Conn->Close();
    SessionCache().NotifyEnded(s.ID);
  }
  return expired.size();
}

std::chrono::milliseconds SessionSweeper::DefaultPeriod() { return config::SessionCacheCleanupFreq; }

SessionSweeper::SessionSweeper(std::chrono::milliseconds period) {
  thread_ = std::jthread([this, period](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate is constantly false, so a spurious wake goes on waiting; just the end of
        // the period or a stop request gets past this line.
        if (cv_.wait_for(lock, stop, period, [] { return false; }); stop.stop_requested()) return;
      }
      cleanupSessionCache(Now());
    }
  });
}

SessionSweeper::~SessionSweeper() {
  // The request wakes a waiting thread at once, but a pass under way runs to its end before join
  // returns.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quellis::auth
