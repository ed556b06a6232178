#pragma once
// Test support for the session modules (tests only): a directory connection that records Close, a
// settable clock, and a session in the cache.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "ldapclient/conn.hpp"
#include "logger/logger.hpp"

namespace quellis::auth::testing {

class ClosingConn final : public ldapclient::Conn {
 public:
  void Close() override { closes.fetch_add(1); }
  bool IsClosing() const override { return closes.load() > 0; }
  int64_t nextMessageID() override { return 0; }
  std::expected<std::shared_ptr<ldapclient::MessageContext>, ldapclient::Error> sendMessage(
      ber::Packet) override {
    return std::unexpected(ldapclient::NewError(ldapclient::ErrorNetwork, "ldap: connection closed"));
  }
  void finishMessage(const std::shared_ptr<ldapclient::MessageContext>&) override {}
  std::atomic<int> closes{0};
};

// A clock that stands still until moved; installed for the session modules and the logger.
class FakeClock {
 public:
  explicit FakeClock(TimePoint start = TimePoint(std::chrono::seconds(1'700'000'000))) : now_(start) {
    SetClockForTest([this] { return Now(); });
  }
  ~FakeClock() { SetClockForTest(nullptr); }
  TimePoint Now() const { return now_.load(); }
  void Advance(std::chrono::nanoseconds d) {
    now_.store(now_.load() + std::chrono::duration_cast<Clock::duration>(d));
  }
  void Set(TimePoint t) { now_.store(t); }

 private:
  std::atomic<TimePoint> now_;
};

// Stores a cookie session created at `now` with the configured idle and hard time-outs.
inline Session StoreSession(const std::string& id, TimePoint now, std::shared_ptr<ClosingConn> conn = nullptr,
                            const std::string& tree = "mytree") {
  Session s;
  s.ID = id;
  s.DN = "cn=admin,o=org";
  s.TreeName = tree;
  s.LDAPServer = "127.0.0.1:636";
  s.TimeOut = now + std::chrono::seconds(900);
  s.HardTimeOut = now + std::chrono::seconds(86400);
  s.LastUpdateTime = UnixSeconds(now);
  s.Conn = conn;
  SessionCache().Put(s);
  return s;
}

}  // namespace quellis::auth::testing
