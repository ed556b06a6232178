// The OAuth code flow's routes against the fake OAuth provider and the fake directory server: the
// start, the provider's return and the logout redirect.
#include <gtest/gtest.h>

#include <regex>

#include "auth/brask_testing.hpp"
#include "auth/cookie.hpp"
#include "auth/session_testing.hpp"
#include "handlers/session/session.hpp"
#include "json/writer.hpp"
#include "support/files.hpp"

namespace quellis::session {
namespace {

using auth::testing::kAllowed;
using auth::testing::kLogout;
using auth::testing::kRedirect;
using auth::testing::kServiceDN;

// Calls the handlers directly with hand-made requests. StartFlow yields what a browser would hold
// after the start, and Return plays the provider's redirect back with it, so a test can mix states
// and cookies of its own choosing.
class OAuthRoutesTest : public auth::testing::BraskTest {
 protected:
  // Starts the flow in a "browser" and returns (state, state cookie value).
  std::pair<std::string, std::string> StartFlow(const std::string& peer = "127.0.0.1:50000") {
    http::Request req = Get("/Quellis/v1/t1/authcode");
    req.SetPeerAddress(peer);
    http::Response res;
    GetAuthCode(req, res);
    EXPECT_EQ(res.Status(), 302);
    std::string location(res.Header().Get("Location").value_or(""));
    std::smatch m;
    // Captures up to the next "&", wherever the parameter stands in the query.
    std::regex stateRe("[?&]state=([^&]*)");
    EXPECT_TRUE(std::regex_search(location, m, stateRe)) << location;
    std::string cookie(res.Header().Get("Set-Cookie").value_or(""));
    // Cuts "name=value; Path=/" down to "value": first past the "=", then up to the first ";".
    std::string value = cookie.substr(cookie.find('=') + 1);
    value = value.substr(0, value.find(';'));
    return {m.size() > 1 ? m[1].str() : "", value};
  }

