#pragma once
// For tests only: the OAuth provider side of the session modules: a private tree with the secret
// store, the fake OAuth provider (trusted through the provider trust file) and the fake directory
// server as the configured server.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "auditlog/auditlog.hpp"
#include "auth/bearer.hpp"
#include "auth/brask.hpp"
#include "auth/brask_client.hpp"
#include "auth/oauth_state.hpp"
#include "config/settings.hpp"
#include "ldap/connections.hpp"
#include "localsecret/local_secret_access.hpp"
#include "logger/logger.hpp"
#include "peers/fakedir_peer.hpp"
#include "peers/fakeoauth_peer.hpp"
#include "secretstore/local_secret.hpp"
#include "support/files.hpp"
#include "support/process_state.hpp"
#include "support/secrets.hpp"

namespace quellis::auth::testing {

using testpeers::FakeDirPeer;
using testpeers::FakeOAuthPeer;

using testpeers::FakeDirPeer;
using testpeers::FakeOAuthPeer;

inline constexpr std::string_view kServiceDN = "cn=quellis-service,ou=services,o=org";
inline constexpr std::string_view kRedirect = "https://console.test:8443/Quellis/v1/t1/authcoderedirect";
inline constexpr std::string_view kLogout = "https://console.test:8443/loggedout.html";
inline const std::vector<std::string> kAllowed = {"https://console.test:8443", "https://10.0.0.5:8443"};

using testsupport::PutSecret;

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

  inline static testsupport::SecretStoreTree* tree_ = nullptr;
  inline static FakeOAuthPeer* provider_ = nullptr;
  inline static FakeDirPeer* fake_ = nullptr;
  std::mutex logMu_;
  std::string log_;
};

}  // namespace quellis::auth::testing
