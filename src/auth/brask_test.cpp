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
#include "auth/brask_testing.hpp"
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

using testing::BraskTest;
using testing::kAllowed;
using testing::kLogout;
using testing::kRedirect;
using testing::kServiceDN;
using testpeers::FakeDirPeer;
using testpeers::FakeOAuthPeer;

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
       R"(the expiration "soon" is not a whole number)"},
      {{{"json", {{"name", "cn=x"}, {"expiration", "99999999999999999999"}, {"txn", "t"}}}},
       R"(the expiration "99999999999999999999" is out of range)"},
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
  EXPECT_TRUE(session->FromBearerToken);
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
  // Still called active by the provider, but past its expiry.
  const int64_t past = (UnixSeconds(Now()) - 5) * 1000;
  ASSERT_TRUE(provider_->AddToken({{"token", "lapsed"}, {"name", "cn=u"}, {"expiration_ms", past}}));
  struct Case {
    std::string header;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Bearer expired", "Token Expired"},           {"Bearer lapsed", "Token Expired"},
      {"Bearer foreign", "Token Audeince Mismatch"}, {"Bearer unknown", "Token Expired"},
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
  EXPECT_EQ(Counts()["userattributes"], 0);
  // Introspection without an expiry, and a user-attribute reply that says the token has run out:
  // refused before any directory connection.
  ASSERT_TRUE(provider_->AddToken({{"token", "lapsing"}, {"name", "cn=u,o=org"}}));
  ASSERT_TRUE(provider_->Script(
      {{"endpoint", "introspect"}, {"json", {{"active", true}, {"aud", provider_->Field("client_id")}}}}));
  ASSERT_TRUE(provider_->Script(
      {{"endpoint", "userattributes"},
       {"json", {{"name", "cn=u,o=org"}, {"expiration", std::to_string(past)}, {"txn", "t"}}}}));
  auto before = fake_->Connections();
  ASSERT_TRUE(before);
  {
    http::Request req = Get("/Quellis/v1/t/x");
    req.Header().Add("Authorization", "Bearer lapsing");
    http::Response res;
    auto session = GetSessionFromRequest(res, req);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().message, "Token Expired");
    auto after = fake_->Connections();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before->size());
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
