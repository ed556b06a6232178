// The OAuth code flow and bearer-token sessions against the fake OAuth provider (HTTPS) and the fake
// directory server: what is sent to the provider, how its answers are judged, and the sessions made.
#include "auth/brask.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "auditlog/auditlog.hpp"
#include "auth/bearer.hpp"
#include "auth/brask_client.hpp"
#include "auth/cookie.hpp"
#include "auth/oauth_state.hpp"
#include "auth/session_testing.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "ldap/connections.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "peers/fakedir_peer.hpp"
#include "peers/fakeoauth_peer.hpp"
#include "secretstore/local_secret.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"
#include "support/secrets.hpp"

namespace quellis::auth {
namespace {

using testpeers::FakeDirPeer;
using testpeers::FakeOAuthPeer;

constexpr std::string_view kServiceDN = "cn=quellis-service,ou=services,o=org";
constexpr std::string_view kRedirect = "https://console.test:8443/Quellis/v1/t1/authcoderedirect";
constexpr std::string_view kLogout = "https://console.test:8443/loggedout.html";
const std::vector<std::string> kAllowed = {"https://console.test:8443", "https://10.0.0.5:8443"};

using testsupport::PutSecret;
using testsupport::ReadFile;

// Everything the provider side needs: a private tree with the secret store, the fake provider
// (trusted through the provider trust file) and the fake directory server as the configured server.
class BraskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    tree_ = new testsupport::SecretStoreTree();
    auto provider = FakeOAuthPeer::Start();
    ASSERT_TRUE(provider) << provider.error();
    provider_ = provider->release();
    auto fake = FakeDirPeer::Start();
    ASSERT_TRUE(fake) << fake.error();
    fake_ = fake->release();
    ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
    PutSecret("braskclientid-" + provider_->Field("client_id"), provider_->Field("client_secret"));
    PutSecret("quellis-service,services,org", "service-password");
  }
  static void TearDownTestSuite() {
    delete provider_;
    delete fake_;
    delete tree_;
    provider_ = nullptr;
    fake_ = nullptr;
    tree_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(provider_, nullptr);
    testsupport::ResetProcessState();
    config::SetSameSiteCookie();
    logger::SetStderrForTest([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_ += line;
    });
    config::Set(config::Id::BraskAuthUrl, provider_->Field("authorize_url"));
    config::Set(config::Id::BraskTokenEndpoint, provider_->Field("userattributes_url"));
    config::Set(config::Id::ClientID, provider_->Field("client_id"));
    config::Set(config::Id::BraskRedirectUrl, std::string(kRedirect));
    config::Set(config::Id::BraskLogoutUrl, std::string(kLogout));
    config::Set(config::Id::BraskServerCertificateFile, provider_->Field("ca_file"));
    ldap::SetupTLSBrask();
    const std::string trust = tree_->Root() + "/trust/";
    std::filesystem::create_directories(trust);
    std::filesystem::copy_file(fake_->CaFile(), trust + "ca.pem",
                               std::filesystem::copy_options::overwrite_existing);
    config::Set(config::Id::BackendServerCertificateFile, trust);
    ldap::SetupTLS();
    config::Set(config::Id::LDAPServer, fake_->Address());
    config::Set(config::Id::LDAPBind, std::string(kServiceDN));
    config::SetServerTreeName("fakedir-tree");
    ASSERT_TRUE(provider_->ClearScript());
    ASSERT_TRUE(provider_->ClearCalls());
    ASSERT_TRUE(fake_->ClearScript());
  }
  void TearDown() override {
    SetAccessTokenSessionFactory(nullptr);
    SetProviderLimitsForTest({});
    testsupport::ResetProcessState();
  }

  static http::Request Get(const std::string& target, const std::string& host = "console.test:8443") {
    http::Request req;
    req.SetMethod("GET");
    EXPECT_TRUE(req.SetTarget(target)) << target;
    req.SetHost(host);
    req.SetPeerAddress("127.0.0.1:50000");
    return req;
  }

