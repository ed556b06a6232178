/*
 * Sends requests through a Router with the middleware around small handlers, and checks the
 * status, headers, body, log and what is left of the session. The fixture stores one session,
 * "sid", with its token and a fixed origin list; a case describes its request as a Req, Call turns
 * it into a real request, and ran_ counts how often the echo handler was reached. The tests after
 * the fixture call the limit, classification and origin functions directly, without a router.
 * Sessions, tokens, settings and limits belong to the process, so a test first sets those it
 * depends on.
 */
#include "main/middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auditlog/auditlog.hpp"
#include "auth/session.hpp"
#include "auth/session_testing.hpp"
#include "config/settings.hpp"
#include "csrftoken/csrftoken.hpp"
#include "handlers/session/session.hpp"
#include "logger/logger.hpp"
#include "main/work_class.hpp"
#include "support/process_state.hpp"

// Requests are described with designated initializers that name only what a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quellis::main {
namespace {

using auth::testing::FailingConn;
using auth::testing::FakeClock;
using auth::testing::StoreSession;

// The one origin on the fixture's list. The check compares whole texts, so a case that is to pass
// must send exactly this, port included.
constexpr std::string_view kAllowed = "https://console.example:8443";

// Routes built like the service's table, each rule represented once, behind the real middleware.
std::vector<RouteSpec> TestRoutes(int* ran) {
  // Reports through ran, which must outlive the routes. It reads the body too, so a body error
  // would show in the answer.
  auto echo = [ran](http::Request& req, http::Response& res) {
    ++*ran;
    auto body = req.Body();
    res.Write(body ? "ran" : "ran, body: " + body.error().message);
  };
  // The test targets spell this prefix out as /Quellis/v1, so they match these routes only while
  // InitPath has that value.
  const std::string init(config::InitPath);
  return {
      {1, "", "/", false, CsrfRule::Exempt, false, "root", echo},
      {3, "", "/quoril/", true, CsrfRule::Exempt, true, "console", echo},
      {18, "GET", init + "/{treeName}/schema/attributes", false, CsrfRule::Checked, false, "attrs", echo},
      {19, "POST", init + "/{treeName}/schema/attributes", false, CsrfRule::Checked, false, "addAttr", echo},
      {82, "GET", init + "/{treeName}/getanticsrftoken", false, CsrfRule::TokenIssue, false, "token",
       session::GetCSRFToken},
      {83, "", init + "/session", false, CsrfRule::ExemptUnlessGet, false, "session", echo},
      {104, "", init + "/{treeName}/{DN:.*}", false, CsrfRule::Checked, false, "entry", echo},
  };
}

// The defaults make a GET of a checked route with no cookie, token or Origin. An unset origin or
// contentType sends no header, while one holding an empty text sends an empty header.
struct Req {
  std::string method = "GET";
  std::string target = "/Quellis/v1/mytree/schema/attributes";
  bool cookie = false;
  std::optional<std::string> cookieValue;  // default: the test session
  bool token = false;
  std::optional<std::string> origin;
  std::optional<std::string> contentType;
};

// The process state is reset before the fixture's clock is installed and after the test.
class MiddlewareTest : public testsupport::FreshProcessTest {
 protected:
  // Also called again inside a test to bring back a session that a refusal ended. The log and ran_
  // are not cleared here, so they add up across such calls.
  void SetUp() override {
    config::Set(config::Id::LogLevel, "info");
    config::SetSameSiteCookie();
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    ResetAllowedOriginsForTest({std::string(kAllowed)});
    conn_ = FailingConn();
    StoreSession("sid", clock_.Now(), conn_);
    // Must be the text Call sends as X-CSRF-Token, stored under the id Call sends as the cookie.
    csrftoken::Tokens().Store("sid", "T0KEN-T0KEN-T0KEN-T0KEN1");
    router_ = std::make_unique<Router>(TestRoutes(&ran_), config::QuorilModeOn(), CORSMiddleware);
  }
  // Goes through the router, so the matched route picks the CSRF rule. The cookie flag decides
  // whether a cookie is sent at all; setting cookieValue alone sends none.
  std::shared_ptr<http::Response> Call(const Req& r) {
    http::Request req;
    req.SetMethod(r.method);
    EXPECT_TRUE(req.SetTarget(r.target));
    req.SetPeerAddress("127.0.0.1:5555");
    if (r.cookie) req.Header().Add("Cookie", "RSESSIONID=" + r.cookieValue.value_or("sid"));
    if (r.token) req.Header().Add("X-CSRF-Token", "T0KEN-T0KEN-T0KEN-T0KEN1");
    if (r.origin) req.Header().Add("Origin", *r.origin);
    if (r.contentType) req.Header().Add("Content-Type", *r.contentType);
    auto res = std::make_shared<http::Response>();
    router_->Serve(req, *res);
    return res;
  }
  static std::vector<std::string> HeaderNames(const std::shared_ptr<http::Response>& res) {
    std::vector<std::string> names;
    for (const auto& f : res->Header()) names.push_back(f.name);
    return names;
  }
  bool SessionAlive() const { return auth::SessionCache().Get("sid").has_value(); }

