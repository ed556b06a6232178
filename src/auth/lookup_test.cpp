/*
 * Exercises the session lookup end to end: a session is put into the process-wide cache, a request
 * with a cookie or an Authorization header is built, and the lookup's result, the response and the
 * cache are checked. Time comes from a fake clock, so expiry and refresh are tested at exact
 * seconds. Most requests here are never admitted, so each lookup call searches the cache afresh;
 * one test calls AdmitRequest to show that the outcome then stays fixed. Token validation is
 * replaced by a factory installed by the test, which counts its calls where the number of
 * validations matters.
 */
#include "auth/lookup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "auth/bearer.hpp"
#include "auth/cookie.hpp"
#include "auth/session_testing.hpp"
#include "support/process_state.hpp"

namespace quellis::auth {
namespace {

using testing::FailingConn;
using testing::FakeClock;
using testing::StoreSession;

// Gives each test its own start: cache, settings and logger are shared by the whole process, so
// state is reset both before and after a test. The token factory is also taken out at the end,
// because factories here capture locals of the test body by reference.
class LookupTest : public ::testing::Test {
 protected:
  // The reset comes first, so that the SameSite mode and the log sink set after it hold for this
  // test. The expected cookie texts with "SameSite=Lax" rest on the mode set here.
  void SetUp() override {
    testsupport::ResetProcessState();
    config::SetSameSiteCookie();
    logger::SetStderrForTest([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
  }
  void TearDown() override {
    SetAccessTokenSessionFactory(nullptr);
    testsupport::ResetProcessState();
  }
  // The session cookie stands second in the header, so the lookup has to get past another cookie
  // to find it.
  static http::Request WithCookie(const std::string& value) {
    http::Request req;
    req.SetMethod("GET");
    req.SetTarget("/Quellis/v1/mytree/x");
    req.Header().Add("Cookie", "other=1; RSESSIONID=" + value);
    return req;
  }
  // Guards log_ against log lines written from several threads, as the parallel test runs its
  // lookups in eight.
  std::mutex logMu_;
  std::string log_;
};

TEST_F(LookupTest, CookieIsRefreshedSixtySecondsAfterTheLastRefreshAndNotBefore) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  StoreSession("sid", t0);
  struct Case {
    int after;
    bool refreshed;
  } cases[] = {{0, false}, {59, false}, {60, true}};
  // The cases sit on both sides of the interval: 59 - 0 is below 60 and leaves the session alone,
  // 60 - 0 reaches it and refreshes.
  for (const auto& c : cases) {
    // Stored anew for each case, so that the age is counted from t0 whatever an earlier case
    // refreshed.
    StoreSession("sid", t0);
    clock.Set(t0 + std::chrono::seconds(c.after));
    http::Request req = WithCookie("sid");
    http::Response res;
    auto s = GetSessionUsingCookie(res, req);
    ASSERT_TRUE(s) << c.after;
    auto cookies = res.Header().Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), c.refreshed ? 1u : 0u) << c.after;
    // The idle time of 900 seconds runs from the refresh: at 60 seconds the new expiry is t0 +
    // 960, without a refresh it stays t0 + 900.
    const TimePoint expected =
        c.refreshed ? clock.Now() + std::chrono::seconds(900) : t0 + std::chrono::seconds(900);
    EXPECT_EQ(s->TimeOut, expected) << c.after;
    // The cached session and the returned copy are updated separately, so both are checked.
    EXPECT_EQ(SessionCache().Get("sid")->TimeOut, expected) << c.after;
    if (c.refreshed) {
      EXPECT_EQ(s->LastUpdateTime, UnixSeconds(clock.Now()));
      EXPECT_EQ(cookies[0],
                "RSESSIONID=sid; Path=/; Expires=" + HttpDate(expected) + "; HttpOnly; Secure; SameSite=Lax");
    }
  }
}

// A request's session is looked up once, when it is admitted: it keeps the session it came with
// (logged out meanwhile, it is not found again, never through another credential), and one that
// came without a session does not find one stored later under its cookie.
TEST_F(LookupTest, ARequestKeepsWhatItWasAdmittedWith) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  std::atomic<int> validations{0};
  // Fails with a text that no cookie failure uses, so this text in the result proves that the
  // token path was taken.
  SetAccessTokenSessionFactory(
      [&](const http::Request&, const std::string&) -> std::expected<Session, LookupError> {
        ++validations;
        return std::unexpected(LookupError{"Token Introspection Failed", std::nullopt});
      });
  // In the first case no refresh is due, so the cache is not asked again and the carried copy is
  // served. In the second the refresh calls Touch, which finds nothing, and the token is still not
  // tried. In the third the cookie's session arrives too late and only the token is left.
  struct Case {
    const char* what;
    bool storedBefore, storedAfter;
    int refreshAfter;   // seconds: the refresh at 60 finds the session gone
    const char* found;  // the session's DN, or the failure
  } cases[] = {
      {"logged out after admission", true, false, 0, "cn=admin,o=org"},
      {"logged out after admission, refreshed", true, false, 60, "Session Not Found"},
      {"logged in after admission", false, true, 0, "Token Introspection Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionCache().ClearForTest();
    clock.Set(t0);
    validations = 0;
    if (c.storedBefore) StoreSession("sid", t0);
    http::Request req = WithCookie("sid");
    req.Header().Add("Authorization", "Bearer tok");
    // Must run before the cache is changed below: from here on the request carries its outcome,
    // and GetSessionFromRequest reads that instead of looking up again.
    AdmitRequest(req);
    if (c.storedAfter) StoreSession("sid", t0);
    if (!c.storedAfter) SessionCache().Del("sid");
    clock.Set(t0 + std::chrono::seconds(c.refreshAfter));
    http::Response res;
    auto got = GetSessionFromRequest(res, req);
    EXPECT_EQ(got ? got->DN : got.error().message, c.found);
    // Only a request admitted without a session has its token validated.
    EXPECT_EQ(validations, c.storedBefore ? 0 : 1);
  }
}

TEST_F(LookupTest, IdleExpiryInTheCurrentSecondPassesAndTheNextSecondTimesOut) {
  FakeClock clock;
  const TimePoint t0 = clock.Now();
  Session s = StoreSession("sid", t0);
  // Expiry is compared in whole seconds: at 999 ms the clock is past the 100 ms mark but still in
  // the same second, so the session passes; at 1000 ms the next second has begun and it is
  // refused.
  s.TimeOut = t0 + std::chrono::milliseconds(100);
  SessionCache().Put(s);
  http::Request req = WithCookie("sid");
  clock.Set(t0 + std::chrono::milliseconds(999));
  http::Response res;
  EXPECT_TRUE(GetSessionUsingCookie(res, req));
  clock.Set(t0 + std::chrono::seconds(1));
  // The same request can give a second outcome because it was never admitted, so this call looks
  // the session up again.
  auto late = GetSessionUsingCookie(res, req);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Session Timedout");
  // Refused, but kept until the sweeper takes it.
  EXPECT_TRUE(SessionCache().Get("sid"));
}

TEST_F(LookupTest, HardExpiryIsCheckedOnEveryLookup) {
  FakeClock clock;
  Session s = StoreSession("sid", clock.Now());
  // Only the hard expiry is moved into the past; the idle expiry is still ahead, so the timeout
  // can come from the hard one alone.
  s.HardTimeOut = clock.Now() - std::chrono::seconds(1);
  SessionCache().Put(s);
  http::Request req = WithCookie("sid");
  http::Response res;
  auto r = GetSessionUsingCookie(res, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Session Timedout");
}

TEST_F(LookupTest, ErrorTextsDependOnConsoleMode) {
  FakeClock clock;
  http::Request noCookie;
  noCookie.SetMethod("GET");
  noCookie.SetTarget("/x");
  http::Request unknown = WithCookie("unknown");
  // In console mode ("true" in either case) the cookie's own failure is the answer. Otherwise the
  // lookup goes on to the bearer token, and its absence replaces the cookie's error text.
  struct Case {
    const char* quorilMode;
    const http::Request* request;
    const char* error;
  } cases[] = {
      {"true", &noCookie, "http: named cookie not present"},
      {"TRUE", &unknown, "Session Not Found"},
      {"", &unknown, "Token not found"},
      {"false", &noCookie, "Token not found"},
  };
  for (const auto& c : cases) {
    config::Set(config::Id::QuorilMode, c.quorilMode);
    http::Response res;
    auto r = GetSessionFromRequest(res, *c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error) << c.quorilMode;
  }
}

TEST_F(LookupTest, BearerTokenComesFromTheLastAuthorizationValue) {
  // Each value overwrites the one before, even when it has another scheme: "Basic xyz" after
  // "Bearer one" leaves the token empty. Just one blank belongs to the scheme, so a second one
  // becomes part of the token.
  struct Case {
    std::vector<const char*> values;
    const char* token;
  } cases[] = {
      {{}, ""},
      {{"Bearer abc"}, "abc"},
      {{"bearer abc"}, ""},
      {{"Bearer  abc"}, " abc"},
      {{"Bearer one", "Bearer two"}, "two"},
      {{"Bearer one", "Basic xyz"}, ""},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const char* v : c.values) req.Header().Add("Authorization", v);
    EXPECT_EQ(BearerToken(req), c.token);
  }
}

TEST_F(LookupTest, TreeNameMustMatchByteForByte) {
  Session s;
  s.TreeName = "mytree";
  s.LDAPServer = "ldap.example:636";
  http::Request req;
  req.SetRouteVars({{"treeName", "mytree"}});
  http::Response ok;
  EXPECT_FALSE(CheckTreenameMismatch(s, ok, req));
  // A match leaves the response untouched, at its default status.
  EXPECT_EQ(ok.Status(), 200);

  req.SetRouteVars({{"treeName", "MyTree"}});
  http::Response bad;
  EXPECT_TRUE(CheckTreenameMismatch(s, bad, req));
  EXPECT_EQ(bad.Status(), 400);
  EXPECT_EQ(bad.Body(), "\"Treename mismatch\"\n");
  EXPECT_NE(log_.find("Treename mismatch"), std::string::npos);
  EXPECT_NE(log_.find("ldap.example:636"), std::string::npos);

  // A route without the variable counts as a mismatch, not as a pass.
  req.SetRouteVars({});
  http::Response none;
  EXPECT_TRUE(CheckTreenameMismatch(s, none, req));
}

TEST_F(LookupTest, WithoutAProviderATokenFindsNoSession) {
  http::Request req;
  req.Header().Add("Authorization", "Bearer tok");
  http::Response res;
  auto r = GetSessionFromRequest(res, req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Token Introspection Failed");
  // A failed validation leaves nothing behind in the cache.
  EXPECT_EQ(SessionCache().Size(), 0u);
}

TEST_F(LookupTest, ACachedBearerSessionIsFoundOnlyWithinItsExpiry) {
  FakeClock clock;
  int created = 0;
  SetAccessTokenSessionFactory(
      [&](const http::Request&, const std::string& token) -> std::expected<Session, LookupError> {
        ++created;
        Session s;
        // The number in the DN tells which validation made the session that is served.
        s.DN = "cn=user" + std::to_string(created);
        s.TimeOut = clock.Now() + std::chrono::seconds(30);
        s.HardTimeOut = clock.Now() + std::chrono::hours(24);
        s.ID = token;
        return s;
      });
  http::Request req;
  req.Header().Add("Authorization", "Bearer tok");
  http::Response res;
  ASSERT_EQ(GetSessionFromRequest(res, req)->DN, "cn=user1");
  // Served from the cache, where the first call stored the session under its token, so the factory
  // is not called again.
  ASSERT_EQ(GetSessionFromRequest(res, req)->DN, "cn=user1");
  EXPECT_EQ(created, 1);
  // Past the token's expiry the cached session is no longer used.
  clock.Advance(std::chrono::seconds(31));
  // At 31 seconds the 30-second idle expiry has passed, while the hard expiry is still far off;
  // the token is validated again.
  ASSERT_EQ(GetSessionFromRequest(res, req)->DN, "cn=user2");
  EXPECT_EQ(created, 2);
}

// First requests with one new token, in parallel: one validation, one stored session, and every
// request served with it; a failed validation is the answer of all that waited for it.
TEST_F(LookupTest, ParallelFirstRequestsWithOneTokenShareOneValidation) {
  FakeClock clock;
  constexpr int kRequests = 8;
  auto conn = FailingConn();
  std::atomic<int> validations{0};
  std::atomic<bool> accept{true};
  SetAccessTokenSessionFactory(
      [&](const http::Request&, const std::string& token) -> std::expected<Session, LookupError> {
        ++validations;
        // Answer only once every other request waits for this validation (or fail, not hang).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The request that runs the factory does not count as waiting, so 7 of the 8 are expected.
        // The limit uses the steady clock because the fake one stands still.
        while (WaitingOnTokenValidationForTest(token) < kRequests - 1) {
          if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "only " << WaitingOnTokenValidationForTest(token) << " of " << kRequests - 1
                          << " requests waited for the validation within 30 s";
            break;
          }
          std::this_thread::yield();
        }
        if (!accept) return std::unexpected(LookupError{"Token Expired", std::nullopt});
        Session s;
        s.Conn = conn;
        s.TimeOut = clock.Now() + std::chrono::seconds(30);
        s.HardTimeOut = clock.Now() + std::chrono::hours(24);
        return s;
      });
  // The refusal comes first because it caches nothing, so the second round has to validate again.
  // In the other order the cached session would serve the second round and the factory would not
  // run.
  for (bool accepted : {false, true}) {
    SCOPED_TRACE(accepted);
    accept = accepted;
    validations = 0;
    // Each thread writes only its own element, so no lock is needed; the results are read after
    // all threads are joined.
    std::vector<std::expected<Session, LookupError>> got(kRequests, std::unexpected(LookupError{}));
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        http::Request req;
        req.Header().Add("Authorization", "Bearer tok");
        http::Response res;
        got[i] = GetSessionFromRequest(res, req);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(validations, 1);
    for (const auto& g : got) {
      ASSERT_EQ(g.has_value(), accepted);
      if (accepted) {
        EXPECT_EQ(g->Conn, conn);
        // The factory does not set this flag; the lookup marks the session itself, and without the
        // mark the cached session would not be found by its token.
        EXPECT_TRUE(g->FromBearerToken);
      } else {
        EXPECT_EQ(g.error().message, "Token Expired");
      }
    }
    EXPECT_EQ(SessionCache().Size(), accepted ? 1u : 0u);
    EXPECT_EQ(WaitingOnTokenValidationForTest("tok"), 0u);
  }
  // The one connection is shared by all accepted requests and the cached session, so none of them
  // may close it.
  EXPECT_EQ(conn->Closes(), 0);
}

// Something stored under the token meanwhile is kept, and the new connection is closed.
TEST_F(LookupTest, AValidationThatFindsTheTokenStoredKeepsTheStoredSession) {
  FakeClock clock;
  auto first = FailingConn(), second = FailingConn();
  SetAccessTokenSessionFactory(
      [&](const http::Request&, const std::string&) -> std::expected<Session, LookupError> {
        // Storing from inside the factory plays another request that finishes first: the token is
        // free when validation starts and taken when it ends.
        Session stored = StoreSession("tok", clock.Now(), first);
        stored.FromBearerToken = true;
        SessionCache().Put(stored);
        Session s;
        s.Conn = second;
        s.TimeOut = clock.Now() + std::chrono::seconds(30);
        s.HardTimeOut = clock.Now() + std::chrono::hours(24);
        return s;
      });
  http::Request req;
  req.Header().Add("Authorization", "Bearer tok");
  http::Response res;
  auto s = GetSessionFromRequest(res, req);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Conn, first);
  EXPECT_EQ(first->Closes(), 0);
  // The losing session is not stored, so its connection has to be closed here, exactly once, or it
  // would stay open.
  EXPECT_EQ(second->Closes(), 1);
}

