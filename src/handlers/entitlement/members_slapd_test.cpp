// The member search and the second bind against a real directory (tests/peers slapd): what the
// directory finds for criteria whose values hold filter metacharacters, and what it says to a bind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "handlers/entitlement/members.hpp"
#include "handlers/entitlement/sandbox_people_testing.hpp"
#include "ldap/connections.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "support/files.hpp"
#include "support/slapd_suite.hpp"
#include "text/text.hpp"

namespace quellis::entitlement {
namespace {

// Fixture that gives each test a bound TLS session and four people in the directory. The trust
// directory belongs to the whole suite, while the session and the people are made in SetUp and
// removed in TearDown.
class MembersSlapdTest : public testing::SandboxPeopleSuite {
 protected:
  static void SetUpTestSuite() {
    SlapdSuite::SetUpTestSuite();
    if (!slapd_) return;
    trust_ = new testsupport::TempDir();
    std::filesystem::copy_file(slapd_->Info().caFile, trust_->Path() + "/slapd.pem");
  }
  static void TearDownTestSuite() {
    delete trust_;
    // The pointer is static and outlives the suite, so it is cleared after the delete.
    trust_ = nullptr;
    SlapdSuite::TearDownTestSuite();
  }
  void SetUp() override {
    SlapdSuite::SetUp();
    config::Set(config::Id::BackendServerCertificateFile, trust_->Path() + "/");
    // Order matters: the certificate setting is stored before SetupTLS runs, and the dial takes
    // TlsConfig after both.
    ldap::SetupTLS();
    auto conn = ldapclient::DialTLS("tcp", slapd_->Info().address, ldap::TlsConfig());
    ASSERT_TRUE(conn) << conn.error().Text();
    const auto& user = slapd_->Info().users.at(0);
    ASSERT_TRUE((*conn)->Bind(user.dn, user.password));
    session_.DN = user.dn;
    session_.Conn = *conn;
    session_.SimpleLogIn = true;
    session_.TreeName = slapd_->Info().treeName;
    session_.LDAPServer = slapd_->Info().address;
    for (const auto& cn : names_) {
      AddPerson(session_.Conn, cn);
      // A fatal assertion inside a helper returns only from that helper, so the loop has to stop
      // itself.
      if (HasFatalFailure()) return;
    }
  }
  void TearDown() override {
    // TearDown also runs after a fatal failure in SetUp; when the dial or the bind failed, the
    // session never received a connection.
    if (session_.Conn) {
      // Delete results are dropped because SetUp may have stopped before adding every name.
      for (const auto& cn : names_) (void)session_.Conn->Del(ldapclient::NewDelRequest(Dn(cn), {}));
      session_.Conn->Close();
    }
    SlapdSuite::TearDown();
  }

  inline static testsupport::TempDir* trust_ = nullptr;
  auth::Session session_;
  // The names come in pairs: one holds the metacharacter, the other is what a search would hit if
  // that character were dropped or taken as a wildcard.
  const std::vector<std::string> names_ = {"Smith (Sales)", "Smith Sales", "a*b", "axxb"};
};

TEST_F(MembersSlapdTest, ValuesAreMatchedAsWritten) {
  struct Case {
    std::string value;
    std::vector<std::string> found;
  } cases[] = {
      {"Smith (Sales)", {"Smith (Sales)"}},
      {"a*b", {"a*b", "axxb"}},  // a wildcard in an equality row
      {"a\\2ab", {"a*b"}},       // an escape kept as written
  };
  for (const auto& c : cases) {
    auto got = getDynamicMembers(session_, Page(c.value));
    ASSERT_TRUE(got) << c.value << ": " << got.error().Text();
    std::vector<std::string> want;
    for (const auto& cn : c.found) want.push_back(text::AsciiLower(Dn(cn)));
    std::vector<std::string> have;
    for (const auto& dn : *got) have.push_back(text::AsciiLower(dn));
    // Both lists are lowercased and sorted, so neither the case of a DN nor the order of the
    // search results decides the test.
    std::sort(want.begin(), want.end());
    std::sort(have.begin(), have.end());
    EXPECT_EQ(have, want) << c.value;
  }
}

TEST_F(MembersSlapdTest, SecondBind) {
  const auto& other = slapd_->Info().users.at(1);
  auto bound = BindAs(other.dn, other.password, session_);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->DN, other.dn);
  EXPECT_EQ(bound->TreeName, text::AsciiLower(slapd_->Info().treeName));
  EXPECT_TRUE(bound->SimpleLogIn);
  // TearDown closes only the session's own connection, so the one BindAs opened is closed here.
  bound->Conn->Close();

  auto wrong = BindAs(other.dn, other.password + "x", session_);
  ASSERT_FALSE(wrong);
  // 49 is LDAP's invalidCredentials.
  EXPECT_EQ(wrong.error().ResultCode, 49);
  // LDAP treats a simple bind with a name and an empty password as unauthenticated, not as a wrong
  // password, hence a code other than 49.
  auto none = BindAs(other.dn, "", session_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().ResultCode, ldapclient::ErrorEmptyPassword);
}

}  // namespace
}  // namespace quellis::entitlement
