// The console routes: login files without a session, the console behind the session check, and where
// a browser without a session is sent.
#include "handlers/console/console.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "auth/oauth_state.hpp"
#include "auth/session.hpp"
#include "config/settings.hpp"
#include "handlers/session/session.hpp"
#include "logger/logger.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"

namespace quellis::console {
namespace {

namespace fs = std::filesystem;

// Holds the port as well, because NoSession compares the whole origin.
const std::vector<std::string> kAllowed = {"https://console.test:8443"};

// A fresh process state and a private QUELLIS_ROOT for every test.
class ConsoleTest : public testsupport::FreshProcessTest {
 protected:
  void SetUp() override {
    config::SetSameSiteCookie();
    // The sink appends to log_, which gathers the lines of the whole test, so a case can search
    // for what was logged.
    logger::SetStderrForTest([this](std::string_view line) { log_ += line; });
    const fs::path dir = config::QuorilDir();
    // login/ gets no index.html: the plain directory lists it, while ConsoleFileSystem has to
    // refuse it.
    fs::create_directories(dir / "login");
    std::ofstream(dir / "index.html") << "console";
    std::ofstream(dir / "login.html") << "login page";
    std::ofstream(dir / "app.js") << "js";
  }

  // Returns void and fills `res` because ASSERT_TRUE can only be used in a void function. An empty
  // cookie sends no Cookie header at all.
  void Call(const http::Handler& h, http::Response& res, const std::string& target,
            const std::string& cookie = "", const std::string& host = "console.test:8443") {
    http::Request req;
    req.SetMethod("GET");
    ASSERT_TRUE(req.SetTarget(target));
    req.SetHost(host);
    if (!cookie.empty()) req.Header().Add("Cookie", "RSESSIONID=" + cookie);
    h(req, res);
  }

  // The lambda returns a reference, so the origins must outlive the handler; kAllowed does, being
  // at namespace scope.
  static http::Handler Console(std::string prefix) {
    return ConsoleFilesHandler(
        std::move(prefix), []() -> const std::vector<std::string>& { return kAllowed; },
        session::GetAuthCode);
  }

  // As a member it is built before SetUp runs, which writes its files below the private root.
  testsupport::PrivateRoot root_;
  std::string log_;
};

TEST_F(ConsoleTest, LoginFilesNeedNoSession) {
  http::Response res;
  Call(LoginFilesHandler(), res, "/quoril/login.html");
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Body(), "login page");
  EXPECT_EQ(res.Header().Get("X-Frame-Options").value_or(""), "deny");
  EXPECT_EQ(res.Header().Get("X-XSS-Protection").value_or(""), "1; mode=block");
  EXPECT_EQ(res.Header().Get("X-Content-Type-Options").value_or(""), "nosniff");
  // A directory there without index.html is listed.
  http::Response dir;
  Call(LoginFilesHandler(), dir, "/quoril/login/");
  EXPECT_EQ(dir.Status(), 200);
  // login/ is empty, so the listing has no links between its two tags.
  EXPECT_EQ(dir.Body(), "<pre>\n</pre>\n");
}

TEST_F(ConsoleTest, WithoutSessionTheBrowserGoesToTheLoginPageOrTheProvider) {
  config::Set(config::Id::BraskAuthUrl, "https://idp.test/oauth2/grant");
  struct Case {
    const char* what;
    std::string braskMode;
    std::string cookie;
    std::string host;
    int status;
    std::string locationPrefix;
  };
  // The foreign host appears twice: refused with 403 when BraskMode is empty, but sent to the
  // provider when it is "true", since that branch comes before the host check.
  const std::vector<Case> cases = {
      {"login page", "", "", "console.test:8443", 302, "https://console.test:8443/quoril/login.html"},
      {"unknown session", "", "nosuchsession", "console.test:8443", 302,
       "https://console.test:8443/quoril/login.html"},
      {"BraskMode only when exactly true", "TRUE", "", "console.test:8443", 302,
       "https://console.test:8443/quoril/login.html"},
      {"foreign host", "", "", "evil.test", 403, ""},
      {"OAuth flow", "true", "nosuchsession", "evil.test", 302,
       "https://idp.test/oauth2/grant?redirect_uri="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Set(config::Id::BraskMode, c.braskMode);
    http::Response res;
    Call(Console("/quoril/"), res, "/quoril/app.js", c.cookie, c.host);
    EXPECT_EQ(res.Status(), c.status);
    // Only the beginning is compared, because the provider's address goes on with further text
    // after redirect_uri=.
    EXPECT_EQ(std::string(res.Header().Get("Location").value_or("")).substr(0, c.locationPrefix.size()),
              c.locationPrefix);
    // app.js exists and holds "js", so this shows that the file's content is not sent without a
    // session.
    EXPECT_EQ(res.Body().find("js"), std::string::npos);
    if (c.status == 403) {
      EXPECT_EQ(res.Body(), "\"Host mismatch\"\n");
      EXPECT_NE(log_.find("Host mismatch"), std::string::npos);
      EXPECT_NE(log_.find("evil.test"), std::string::npos);
    }
  }
  // Of the five cases only the last starts the OAuth flow, so exactly one state may be stored; a
  // redirect to the login page stores none.
  EXPECT_EQ(auth::OpenIdState().Size(), 1u);
}

TEST_F(ConsoleTest, WithSessionTheConsoleIsServed) {
  auth::Session s;
  s.ID = "sid";
  s.DN = "cn=admin,o=org";
  // Both limits lie an hour ahead, so the session is still live when the cookie "sid" looks it up
  // in the cache.
  s.TimeOut = auth::Now() + std::chrono::hours(1);
  s.HardTimeOut = s.TimeOut;
  s.LastUpdateTime = auth::UnixSeconds(auth::Now());
  auth::SessionCache().Put(s);
  http::Response js;
  Call(Console("/quoril/"), js, "/quoril/app.js", "sid");
  EXPECT_EQ(js.Status(), 200);
  EXPECT_EQ(js.Body(), "js");
  // The empty path left by "/quoril" counts as "/".
  http::Response home;
  // Stripping "/quoril" leaves nothing, which must lead to index.html without a redirect.
  Call(Console("/quoril"), home, "/quoril", "sid");
  EXPECT_EQ(home.Status(), 200);
  EXPECT_EQ(home.Body(), "console");
  http::Response missing;
  // The directory exists but has no index.html, and the answer is the same as for a missing file.
  Call(Console("/quoril/"), missing, "/quoril/login/", "sid");
  EXPECT_EQ(missing.Status(), 404);
  EXPECT_EQ(missing.Body(), "404 page not found\n");
}

}  // namespace
}  // namespace quellis::console