  nlohmann::json Counts() {
    auto c = provider_->Counts();
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nlohmann::json::object();
  }
  nlohmann::json LastCall() {
    auto calls = provider_->Calls();
    EXPECT_TRUE(calls && !calls->empty());
    return calls && !calls->empty() ? calls->back() : nlohmann::json::object();
  }
  std::string Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // Starts the flow in a "browser" and returns (state, state cookie value).
  std::pair<std::string, std::string> StartFlow() {
    http::Request req = Get("/Quellis/v1/t1/authcode");
    http::Response res;
    GetAuthCode(req, res);
    EXPECT_EQ(res.Status(), 302);
    std::string location(res.Header().Get("Location").value_or(""));
    std::smatch m;
    std::regex stateRe("[?&]state=([^&]*)");
    EXPECT_TRUE(std::regex_search(location, m, stateRe)) << location;
    std::string cookie(res.Header().Get("Set-Cookie").value_or(""));
    std::string value = cookie.substr(cookie.find('=') + 1);
    value = value.substr(0, value.find(';'));
    return {m.size() > 1 ? m[1].str() : "", value};
  }

  void Return(http::Response& res, const std::string& query, const std::string& stateCookie,
              const std::string& host = "console.test:8443") {
    http::Request req = Get("/Quellis/v1/t1/authcoderedirect?" + query, host);
    if (!stateCookie.empty()) req.Header().Add("Cookie", std::string(kStateCookieName) + "=" + stateCookie);
    HandleAuthCodeRedirect([]() -> const std::vector<std::string>& { return kAllowed; })(req, res);
  }

  // A code for the state, taken from the provider's Location answer.
  std::string CodeFor(const std::string& state) {
    auto url = provider_->Field("authorize_url") + "?redirect_uri=" + QueryEscape(kRedirect) +
               "&client_id=" + QueryEscape(provider_->Field("client_id")) +
               "&response_type=code&state=" + state;
    // libcurl does not follow the redirect: the code is in the Location header, which the recorded call
    // cannot show; ask for it through a raw exchange instead.
    std::string location;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, provider_->Field("ca_file").c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    char* redirect = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
    if (redirect != nullptr) location = redirect;
    curl_easy_cleanup(h);
    std::smatch m;
    std::regex codeRe("[?&]code=([^&]*)");
    EXPECT_TRUE(std::regex_search(location, m, codeRe)) << location;
    return m.size() > 1 ? m[1].str() : "";
  }

  static testsupport::SecretStoreTree* tree_;
  static FakeOAuthPeer* provider_;
  static FakeDirPeer* fake_;
  std::mutex logMu_;
  std::string log_;
};
testsupport::SecretStoreTree* BraskTest::tree_ = nullptr;
FakeOAuthPeer* BraskTest::provider_ = nullptr;
FakeDirPeer* BraskTest::fake_ = nullptr;

