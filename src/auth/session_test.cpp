/*
 * Tests the session cache, the expiry rules, the timeout settings, the session ids and the sweep,
 * with a fake clock and connections that count Close. The cache, the OAuth states, the clock and
 * the random source belong to the whole process, so the fixture resets process state before and
 * after each test. Log output is gathered in log_, where tests search for the records they expect.
 */
#include "auth/session.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "auth/oauth_state.hpp"
#include "auth/session_testing.hpp"
#include "auth/sweeper.hpp"
#include "logger/logger.hpp"
#include "seam/seam.hpp"
#include "support/process_state.hpp"

namespace quellis::auth {
namespace {

using testing::FailingConn;
using testing::FakeClock;
using testing::StoreSession;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ResetProcessState();
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
  }
  void TearDown() override { testsupport::ResetProcessState(); }
  std::string log_;
};

TEST_F(SessionTest, GetGivesCopiesAndNotFoundForUnknownIds) {
  FakeClock clock;
  StoreSession("id1", clock.Now());
  auto copy = SessionCache().Get("id1");
  ASSERT_TRUE(copy);
  // Only the copy changes; the second Get must still show the DN that StoreSession wrote.
  copy->DN = "changed";
  EXPECT_EQ(SessionCache().Get("id1")->DN, "cn=admin,o=org");

  auto missing = SessionCache().Get("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session Not Found");
  Session empty = missing.value_or(Session{});
  EXPECT_EQ(empty.DN, "");
  EXPECT_FALSE(empty.SimpleLogIn);
  EXPECT_EQ(empty.LastUpdateTime, 0);
}

TEST_F(SessionTest, DelClosesTheConnectionAndTellsTheListeners) {
  FakeClock clock;
  auto conn = FailingConn();
  StoreSession("id1", clock.Now(), conn);
  std::vector<std::string> ended;
  const int handle = SessionCache().AddEndListener([&](const std::string& id) { ended.push_back(id); });
  // The unknown id comes first: if it were announced, the list checked below would hold two ids.
  SessionCache().Del("unknown");
  EXPECT_EQ(conn->Closes(), 0);
  SessionCache().Del("id1");
  EXPECT_EQ(conn->Closes(), 1);
  EXPECT_FALSE(SessionCache().Get("id1"));
  EXPECT_EQ(ended, std::vector<std::string>{"id1"});
  // The listener refers to the local vector, and the cache outlives this test, so it has to go
  // before the vector does.
  SessionCache().RemoveEndListener(handle);
}

TEST_F(SessionTest, TouchNeverBringsAnEndedSessionBack) {
  FakeClock clock;
  StoreSession("id1", clock.Now());
  // Stands for a session that ends between a request's lookup and its refresh; Touch must then
  // store nothing.
  SessionCache().Del("id1");
  EXPECT_FALSE(SessionCache().Touch("id1", clock.Now(), 5));
  EXPECT_EQ(SessionCache().Size(), 0u);
}

TEST_F(SessionTest, JsonFormHasFourKeysInOrder) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Session s;
  s.DN = "cn=a<b,o=org";
  s.TreeName = "mytree";
  // This instant is 22:13:20 UTC on 14 November 2023, and the 250 ms print as ".25" without a
  // trailing zero. The zone is set above because end_time is written in local time. The expected
  // text also shows that "<" is escaped and that the ID is left out.
  s.TimeOut = TimePoint(std::chrono::seconds(1'700'000'000)) + std::chrono::milliseconds(250);
  s.ID = "secret-id";
  EXPECT_EQ(
      SessionJson(s),
      R"({"dn":"cn=a\u003cb,o=org","end_time":"2023-11-14T22:13:20.25Z","treeName":"mytree","isAdmin":false})");
}

TEST_F(SessionTest, SessionIdsAre44UrlSafeCharacters) {
  auto id = getSessionId();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 44u);
  EXPECT_EQ(id->back(), '=');
  EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_NE(*id, *getSessionId());

  // Bytes 0xfb 0xff encode with the two characters that differ from standard base64.
  seam::SetRandomForTest(
      [](std::size_t n) { return std::expected<std::string, std::string>(std::string(n, '\xfb')); });
  // Three bytes of 0xfb are the bit groups 111110 111111 101111 111011, that is 62, 63, 47 and 59,
  // which read "-_v7"; standard base64 would give "+/v7".
  EXPECT_EQ(getSessionId()->substr(0, 4), "-_v7");
}

// Expiry decisions and log records read the same clock, so a test sets time once for both.
TEST_F(SessionTest, SessionsAndTheLogReadTheOneClock) {
  FakeClock clock;
  EXPECT_EQ(Now(), clock.Now());
  EXPECT_EQ(logger::Now(), clock.Now());
  // Compared again after the move, which shows that neither side holds on to an earlier reading.
  clock.Advance(std::chrono::seconds(90));
  EXPECT_EQ(Now(), logger::Now());
}

TEST_F(SessionTest, AFailingRandomSourceGivesAnErrorNeverAShortId) {
  seam::SetRandomForTest(
      [](std::size_t) { return std::expected<std::string, std::string>(std::unexpect, "rand broke"); });
  auto id = getSessionId();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(), "rand broke");
  // This source reports success with one byte too few, so it is the size check, not the passed-on
  // error, that must refuse it.
  seam::SetRandomForTest(
      [](std::size_t n) { return std::expected<std::string, std::string>(std::string(n - 1, 'x')); });
  EXPECT_FALSE(getSessionId());
}