TEST_F(LookupTest, CookiesAreReadLikeABrowserSendsThem) {
  // Covers a separator without a blank, a quoted value, first match across several headers, and a
  // name compared with its case. A value with a backslash is passed over and the search goes on to
  // the next cookie of that name.
  struct Case {
    std::vector<const char*> headers;
    std::optional<std::string> value;
  } cases[] = {
      {{"RSESSIONID=abc"}, "abc"},
      {{"a=1;RSESSIONID=\"abc\"; b=2"}, "abc"},
      {{"a=1", "RSESSIONID=first; RSESSIONID=second"}, "first"},
      {{"rsessionid=abc"}, std::nullopt},
      {{"RSESSIONID=a\\b; RSESSIONID=ok"}, "ok"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const char* h : c.headers) req.Header().Add("Cookie", h);
    EXPECT_EQ(SessionCookieValue(req), c.value) << (c.headers.empty() ? "" : c.headers[0]);
  }
}

TEST_F(LookupTest, DeletionCookieCarriesTheConfiguredSameSiteMode) {
  const TimePoint t(std::chrono::seconds(1'700'000'000));
  EXPECT_EQ(DeletionCookie(t),
            "RSESSIONID=; Path=/; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Lax");
  // With this setting the cookie carries no SameSite attribute at all; an explicit "Strict" set
  // afterwards still takes effect while it is on. SetSameSiteCookie follows each change, before
  // the next cookie is built.
  config::Set(config::Id::BraskMode, "x");
  config::SetSameSiteCookie();
  EXPECT_EQ(SessionCookie("id"), "RSESSIONID=id; Path=/; HttpOnly; Secure");
  config::Set(config::Id::SameSiteCookie, "Strict");
  config::SetSameSiteCookie();
  EXPECT_EQ(SessionCookie("id"), "RSESSIONID=id; Path=/; HttpOnly; Secure; SameSite=Strict");
}

}  // namespace
}  // namespace quellis::auth