TEST(BraskPureTest, EndpointsEncodingAndOrigins) {
  EXPECT_EQ(SiblingEndpoint("https://idp:8443/oauth2/grant", "token"), "https://idp:8443/oauth2/token");
  EXPECT_EQ(SiblingEndpoint("https://idp:8443/oauth2/grant", "introspect"),
            "https://idp:8443/oauth2/introspect");
  EXPECT_EQ(SiblingEndpoint("https://idp/authorize", "token"), "https://idp/authorizetoken");
  EXPECT_EQ(QueryEscape("a b&c=d/é+~"), "a+b%26c%3Dd%2F%C3%A9%2B~");
  EXPECT_EQ(BasicAuthorization("client", "s3cr:t"), "Basic Y2xpZW50OnMzY3I6dA==");

  struct Case {
    const char* url;
    const char* origin;
  };
  const Case cases[] = {
      {"https://Console.test:8443/a?b#c", "https://Console.test:8443"},
      {"HTTPS://h/x", "https://h"},
      {"https://good.test@evil.test/", ""},
      {"https://evil.test\\@good.test/", ""},
      {"javascript:alert(1)", ""},
      {"//evil.test/", ""},
      {"ftp://h/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UrlOrigin(c.url), c.origin) << c.url;
}

TEST(BraskPureTest, CheckValinInterface) {
  const nlohmann::json text = "quellis", list = {1, "other", "quellis"}, number = 5, others = {"a", 2};
  EXPECT_TRUE(CheckValinInterface(&text, "quellis"));
  EXPECT_FALSE(CheckValinInterface(&text, "Quellis"));
  EXPECT_TRUE(CheckValinInterface(&list, "quellis"));
  EXPECT_FALSE(CheckValinInterface(&others, "quellis"));
  EXPECT_FALSE(CheckValinInterface(&number, "5"));
  EXPECT_FALSE(CheckValinInterface(nullptr, "quellis"));
}

TEST_F(BraskTest, LogoutGoesOnlyToTheLogoutUrlOrAnAllowedOrProviderOrigin) {
  const std::string provider = provider_->Field("base_url");
  struct Case {
    std::string requested;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"", std::string(kLogout)},
      {std::string(kLogout), std::string(kLogout)},
      {"https://console.test:8443/quoril/login.html", "https://console.test:8443/quoril/login.html"},
      {provider + "/oauth2/logout?x=1", provider + "/oauth2/logout?x=1"},
      {"https://evil.test/", std::string(kLogout)},
      {"https://console.test:8443@evil.test/", std::string(kLogout)},
      {"https://console.test:9999/", std::string(kLogout)},
      {"/relative", std::string(kLogout)},
  };
  for (const auto& c : cases) EXPECT_EQ(LogoutTarget(c.requested, kAllowed), c.target) << c.requested;
}

TEST_F(BraskTest, IntrospectionSendsTheFormEncodedTokenWithClientAuthentication) {
  const std::string token = "tok+en/with=odd&chars";
  ASSERT_TRUE(provider_->AddToken({{"token", token}, {"name", "cn=u,o=org"}}));
  ASSERT_TRUE(Introspect(token, Get("/")));
  nlohmann::json call = LastCall();
  EXPECT_EQ(call["endpoint"], "introspect");
  EXPECT_EQ(call["body"], "token=tok%2Ben%2Fwith%3Dodd%26chars&token_type_hint=access_token");
  EXPECT_EQ(call["form"]["token"], token);
  EXPECT_EQ(call["client"],
            nlohmann::json({provider_->Field("client_id"), provider_->Field("client_secret")}));
}

TEST_F(BraskTest, IntrospectionVerdicts) {
  const std::string client = provider_->Field("client_id");
  struct Case {
    const char* what;
    nlohmann::json token;
    std::string scopeSetting;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"active", {{"aud", client}}, "", ""},
      {"inactive", {{"active", false}}, "", "Token Expired"},
      {"audience is another client", {{"aud", "someone-else"}}, "", "Token Audeince Mismatch"},
      {"audience is a number", {{"aud", 42}}, "", "Token Audeince Mismatch"},
      {"audience list holds the client", {{"aud", {"x", client}}}, "", ""},
      {"scope matches", {{"scope", "quellist1"}}, "quellist1", ""},
      {"scope list holds it", {{"scope", {"a", "quellist1"}}}, "quellist1", ""},
      {"space-separated scopes are one text",
       {{"scope", "quellist1 other"}},
       "quellist1",
       "Token Scope Mismatch"},
      {"scope missing", nlohmann::json::object(), "quellist1", "Token Scope Mismatch"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config::Set(config::Id::Scope, c.scopeSetting);
    nlohmann::json fields = c.token;
    fields["token"] = "t" + std::to_string(n++);
    fields["name"] = "cn=u,o=org";
    ASSERT_TRUE(provider_->AddToken(fields));
    auto verdict = Introspect(fields["token"], Get("/"));
    if (c.error.empty()) {
      EXPECT_TRUE(verdict) << verdict.error();
    } else {
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error(), c.error);
    }
  }
}

TEST_F(BraskTest, IntrospectionFailuresOfTheExchange) {
  ASSERT_TRUE(provider_->AddToken({{"token", "good"}, {"name", "cn=u,o=org"}}));
  struct Case {
    nlohmann::json rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      // A well-formed active answer with an error status still fails.
      {{{"endpoint", "introspect"}, {"status", 500}}, "Token Introspection Failed"},
      {{{"endpoint", "introspect"}, {"status", 401}, {"json", {{"active", true}}}},
       "Token Introspection Failed"},
      {{{"endpoint", "introspect"}, {"body", "not json"}}, "Unable to decode the token response"},
      {{{"endpoint", "introspect"}, {"json", {{"active", "yes"}}}}, "Unable to decode the token response"},
      {{{"endpoint", "introspect"}, {"close", true}}, "Token Introspection Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    ASSERT_TRUE(provider_->Script(c.rule));
    auto verdict = Introspect("good", Get("/"));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error(), c.error);
  }
}