  // An empty stateCookie sends no Cookie header at all. The default host belongs to an allowed
  // origin; a test of the host check passes another.
  void Return(http::Response& res, const std::string& query, const std::string& stateCookie,
              const std::string& host = "console.test:8443") {
    http::Request req = Get("/Quellis/v1/t1/authcoderedirect?" + query, host);
    if (!stateCookie.empty())
      req.Header().Add("Cookie", std::string(auth::kStateCookieName) + "=" + stateCookie);
    // The written return type makes the lambda return a reference to kAllowed; without it, a copy
    // would be returned.
    HandleAuthCodeRedirect([]() -> const std::vector<std::string>& { return kAllowed; })(req, res);
  }
};

TEST_F(OAuthRoutesTest, AuthCodeRedirectsToTheProviderWithAStateTiedToTheBrowser) {
  // The redirect URL has a query of its own, so the test shows that its "?", "=" and "&" are sent
  // as %3F, %3D and %26 and do not mix with the provider's parameters.
  config::Set(config::Id::BraskRedirectUrl,
              "https://console.test:8443/Quellis/v1/t1/authcoderedirect?a=1&b=2");
  http::Request req = Get("/Quellis/v1/t1/authcode");
  http::Response res;
  GetAuthCode(req, res);
  EXPECT_EQ(res.Status(), 302);
  const std::string location(res.Header().Get("Location").value_or(""));
  const std::string prefix =
      provider_->Field("authorize_url") +
      "?redirect_uri=https%3A%2F%2Fconsole.test%3A8443%2FQuellis%2Fv1%2Ft1%2Fauthcoderedirect"
      "%3Fa%3D1%26b%3D2&client_id=" +
      provider_->Field("client_id") + "&response_type=code&state=";
  ASSERT_EQ(location.substr(0, prefix.size()), prefix);
  // The state is the last parameter, so all that follows the prefix must be its 24 characters.
  const std::string state = location.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9A-Za-z-]{24}"))) << state;
  EXPECT_EQ(auth::OpenIdState().Size(), 1u);
  // The cookie carries the SHA-256 of the state, not the state itself. Max-Age is 1800 seconds, or
  // 30 minutes. SameSite=Lax still lets the browser send it on the top-level redirect back from
  // the provider.
  EXPECT_EQ(res.Header().Get("Set-Cookie").value_or(""),
            std::string(auth::kStateCookieName) + "=" + auth::Sha256Hex(state) +
                "; Path=/; Max-Age=1800; HttpOnly; Secure; SameSite=Lax");
}

// Tries one state with a wrong cookie and with none, then a made-up state whose cookie does match.
// The last shows that an agreeing cookie is not enough: the service must have issued the state.
TEST_F(OAuthRoutesTest, ReturnWithUnknownUsedOrForeignStateGoesToTheLogoutUrl) {
  auto [state, cookie] = StartFlow();
  const std::string code = CodeFor(state);
  struct Case {
    const char* what;
    std::string state;
    std::string cookie;
  };
  // The first case uses the state up; the later ones find it gone.
  const std::vector<Case> cases = {
      {"state of another browser", state, auth::Sha256Hex("other")},
      {"no state cookie", state, ""},
      {"unknown state", "unknown-state-123456789012", auth::Sha256Hex("unknown-state-123456789012")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response res;
    Return(res, "code=" + code + "&state=" + c.state, c.cookie);
    EXPECT_EQ(res.Status(), 301);
    EXPECT_EQ(res.Header().Get("Location").value_or(""), kLogout);
  }
  // The state survived the foreign attempts: its own browser still gets in, once.
  http::Response good;
  Return(good, "code=" + code + "&state=" + state, cookie);
  EXPECT_EQ(good.Status(), 302);
  http::Response again;
  Return(again, "code=" + code + "&state=" + state, cookie);
  EXPECT_EQ(again.Status(), 301);
  EXPECT_EQ(again.Header().Get("Location").value_or(""), kLogout);
  EXPECT_NE(Log().find("OpenID State Mismatch"), std::string::npos);
  // Of five returns only the good one redeemed its code; the three cases and the replay were
  // turned away before the provider was called.
  EXPECT_EQ(Counts()["token"], 1);
}

// One address asking for states without end pushes out only its own: a login another browser
// began earlier still completes.
TEST_F(OAuthRoutesTest, AFloodOfStatesFromOneAddressLeavesAnothersLoginIntact) {
  config::Set(config::Id::MaxOAuthStates, "50");
  auto [state, cookie] = StartFlow("192.0.2.7:41000");
  const std::string code = CodeFor(state);
  // The ports run from 30000 to 30099 on one address, so the test also shows that states are
  // shared out by address and not by port. With the first login 101 states are begun and 50 stay,
  // among them the first browser's.
  for (int i = 0; i < 100; ++i) StartFlow("198.51.100.1:" + std::to_string(30000 + i));
  EXPECT_EQ(auth::OpenIdState().Size(), 50u);
  http::Response res;
  Return(res, "code=" + code + "&state=" + state, cookie);
  EXPECT_EQ(res.Status(), 302) << res.Body();
}

// Follows one login from end to end: the exchange with the provider, the stored session, the
// directory connection and the audit record.
TEST_F(OAuthRoutesTest, GoodReturnMakesASessionActingForTheUser) {
  config::Set(config::Id::EnableAudit, "true");
  config::Set(config::Id::EnableLogSessionCreationAudit, "true");
  // The audit switches and the file must be in place before the flow runs, or there would be no
  // record to read at the end.
  ASSERT_TRUE(auditlog::CreateFile());
  ASSERT_TRUE(provider_->AuthorizeAs({{"name", "uid=adams,ou=people,o=org"}}));
  ASSERT_TRUE(fake_->ClearRequests());
  auto [state, cookie] = StartFlow();
  const std::string code = CodeFor(state);
  http::Response res;
  Return(res, "code=" + code + "&state=" + state, cookie);
  ASSERT_EQ(res.Status(), 302) << res.Body();
  EXPECT_EQ(res.Header().Get("Location").value_or(""), "https://console.test:8443/quoril/");

  // The token exchange: the code and the encoded redirect URI in the query, client authentication.
  auto calls = provider_->Calls();
  ASSERT_TRUE(calls);
  nlohmann::json token;
  for (const auto& c : *calls) {
    // Stays null if no token call was made, so the comparison below fails instead of passing by
    // accident.
    if (c["endpoint"] == "token") token = c;
  }
  EXPECT_EQ(token["query"],
            "grant_type=authorization_code&redirect_uri=" + auth::QueryEscape(kRedirect) + "&code=" + code);
  EXPECT_EQ(token["client"][1], provider_->Field("client_secret"));

  std::string sessionId;
  // The response sets the state cookie too, so the session cookie is looked for by name.
  // "RSESSIONID=" is 11 characters long: in "RSESSIONID=abc; Path=/" the ";" is at 14, and 14 - 11
  // leaves the 3 characters of "abc".
  for (auto v : res.Header().Values("Set-Cookie")) {
    if (v.starts_with("RSESSIONID=")) sessionId = std::string(v.substr(11, v.find(';') - 11));
  }
  auto session = auth::SessionCache().Get(sessionId);
  ASSERT_TRUE(session) << sessionId;
  EXPECT_EQ(session->DN, "uid=adams,ou=people,o=org");
  // A password login sets this flag; a session made through the provider must not.
  EXPECT_FALSE(session->SimpleLogIn);
  EXPECT_EQ(session->TreeName, "fakedir-tree");
  EXPECT_EQ(session->LDAPServer, fake_->Address());
  // Its connection is bound as the service account, not as the user.
  auto connections = fake_->Connections();
  ASSERT_TRUE(connections);
  // One open connection bound as the service account is enough; others may be there as well.
  bool serviceBound = false;
  for (const auto& c : *connections)
    serviceBound |= c.value("bound_dn", "") == kServiceDN && c.value("open", false);
  EXPECT_TRUE(serviceBound) << connections->dump();

  const std::string audit = testsupport::ReadFile(config::AuditLogFile());
  // The audit record writes "=" inside a value as "\=", so the DN is searched for in that form.
  EXPECT_NE(audit.find("suser=uid\\=adams,ou\\=people,o\\=org"), std::string::npos) << audit;
  EXPECT_NE(audit.find("cn1=" + auditlog::SessionLogId(sessionId)), std::string::npos) << audit;
  EXPECT_NE(audit.find("reason=200"), std::string::npos) << audit;
  // The raw ID is the cookie's value, and whoever read it in the audit file could use the session.
  // Only its log id may appear.
  EXPECT_EQ(audit.find(sessionId), std::string::npos);
}

// Each case scripts one refusal at the provider, or leaves out the code, and expects a 500 with
// the text of the step that failed.
TEST_F(OAuthRoutesTest, ReturnFailures) {
  ASSERT_TRUE(provider_->AuthorizeAs({{"name", "cn=x,o=org"}}));
  struct Case {
    const char* what;
    nlohmann::json rule;  // null: none
    bool withCode;
    std::string body;
  };
  // The token reply with status 500 holds a readable access_token, so that case shows that the
  // status alone is enough to refuse it.
  const std::vector<Case> cases = {
      {"no code", nullptr, false, "Unable to fetch auth code"},
      {"token endpoint refuses",
       {{"endpoint", "token"}, {"status", 400}},
       true,
       "Unable to fetch auth token"},
      {"token reply with error status",
       {{"endpoint", "token"}, {"status", 500}, {"json", {{"access_token", "x"}}}},
       true,
       "Unable to fetch auth token"},
      {"token reply not JSON",
       {{"endpoint", "token"}, {"body", "<html>"}},
       true,
       "Unable to decode the token response"},
      {"user attributes refused",
       {{"endpoint", "userattributes"}, {"status", 500}},
       true,
       "Unable to fetch UserInfo from Brask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A state is good for one return, so each case starts its own flow.
    auto [state, cookie] = StartFlow();
    std::string query = "state=" + state;
    if (c.withCode) query += "&code=" + CodeFor(state);
    // A null rule leaves the provider answering as usual; the case then fails on the missing code
    // alone.
    if (!c.rule.is_null()) {
      ASSERT_TRUE(provider_->Script(c.rule));
    }
    http::Response res;
    Return(res, query, cookie);
    EXPECT_EQ(res.Status(), 500);
    EXPECT_EQ(res.Body(), json::StringAnswer(c.body));
    // Cleared after each case, or its rule could still answer in the next one.
    ASSERT_TRUE(provider_->ClearScript());
  }

  // The directory refuses the service account.
  ASSERT_TRUE(
      fake_->Script(testpeers::Rule().Op("bind").Then(testpeers::Reply::Result(49, "", "bad password"))));
  // The provider's part succeeds here, so the failure comes from making the session. The
  // directory's own text follows "Unable to create session:" in the answer.
  auto [state, cookie] = StartFlow();
  http::Response res;
  Return(res, "code=" + CodeFor(state) + "&state=" + state, cookie);
  EXPECT_EQ(res.Status(), 500);
  EXPECT_EQ(res.Body(),
            json::StringAnswer(
                "Unable to create session:LDAP Result Code 49 \"Invalid Credentials\": bad password"));
  // Counts over the whole test: none of the failed returns, the scripted cases included, left a
  // session behind.
  EXPECT_EQ(auth::SessionCache().Size(), 0u);
}

// State, cookie and code are all good, so only the Host can be the cause of the refusal.
TEST_F(OAuthRoutesTest, ReturnToAHostThatIsNotAnAllowedOriginIsRefused) {
  auto [state, cookie] = StartFlow();
  http::Response res;
  Return(res, "code=" + CodeFor(state) + "&state=" + state, cookie, "evil.test");
  EXPECT_EQ(res.Status(), 403);
  EXPECT_EQ(res.Body(), json::StringAnswer("Host mismatch"));
  EXPECT_EQ(auth::SessionCache().Size(), 0u);
  // No token call was made: the host is checked before the code is redeemed.
  EXPECT_EQ(Counts()["token"], 0);
}

// Puts a session straight into the cache, without a login, and checks every trace of its end:
// cache, connection, cookie and audit file.
TEST_F(OAuthRoutesTest, LogoutEndsTheSessionAndRedirects) {
  config::Set(config::Id::EnableAudit, "true");
  config::Set(config::Id::EnableLogSessionTerminationAudit, "true");
  ASSERT_TRUE(auditlog::CreateFile());
  auto conn = auth::testing::FailingConn();
  auth::Session s;
  s.ID = "sid";
  s.DN = "cn=u,o=org";
  // Both limits lie an hour ahead, so the session is live and its removal can only be the logout's
  // work.
  s.TimeOut = auth::Now() + std::chrono::hours(1);
  s.HardTimeOut = s.TimeOut;
  s.Conn = conn;
  auth::SessionCache().Put(s);
  // The requested URL is on a host outside the allowed origins, so the redirect must go to kLogout
  // instead.
  http::Request req = Get("/Quellis/v1/t1/logoutredirect?logoutURL=https%3A%2F%2Fevil.test%2F");
  req.Header().Add("Cookie", "RSESSIONID=sid");
  http::Response res;
  HandleLogoutRedirect([]() -> const std::vector<std::string>& { return kAllowed; })(req, res);
  EXPECT_EQ(res.Status(), 302);
  EXPECT_EQ(res.Header().Get("Location").value_or(""), kLogout);
  EXPECT_FALSE(auth::SessionCache().Get("sid"));
  // Ending the session closes its connection exactly once.
  EXPECT_EQ(conn->Closes(), 1);
  // Max-Age=0 makes the browser drop its session cookie.
  EXPECT_NE(std::string(res.Header().Get("Set-Cookie").value_or("")).find("Max-Age=0"), std::string::npos);
  // The audit record gives 204 for the ended session, although the browser's answer is a 302.
  EXPECT_NE(testsupport::ReadFile(config::AuditLogFile()).find("reason=204"), std::string::npos);
}

}  // namespace
}  // namespace quellis::session