  FakeClock clock_;
  std::shared_ptr<testsupport::FakeConn> conn_;
  std::unique_ptr<Router> router_;
  int ran_ = 0;
  std::string log_;
};

TEST_F(MiddlewareTest, ContentTypeMustBeJsonInAnyLetterCase) {
  struct Case {
    const char* type;
    int status;
  } cases[] = {
      {"application/json", 200},
      {"Application/JSON", 200},
      {"text/plain", 415},
      {"application/json; charset=utf-8", 415},
      {"", 415},
  };
  // Each type is sent on a GET without a cookie, so nothing but the Content-Type check can refuse
  // it.
  for (const auto& c : cases) {
    auto res = Call({.contentType = c.type});
    EXPECT_EQ(res->Status(), c.status) << c.type;
    if (c.status == 415) {
      EXPECT_EQ(res->Body(), "") << c.type;
    }
  }
  EXPECT_EQ(ran_, 2);
}

TEST_F(MiddlewareTest, PostQueryMustParse) {
  struct Case {
    const char* query;
    int status;
  } cases[] = {{"a=1&b=%41", 200}, {"a=1;b=2", 400}, {"a=%zz", 400}, {"a=%4", 400}, {"&&a", 200}};
  // "a=%4" lacks its second hex digit and "a=%zz" has none, while "&&a" passes: empty pairs and a
  // key without "=" are accepted.
  for (const auto& c : cases) {
    auto res = Call({.method = "POST", .target = "/Quellis/v1/t/schema/attributes?" + std::string(c.query)});
    EXPECT_EQ(res->Status(), c.status) << c.query;
    if (c.status == 400) {
      EXPECT_EQ(res->Body(), "Bad Request\n");
      EXPECT_EQ(res->Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->Header().Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Only POST requests have their query looked at.
  EXPECT_EQ(Call({.target = "/Quellis/v1/t/schema/attributes?a=1;b"})->Status(), 200);
}

TEST_F(MiddlewareTest, RequestsWithoutACookiePassUntouched) {
  // A GET without a cookie meets neither the login rule nor the cookie rules, so the middleware
  // adds no header, yet the request is still logged after the handler.
  auto res = Call({});
  EXPECT_EQ(res->Status(), 200);
  EXPECT_TRUE(res->Header().Empty());
  EXPECT_EQ(ran_, 1);
  EXPECT_NE(log_.find("HTTP Request"), std::string::npos);
}

TEST_F(MiddlewareTest, AWrongOrMissingTokenEndsTheSession) {
  auto res = Call({.cookie = true});
  EXPECT_EQ(res->Status(), 403);
  EXPECT_EQ(res->Body(), "\"CSRF Token mismatch\"\n");
  auto cookies = res->Header().Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_THAT(std::string(cookies[0]), ::testing::StartsWith("RSESSIONID=; Path=/; Expires="));
  EXPECT_THAT(std::string(cookies[0]), ::testing::EndsWith("; Max-Age=0; HttpOnly; Secure; SameSite=Lax"));
  EXPECT_FALSE(SessionAlive());
  // Ending the session must release what is tied to it: its connection is closed once and its
  // token is gone.
  EXPECT_EQ(conn_->Closes(), 1);
  EXPECT_FALSE(csrftoken::Tokens().Has("sid"));
  EXPECT_EQ(ran_, 0);
  EXPECT_NE(log_.find("CSRF Token mismatch"), std::string::npos);
  EXPECT_NE(log_.find("SESSION_DELETE"), std::string::npos) << log_;
  // The refusal returns before LogRequest, so its error record is there but the request record is
  // not.
  EXPECT_EQ(log_.find("HTTP Request"), std::string::npos);
}

TEST_F(MiddlewareTest, AnUnknownSessionFailsTheTokenCheck) {
  // Sends the right token for "sid" under another id, which shows that a token counts only with
  // its own session.
  auto res = Call({.cookie = true, .cookieValue = "unknown", .token = true});
  EXPECT_EQ(res->Status(), 403);
  EXPECT_EQ(res->Body(), "\"CSRF Token mismatch\"\n");
  EXPECT_TRUE(res->Header().Has("Set-Cookie"));
  EXPECT_NE(log_.find("outcome=Failure"), std::string::npos) << log_;
  // DeleteCookie ends the session the cookie names, so "sid" must survive a refusal meant for
  // "unknown".
  EXPECT_TRUE(SessionAlive());
}

TEST_F(MiddlewareTest, TheRightTokenPassesWithTheSecurityHeaders) {
  auto res = Call({.cookie = true, .token = true});
  EXPECT_EQ(res->Status(), 200);
  // Access-Control-Allow-Origin comes last because it is added after the Origin check; a GET skips
  // that check, and without an Origin the value is empty.
  EXPECT_EQ(HeaderNames(res),
            (std::vector<std::string>{"X-Content-Type-Options", "X-XSS-Protection", "X-Frame-Options",
                                      "Strict-Transport-Security", "Access-Control-Allow-Origin"}));
  EXPECT_EQ(res->Header().Get("X-XSS-Protection"), "1; mode=block");
  EXPECT_EQ(res->Header().Get("X-Frame-Options"), "deny");
  EXPECT_EQ(res->Header().Get("Strict-Transport-Security"), "max-age=7200; includeSubDomains");
  EXPECT_EQ(res->Header().Get("Access-Control-Allow-Origin"), "");
  EXPECT_TRUE(SessionAlive());
}

TEST_F(MiddlewareTest, ExemptionsFollowTheRouteAndTheMethod) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {"GET", "/", 200},                        // exempt route
      {"DELETE", "/Quellis/v1/session", 403},   // not GET: no token needed, but no Origin either
      {"GET", "/Quellis/v1/session", 403},      // GET of the session resource is checked
      {"GET", "/Quellis/v1/t/o=org/", 200},     // a listing
      {"DELETE", "/Quellis/v1/t/o=org/", 403},  // only GET listings are exempt
      {"GET", "/Quellis/v1/t/o=org", 403},
  };
  for (const auto& c : cases) {
    // A 403 from the token check ends "sid", so each case needs a fresh session; otherwise the
    // next one would fail for an unknown session instead of its own reason.
    SetUp();
    auto res = Call({.method = c.method, .target = c.target, .cookie = true});
    EXPECT_EQ(res->Status(), c.status) << c.method << " " << c.target;
  }
  // The DELETE to the session resource failed on its Origin, not its token: the session stays.
  SetUp();
  // CheckOrigin is not set here, so this relies on the check being on by default.
  auto res = Call({.method = "DELETE", .target = "/Quellis/v1/session", .cookie = true});
  EXPECT_EQ(res->Body(), "\"Origin Mismatch\"\n");
  EXPECT_TRUE(SessionAlive());
  // No new SetUp is needed: the Origin refusal left the session in place, and the allowed Origin
  // is the one thing that changes the result.
  EXPECT_EQ(Call({.method = "DELETE",
                  .target = "/Quellis/v1/session",
                  .cookie = true,
                  .origin = std::string(kAllowed)})
                ->Status(),
            200);
}

TEST_F(MiddlewareTest, OriginIsCheckedForChangesWithACookie) {
  struct Case {
    const char* checkOrigin;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"true", std::string(kAllowed), 200},
      {"true", "https://evil.example", 403},
      {"true", std::nullopt, 403},
      {"TRUE", "https://evil.example", 200},
  };
  // The token is right in each case, so the Origin alone decides. "TRUE" does not switch the check
  // on, so a foreign origin passes and is sent back in Access-Control-Allow-Origin.
  for (const auto& c : cases) {
    config::Set(config::Id::CheckOrigin, c.checkOrigin);
    auto res = Call({.method = "PUT",
                     .target = "/Quellis/v1/t/o=org",
                     .cookie = true,
                     .token = true,
                     .origin = c.origin});
    EXPECT_EQ(res->Status(), c.status) << c.checkOrigin << " " << c.origin.value_or("-");
    if (c.status == 200) {
      EXPECT_EQ(res->Header().Get("Access-Control-Allow-Origin"), c.origin.value_or(""));
    }
    if (c.status == 403) {
      EXPECT_EQ(res->Body(), "\"Origin Mismatch\"\n");
      EXPECT_TRUE(res->Header().Has("Strict-Transport-Security"));
    }
  }
  EXPECT_TRUE(SessionAlive());
  // GET requests are not asked for their Origin.
  EXPECT_EQ(Call({.cookie = true, .token = true, .origin = "https://evil.example"})->Status(), 200);
}

TEST_F(MiddlewareTest, TheLoginWithoutACookieGetsTheOriginCheckAndHeaders) {
  struct Case {
    const char* method;
    const char* checkOrigin;
    std::optional<std::string> origin;
    int status;
    bool headers;
  } cases[] = {
      {"POST", "true", "https://evil.example", 403, true}, {"POST", "true", std::nullopt, 403, true},
      {"POST", "TRUE", "https://evil.example", 200, true}, {"POST", "true", std::string(kAllowed), 200, true},
      {"GET", "true", "https://evil.example", 200, false},
  };
  // A POST takes the login branch whatever the Origin, so even its refusals have the security
  // headers; a GET of the same path is passed on without them.
  for (const auto& c : cases) {
    config::Set(config::Id::CheckOrigin, c.checkOrigin);
    auto res = Call({.method = c.method, .target = "/Quellis/v1/session", .origin = c.origin});
    EXPECT_EQ(res->Status(), c.status) << c.method << " " << c.checkOrigin;
    EXPECT_EQ(res->Header().Has("X-Frame-Options"), c.headers);
    if (c.status == 200 && c.headers) {
      EXPECT_EQ(res->Header().Get("Access-Control-Allow-Origin"), c.origin.value_or(""));
    }
  }
}

TEST_F(MiddlewareTest, ASecondTokenRequestEndsTheSession) {
  // Removes the token SetUp stored; with it in place the first request would already be the
  // refused one.
  csrftoken::Tokens().ClearForTest();
  auto first = Call({.target = "/Quellis/v1/mytree/getanticsrftoken", .cookie = true});
  EXPECT_EQ(first->Status(), 200);
  // A token of 24 characters, its two quotes and the closing line feed make 27.
  EXPECT_EQ(first->Body().size(), 24u + 3u);
  auto second = Call({.target = "/Quellis/v1/mytree/getanticsrftoken", .cookie = true});
  EXPECT_EQ(second->Status(), 403);
  EXPECT_EQ(second->Body(), "\"CSRF Token already exists\"\n");
  EXPECT_TRUE(second->Header().Has("Set-Cookie"));
  EXPECT_FALSE(SessionAlive());
}

TEST_F(MiddlewareTest, ConsoleFilesGetCacheHeadersInConsoleMode) {
  config::Set(config::Id::QuorilMode, "true");
  // The router takes console mode when it is built, so the one from SetUp would not know the
  // changed setting.
  router_ = std::make_unique<Router>(TestRoutes(&ran_), config::QuorilModeOn(), CORSMiddleware);
  auto file = Call({.target = "/quoril/app.js", .cookie = true});
  EXPECT_EQ(file->Status(), 200);
  EXPECT_TRUE(file->Header().Has("Etag"));
  EXPECT_EQ(file->Header().Get("Cache-Control"), "max-age=86400");
  // "/quoril/" is 8 characters, no longer than the prefix, so it gets no cache headers; the last
  // request gets none because it has no cookie.
  EXPECT_FALSE(Call({.target = "/quoril/", .cookie = true})->Header().Has("Cache-Control"));
  EXPECT_FALSE(Call({.target = "/quoril/app.js"})->Header().Has("Cache-Control"));
}

// Live sessions in the cache while it lives: a cookie session under `id`, and a session made from
// the bearer token `token`.
struct StoredSession {
  // Both sessions expire an hour from now. The same object is stored twice, with FromBearerToken
  // set in between, so the two differ in kind as well as in id.
  explicit StoredSession(std::string id, std::string token = "limit-token") {
    auth::Session s;
    s.ID = std::move(id);
    s.TimeOut = auth::Now() + std::chrono::hours(1);
    s.HardTimeOut = s.TimeOut;
    auth::SessionCache().Put(s);
    s.ID = std::move(token);
    s.FromBearerToken = true;
    auth::SessionCache().Put(s);
  }
  // Empties the whole cache, so sessions a test has put there besides these two go as well.
  ~StoredSession() { auth::SessionCache().ClearForTest(); }
};

// An empty header name adds no header, so a call with just a method gives a request that carries
// no session.
http::Request LimitRequest(std::string method, std::string header = "", std::string value = "",
                           std::string header2 = "", std::string value2 = "") {
  http::Request r;
  r.SetMethod(method);
  if (!header.empty()) r.Header().Add(header, value);
  if (!header2.empty()) r.Header().Add(header2, value2);
  return r;
}

TEST(BodyLimitTest, PostBodiesAreLimitedByMaxRequestSize) {
  config::ResetToBuiltInDefaults();
  StoredSession session("limit-sid");
  struct Case {
    const char* size;
    std::uint64_t post;
  } cases[] = {{"15MB", 15u << 20}, {"1 mb", 1u << 20}, {"2GB", 2048ull << 20}, {"15", 0}, {"xMB", 0}};
  for (const auto& c : cases) {
    config::Set(config::Id::MaxRequestSize, c.size);
    // The live session's cookie is needed: without it the pre-session limit would cap 15MB at
    // 65536. "2GB" counts as 2048 megabytes; "15" has no unit and gives 0.
    EXPECT_EQ(BodyLimitFor(LimitRequest("POST", "Cookie", "RSESSIONID=limit-sid")), c.post) << c.size;
    EXPECT_EQ(BodyLimitFor(LimitRequest("PUT", "Cookie", "RSESSIONID=limit-sid")),
              std::max<std::uint64_t>(c.post, http::kDefaultBodyLimit))
        << c.size;
  }
}

// Before a session exists a request carries a small body, whatever it claims to be: a cookie or a
// bearer token counts only when it names a live session of its own kind.
TEST(BodyLimitTest, RequestsWithoutASessionCarrySmallBodies) {
  config::ResetToBuiltInDefaults();
  StoredSession session("limit-sid");
  // Its time-outs are left as constructed, which must count as past for the case below.
  auth::Session expired;
  expired.ID = "expired-sid";
  auth::SessionCache().Put(expired);
  struct Case {
    const char* what;
    http::Request request;
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"a login", LimitRequest("POST"), 65536},
      {"another method", LimitRequest("PUT"), 65536},
      {"an unknown session's cookie", LimitRequest("POST", "Cookie", "RSESSIONID=guessed"), 65536},
      {"an unknown bearer token", LimitRequest("POST", "Authorization", "Bearer guessed"), 65536},
      {"an expired session's cookie", LimitRequest("POST", "Cookie", "RSESSIONID=expired-sid"), 65536},
      {"a session's cookie", LimitRequest("POST", "Cookie", "RSESSIONID=limit-sid"), 15u << 20},
      {"a token session's bearer token", LimitRequest("POST", "Authorization", "Bearer limit-token"),
       15u << 20},
      {"a token session's token as cookie", LimitRequest("POST", "Cookie", "RSESSIONID=limit-token"), 65536},
      {"a cookie session's id as bearer token", LimitRequest("POST", "Authorization", "Bearer limit-sid"),
       65536},
  };
  // With the built-in settings the answer is 65536 or 15 megabytes, so the number tells which way
  // a request was classed.
  for (const auto& c : cases) EXPECT_EQ(BodyLimitFor(c.request), c.limit) << c.what;
  // In console mode a bearer token names no session.
  config::Set(config::Id::QuorilMode, "true");
  EXPECT_EQ(BodyLimitFor(LimitRequest("POST", "Authorization", "Bearer limit-token")), 65536u);
  config::ResetToBuiltInDefaults();
  // The setting, and never above what a session may send.
  SetPreSessionBodyLimit(1000);
  EXPECT_EQ(BodyLimitFor(LimitRequest("POST")), 1000u);
  // 64 megabytes is more than the POST limit of 15, so the smaller one holds.
  SetPreSessionBodyLimit(64u << 20);
  EXPECT_EQ(BodyLimitFor(LimitRequest("POST")), 15u << 20);
  // The limit is process-wide, so the built-in value is put back for later tests.
  SetPreSessionBodyLimit(65536);
}