TEST_F(BraskTest, ProviderCallsHaveTimeLimits) {
  SetProviderLimitsForTest({std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
  ASSERT_TRUE(provider_->AddToken({{"token", "slow"}, {"name", "cn=u,o=org"}}));
  ASSERT_TRUE(provider_->Script({{"endpoint", "introspect"}, {"delay_ms", 5000}}));
  // The provider would answer well after the limit: the call gives up instead.
  auto verdict = Introspect("slow", Get("/"));
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error(), "Token Introspection Failed");
}

TEST_F(BraskTest, OnlyTheProvidersTrustFileIsTrusted) {
  // A provider with a certificate of another CA, and one whose certificate names another host.
  auto stranger = FakeOAuthPeer::Start();
  ASSERT_TRUE(stranger) << stranger.error();
  auto reply = ProviderGet((*stranger)->Field("userattributes_url"));
  ASSERT_FALSE(reply);

  const std::string pki = std::filesystem::path(provider_->Field("ca_file")).parent_path().string();
  auto otherHost = FakeOAuthPeer::Start(
      {.certFile = pki + "/otherhost.pem", .keyFile = pki + "/otherhost.key", .caFile = pki + "/ca.pem"});
  ASSERT_TRUE(otherHost) << otherHost.error();
  reply = ProviderGet((*otherHost)->Field("userattributes_url"));
  ASSERT_FALSE(reply);

  // Without a trust file nothing is trusted, not even the platform's roots.
  config::Set(config::Id::BraskServerCertificateFile, tree_->Root() + "/missing.pem");
  ldap::SetupTLSBrask();
  reply = ProviderGet(provider_->Field("userattributes_url"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(Counts()["userattributes"], 0);
}

TEST_F(BraskTest, UserAttributes) {
  ASSERT_TRUE(provider_->AddToken({{"token", "a b+c"},
                                   {"name", "uid=adams,ou=people,o=org"},
                                   {"expiration_ms", 1700000123999},
                                   {"txn", "T-1"}}));
  auto user = GetUserInfoFromBrask("a b+c");
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->DN, "uid=adams,ou=people,o=org");
  EXPECT_EQ(user->Expiry, 1700000123);  // 999 ms dropped, not rounded
  EXPECT_EQ(user->Txn, "T-1");
  EXPECT_EQ(LastCall()["query"], "attributes=name%2Cexpiration%2Ctxn&access_token=a+b%2Bc");

  struct Case {
    nlohmann::json rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"json", {{"name", "cn=x"}, {"expiration", "1"}, {"extra", "<&>"}}}},
       R"({"expiration":"1","extra":"\u003c\u0026\u003e","name":"cn=x"})"},
      {{{"json", {{"name", "cn=x"}, {"expiration", "soon"}, {"txn", "t"}}}},
       R"(strconv.ParseInt: parsing "soon": invalid syntax)"},
      {{{"json", {{"name", "cn=x"}, {"expiration", "99999999999999999999"}, {"txn", "t"}}}},
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      {{{"status", 403}, {"json", {{"name", "cn=x"}, {"expiration", "1"}, {"txn", "t"}}}},
       "user attribute request answered with HTTP status 403"},
  };
  for (const auto& c : cases) {
    nlohmann::json rule = c.rule;
    rule["endpoint"] = "userattributes";
    ASSERT_TRUE(provider_->Script(rule));
    auto failed = GetUserInfoFromBrask("a b+c");
    ASSERT_FALSE(failed) << rule.dump();
    EXPECT_EQ(failed.error(), c.error);
  }
  ASSERT_TRUE(provider_->Script({{"endpoint", "userattributes"}, {"json", {{"name", 5}}}}));
  EXPECT_FALSE(GetUserInfoFromBrask("a b+c"));
}

TEST_F(BraskTest, AuthCodeRedirectsToTheProviderWithAStateTiedToTheBrowser) {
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
  const std::string state = location.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9A-Za-z-]{24}"))) << state;
  EXPECT_EQ(OpenIdState().Size(), 1u);
  EXPECT_EQ(res.Header().Get("Set-Cookie").value_or(""),
            std::string(kStateCookieName) + "=" + Sha256Hex(state) +
                "; Path=/; Max-Age=1800; HttpOnly; Secure; SameSite=Lax");
}