TEST_F(SessionTest, TimeoutSettingsParseAsDecimalSeconds) {
  struct Case {
    const char* text;
    int64_t seconds;
    bool error;
  } cases[] = {{"900", 900, false}, {"+60", 60, false}, {"-5", -5, false},
               {"abc", 0, true},    {"", 0, true},      {"15s", 0, true}};
  // A leading sign is accepted, but "15s" is refused whole rather than read as 15. The info record
  // is expected in every case, the error record just for text that does not parse.
  for (const auto& c : cases) {
    log_.clear();
    EXPECT_EQ(getSessionParsedTimeout(c.text), c.seconds) << c.text;
    EXPECT_NE(log_.find("Session hard or idle timeout value =" + std::string(c.text)), std::string::npos)
        << log_;
    EXPECT_EQ(log_.find("Invaid Session hard or idle timeout value passed") != std::string::npos, c.error)
        << c.text;
  }
}

TEST_F(SessionTest, AnIdleTimeoutThatIsNoNumberExpiresAtTheEndOfTheSecond) {
  FakeClock clock(TimePoint(std::chrono::seconds(1000)) + std::chrono::milliseconds(300));
  config::Set(config::Id::SessionIdleTimeout, "abc");
  auto [timeOut, nowUnix] = getTimeout();
  EXPECT_EQ(nowUnix, 1000);
  Session s;
  s.TimeOut = timeOut;
  s.HardTimeOut = timeOut + std::chrono::hours(1);
  // "abc" counts as 0 seconds, so TimeOut is 1000.3 s. Adding 699 ms gives 1000.999 s, still
  // second 1000; adding 700 ms gives 1001.0 s, and 1000 < 1001 means expired.
  EXPECT_FALSE(IdleExpired(s, clock.Now() + std::chrono::milliseconds(699)));
  EXPECT_TRUE(IdleExpired(s, clock.Now() + std::chrono::milliseconds(700)));
}

TEST_F(SessionTest, SweepRemovesExpiredAndDeadSessionsAndOldStates) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  auto live = FailingConn();
  auto idle = FailingConn();
  auto hard = FailingConn();
  auto dead = FailingConn();
  StoreSession("live", t0, live);
  StoreSession("dead", t0, dead);
  dead->Close();  // the directory connection died
  Session s = StoreSession("idle", t0, idle);
  s.TimeOut = t0 - std::chrono::seconds(1);
  // StoreSession has already cached the session, so the changed copy must be put back under the
  // same id to take effect; both copies share one connection.
  SessionCache().Put(s);
  s = StoreSession("hard", t0, hard);
  s.HardTimeOut = t0 - std::chrono::seconds(1);
  SessionCache().Put(s);
  // Expiry in the current second still counts as alive.
  s = StoreSession("edge", t0);
  // The start of t0's own second is not after t0, yet both fall in the same whole second, so the
  // session stays.
  s.TimeOut = TimePoint(std::chrono::seconds(UnixSeconds(t0)));
  SessionCache().Put(s);
  // The cut-off is 1800 s before t0: "old" lies one second before it and goes, while "young" lies
  // exactly on it and stays.
  OpenIdState().Add("old", UnixSeconds(t0) - 1801);
  OpenIdState().Add("young", UnixSeconds(t0) - 1800);
  std::vector<std::string> ended;
  const int handle = SessionCache().AddEndListener([&](const std::string& id) { ended.push_back(id); });

  EXPECT_EQ(cleanupSessionCache(t0), 3u);
  SessionCache().RemoveEndListener(handle);
  EXPECT_TRUE(SessionCache().Get("live"));
  EXPECT_TRUE(SessionCache().Get("edge"));
  EXPECT_FALSE(SessionCache().Get("idle"));
  EXPECT_FALSE(SessionCache().Get("hard"));
  EXPECT_FALSE(SessionCache().Get("dead"));
  // "dead" has no check here because the test closed that connection itself before the sweep.
  EXPECT_EQ(live->Closes(), 0);
  EXPECT_EQ(idle->Closes(), 1);
  EXPECT_EQ(hard->Closes(), 1);
  EXPECT_THAT(ended, ::testing::UnorderedElementsAre("idle", "hard", "dead"));
  EXPECT_FALSE(OpenIdState().Take("old"));
  EXPECT_TRUE(OpenIdState().Take("young"));
  EXPECT_NE(log_.find("Running cleanupSessionCache ..."), std::string::npos);
}

TEST_F(SessionTest, TheSweeperRunsEveryPeriodUntilDestroyed) {
  FakeClock clock;
  Session s = StoreSession("gone", clock.Now());
  s.TimeOut = clock.Now() - std::chrono::seconds(5);
  SessionCache().Put(s);
  std::mutex mu;
  std::condition_variable cv;
  bool swept = false;
  // The listener runs on the sweeper's thread, so the flag is set under the mutex that the waiting
  // test holds when it reads it.
  const int handle = SessionCache().AddEndListener([&](const std::string&) {
    std::lock_guard lock(mu);
    swept = true;
    cv.notify_all();
  });
  {
    // The sweeper is declared before the lock, so the lock is released first at the end of the
    // block. The other way round, joining the thread could wait for a listener that is itself
    // waiting for mu.
    SessionSweeper sweeper(std::chrono::milliseconds(5));
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return swept; }));
  }
  SessionCache().RemoveEndListener(handle);
  EXPECT_EQ(SessionCache().Size(), 0u);
}

}  // namespace
}  // namespace quellis::auth