http::Request At(std::string target, http::Request r) {
  r.SetTarget(target);
  return r;
}

// A request is session work exactly when it carries a live session of its own kind, and is then
// counted in that session's share; everything else, on every route, is pre-session work. Requests
// bringing one new bearer token share a place (its one validation), except where no token is
// validated: the login and the OAuth steps, and console mode.
TEST(WorkClassTest, ClassifiedOnceByTheSessionTheRequestCarries) {
  config::ResetToBuiltInDefaults();
  StoredSession session("limit-sid");
  using http::WorkClass;
  struct Case {
    const char* what;
    http::Request request;
    WorkClass work;
    const char* session;
    const char* sharedKey;
  };
  // Cases without At have no target, so their headers alone decide; those with a login or OAuth
  // path show that the path can overrule a live session or a new token.
  const std::vector<Case> cases = {
      {"a session's cookie", LimitRequest("GET", "Cookie", "RSESSIONID=limit-sid"), WorkClass::Session,
       "limit-sid", ""},
      {"a token session's token", LimitRequest("GET", "Authorization", "Bearer limit-token"),
       WorkClass::Session, "limit-token", ""},
      {"a new token", LimitRequest("GET", "Authorization", "Bearer new"), WorkClass::PreSession, "", "new"},
      {"an unknown cookie beside a new token",
       LimitRequest("GET", "Cookie", "RSESSIONID=unknown", "Authorization", "Bearer new"),
       WorkClass::PreSession, "", "new"},
      {"a session's cookie beside a new token",
       LimitRequest("GET", "Cookie", "RSESSIONID=limit-sid", "Authorization", "Bearer new"),
       WorkClass::Session, "limit-sid", ""},
      {"a token session's token as cookie beside a new token",
       LimitRequest("GET", "Cookie", "RSESSIONID=limit-token", "Authorization", "Bearer new"),
       WorkClass::PreSession, "", "new"},
      {"an unknown cookie alone, any route",
       At("/Quellis/v1/t/o=org/anything", LimitRequest("POST", "Cookie", "RSESSIONID=unknown")),
       WorkClass::PreSession, "", ""},
      {"nothing", LimitRequest("GET"), WorkClass::PreSession, "", ""},
      {"a login with a new token",
       At("/Quellis/v1/session", LimitRequest("POST", "Authorization", "Bearer new")), WorkClass::PreSession,
       "", ""},
      {"a login with a session's cookie",
       At("/Quellis/v1/session", LimitRequest("POST", "Cookie", "RSESSIONID=limit-sid")),
       WorkClass::PreSession, "", ""},
      {"an OAuth step with a new token",
       At("/Quellis/v1/t/authcode", LimitRequest("GET", "Authorization", "Bearer new")),
       WorkClass::PreSession, "", ""},
  };
  for (auto c : cases) {
    const http::Admission a = ClassifyWork(c.request);
    EXPECT_EQ(a.work, c.work) << c.what;
    EXPECT_EQ(a.session, c.session) << c.what;
    EXPECT_EQ(a.sharedKey, c.sharedKey) << c.what;
    // The body limit reads the same decision, without a lookup of its own.
    EXPECT_EQ(BodyLimitFor(c.request) == std::min<std::uint64_t>(65536, BodyLimitFor(c.request)),
              c.work == WorkClass::PreSession)
        << c.what;
  }
  // In console mode no token is validated.
  config::Set(config::Id::QuorilMode, "true");
  // The same headers gave the shared key "new" outside console mode.
  auto request = LimitRequest("GET", "Cookie", "RSESSIONID=unknown", "Authorization", "Bearer new");
  const http::Admission a = ClassifyWork(request);
  EXPECT_EQ(a.work, WorkClass::PreSession);
  EXPECT_EQ(a.sharedKey, "");
  config::ResetToBuiltInDefaults();
}