TEST_F(BraskTest, ReturnWithUnknownUsedOrForeignStateGoesToTheLogoutUrl) {
  auto [state, cookie] = StartFlow();
  const std::string code = CodeFor(state);
  struct Case {
    const char* what;
    std::string state;
    std::string cookie;
  };
  // The first case uses the state up; the later ones find it gone.
  const std::vector<Case> cases = {
      {"state of another browser", state, Sha256Hex("other")},
      {"no state cookie", state, ""},
      {"unknown state", "unknown-state-123456789012", Sha256Hex("unknown-state-123456789012")},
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
  EXPECT_EQ(Counts()["token"], 1);
}

TEST_F(BraskTest, GoodReturnMakesASessionActingForTheUser) {
  config::Set(config::Id::EnableAudit, "true");
  config::Set(config::Id::EnableLogSessionCreationAudit, "true");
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
    if (c["endpoint"] == "token") token = c;
  }
  EXPECT_EQ(token["query"],
            "grant_type=authorization_code&redirect_uri=" + QueryEscape(kRedirect) + "&code=" + code);
  EXPECT_EQ(token["client"][1], provider_->Field("client_secret"));

  std::string sessionId;
  for (auto v : res.Header().Values("Set-Cookie")) {
    if (v.starts_with("RSESSIONID=")) sessionId = std::string(v.substr(11, v.find(';') - 11));
  }
  auto session = SessionCache().Get(sessionId);
  ASSERT_TRUE(session) << sessionId;
  EXPECT_EQ(session->DN, "uid=adams,ou=people,o=org");
  EXPECT_FALSE(session->SimpleLogIn);
  EXPECT_EQ(session->TreeName, "fakedir-tree");
  EXPECT_EQ(session->LDAPServer, fake_->Address());
  // Its connection is bound as the service account, not as the user.
  auto connections = fake_->Connections();
  ASSERT_TRUE(connections);
  bool serviceBound = false;
  for (const auto& c : *connections)
    serviceBound |= c.value("bound_dn", "") == kServiceDN && c.value("open", false);
  EXPECT_TRUE(serviceBound) << connections->dump();

  const std::string audit = ReadFile(config::AuditLogFile());
  EXPECT_NE(audit.find("suser=uid\\=adams,ou\\=people,o\\=org"), std::string::npos) << audit;
  EXPECT_NE(audit.find("cn1=" + auditlog::SessionLogId(sessionId)), std::string::npos) << audit;
  EXPECT_NE(audit.find("reason=200"), std::string::npos) << audit;
  EXPECT_EQ(audit.find(sessionId), std::string::npos);
}

TEST_F(BraskTest, ReturnFailures) {
  ASSERT_TRUE(provider_->AuthorizeAs({{"name", "cn=x,o=org"}}));
  struct Case {
    const char* what;
    nlohmann::json rule;  // null: none
    bool withCode;
    std::string body;
  };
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
    auto [state, cookie] = StartFlow();
    std::string query = "state=" + state;
    if (c.withCode) query += "&code=" + CodeFor(state);
    if (!c.rule.is_null()) {
      ASSERT_TRUE(provider_->Script(c.rule));
    }
    http::Response res;
    Return(res, query, cookie);
    EXPECT_EQ(res.Status(), 500);
    EXPECT_EQ(res.Body(), json::StringAnswer(c.body));
    ASSERT_TRUE(provider_->ClearScript());
  }

  // The directory refuses the service account.
  ASSERT_TRUE(
      fake_->Script(testpeers::Rule().Op("bind").Then(testpeers::Reply::Result(49, "", "bad password"))));
  auto [state, cookie] = StartFlow();
  http::Response res;
  Return(res, "code=" + CodeFor(state) + "&state=" + state, cookie);
  EXPECT_EQ(res.Status(), 500);
  EXPECT_EQ(res.Body(),
            json::StringAnswer(
                "Unable to create session:LDAP Result Code 49 \"Invalid Credentials\": bad password"));
  EXPECT_EQ(SessionCache().Size(), 0u);
}

TEST_F(BraskTest, ReturnToAHostThatIsNotAnAllowedOriginIsRefused) {
  auto [state, cookie] = StartFlow();
  http::Response res;
  Return(res, "code=" + CodeFor(state) + "&state=" + state, cookie, "evil.test");
  EXPECT_EQ(res.Status(), 403);
  EXPECT_EQ(res.Body(), json::StringAnswer("Host mismatch"));
  EXPECT_EQ(SessionCache().Size(), 0u);
  EXPECT_EQ(Counts()["token"], 0);
}

TEST_F(BraskTest, LogoutEndsTheSessionAndRedirects) {
  config::Set(config::Id::EnableAudit, "true");
  config::Set(config::Id::EnableLogSessionTerminationAudit, "true");
  ASSERT_TRUE(auditlog::CreateFile());
  auto conn = testing::FailingConn();
  Session s;
  s.ID = "sid";
  s.DN = "cn=u,o=org";
  s.TimeOut = Now() + std::chrono::hours(1);
  s.HardTimeOut = s.TimeOut;
  s.Conn = conn;
  SessionCache().Put(s);
  http::Request req = Get("/Quellis/v1/t1/logoutredirect?logoutURL=https%3A%2F%2Fevil.test%2F");
  req.Header().Add("Cookie", "RSESSIONID=sid");
  http::Response res;
  HandleLogoutRedirect([]() -> const std::vector<std::string>& { return kAllowed; })(req, res);
  EXPECT_EQ(res.Status(), 302);
  EXPECT_EQ(res.Header().Get("Location").value_or(""), kLogout);
  EXPECT_FALSE(SessionCache().Get("sid"));
  EXPECT_EQ(conn->Closes(), 1);
  EXPECT_NE(std::string(res.Header().Get("Set-Cookie").value_or("")).find("Max-Age=0"), std::string::npos);
  EXPECT_NE(ReadFile(config::AuditLogFile()).find("reason=204"), std::string::npos);
}

TEST_F(BraskTest, BearerTokenSessionIsIntrospectedOnceThenFoundInTheCache) {
  InstallAccessTokenSessions();
  config::Set(config::Id::QuorilMode, "false");
  config::Set(config::Id::Scope, "quellisfakedir-tree");
  // One reading of the clock: the provider's expiry must not straddle a second boundary.
  const auto expiry = UnixSeconds(Now()) + 600;
  ASSERT_TRUE(provider_->AddToken({{"token", "bearer-1"},
                                   {"name", "uid=baker,ou=people,o=org"},
                                   {"scope", "quellisfakedir-tree"},
                                   {"txn", "TX-9"},
                                   {"expiration_ms", expiry * 1000 + 5}}));
  http::Request req = Get("/Quellis/v1/fakedir-tree/x");
  req.Header().Add("Authorization", "Bearer bearer-1");
  http::Response res;
  auto session = GetSessionFromRequest(res, req);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->ID, "bearer-1");
  EXPECT_EQ(session->DN, "uid=baker,ou=people,o=org");
  EXPECT_EQ(session->CorrelationID, "TX-9");
  EXPECT_EQ(UnixSeconds(session->TimeOut), expiry);
  EXPECT_FALSE(session->SimpleLogIn);
  const nlohmann::json before = Counts();
  EXPECT_EQ(before["introspect"], 1);
  EXPECT_EQ(before["userattributes"], 1);

  http::Response again;
  auto cached = GetSessionFromRequest(again, req);
  ASSERT_TRUE(cached);
  EXPECT_EQ(Counts(), before);
}

TEST_F(BraskTest, BearerTokenRefusals) {
  InstallAccessTokenSessions();
  config::Set(config::Id::QuorilMode, "false");
  ASSERT_TRUE(provider_->AddToken({{"token", "expired"}, {"name", "cn=u"}, {"active", false}}));
  ASSERT_TRUE(provider_->AddToken({{"token", "foreign"}, {"name", "cn=u"}, {"aud", "another-client"}}));
  struct Case {
    std::string header;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Bearer expired", "Token Expired"},
      {"Bearer foreign", "Token Audeince Mismatch"},
      {"Bearer unknown", "Token Expired"},
      {"bearer expired", "Token not found"},
  };
  for (const auto& c : cases) {
    http::Request req = Get("/Quellis/v1/t/x");
    req.Header().Add("Authorization", c.header);
    http::Response res;
    auto session = GetSessionFromRequest(res, req);
    ASSERT_FALSE(session) << c.header;
    EXPECT_EQ(session.error().message, c.error) << c.header;
  }
  // A refused bind of the service account reaches the caller as the directory error.
  ASSERT_TRUE(provider_->AddToken({{"token", "fine"}, {"name", "cn=u,o=org"}}));
  ASSERT_TRUE(fake_->Script(testpeers::Rule().Op("bind").Then(testpeers::Reply::Result(49))));
  http::Request req = Get("/Quellis/v1/t/x");
  req.Header().Add("Authorization", "Bearer fine");
  http::Response res;
  auto session = GetSessionFromRequest(res, req);
  ASSERT_FALSE(session);
  ASSERT_TRUE(session.error().directory);
  EXPECT_EQ(session.error().directory->ResultCode, 49);
  EXPECT_EQ(SessionCache().Size(), 0u);
}

}  // namespace
}  // namespace quellis::auth