TEST(AllowedOriginsTest, ConfiguredOriginsThenTheHostsAddressesWithTheListenPort) {
  // The empty item between the two commas is dropped, and the configured origins keep their order
  // ahead of the addresses.
  EXPECT_EQ(BuildAllowedOrigins("https://a:1,,https://b:2", ":8000", {"10.0.0.5", "192.0.2.7"}),
            (std::vector<std::string>{"https://a:1", "https://b:2", "https://10.0.0.5:8000",
                                      "https://192.0.2.7:8000"}));
  // A listen address with a host contributes only its port.
  EXPECT_EQ(BuildAllowedOrigins("", "127.0.0.1:8443", {"10.0.0.5"}),
            (std::vector<std::string>{"https://10.0.0.5:8443"}));
  struct Case {
    const char* listen;
    const char* suffix;
  } cases[] = {{":8000", ":8000"}, {"127.0.0.1:8443", ":8443"}, {"[::1]:9443", ":9443"}, {"host", ":"}};
  for (const auto& c : cases) EXPECT_EQ(ListenPortSuffix(c.listen), c.suffix);
}

TEST(AllowedOriginsTest, HostAddressesAreIpv4WithoutLoopback) {
  // Runs on the real interfaces, so the addresses are unknown and may be none; the loop checks
  // what must hold for any of them.
  for (const auto& a : GetLoopBackIp()) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_EQ(a.find(':'), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace quellis::main
