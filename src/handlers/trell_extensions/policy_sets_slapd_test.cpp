// The policy-set reader and its replace against a real directory (tests/peers slapd), whose schema
// holds a multi-valued "Velkor-Policies": what the directory itself does with the one modify.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/policy_sets.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "support/slapd_suite.hpp"

namespace quellis::trell_extensions {
namespace {

using L = std::vector<std::string>;

class PolicySetSlapdTest : public testsupport::SlapdSuite {
 protected:
  void SetUp() override {
    SlapdSuite::SetUp();
    session_ = UserSession();
    ASSERT_TRUE(session_.Conn);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, so the connection may be missing. The delete's result
    // is ignored because a test that stopped early may have added no entry.
    if (session_.Conn) {
      (void)session_.Conn->Del(ldapclient::NewDelRequest(dn_, {}));
      session_.Conn->Close();
    }
    SlapdSuite::TearDown();
  }

  void Driver(L policies) {
    auto add = ldapclient::NewAddRequest(dn_, {});
    add.Attribute("objectClass", {"device", "qtPolicyHolder"});
    add.Attribute("cn", {"pdrv"});
    add.Attribute("Velkor-Policies", std::move(policies));
    ASSERT_TRUE(session_.Conn->Add(add));
  }
  L Stored() {
    auto [result, err] = session_.Conn->Search(
        ldapclient::NewSearchRequest(dn_, ldapclient::ScopeBaseObject, 0, ldapclient::SearchBound::BaseRead(),
                                     0, false, "(objectClass=*)", {"Velkor-Policies"}, {}));
    EXPECT_FALSE(err);
    L values = result.Entries.empty() ? L{} : result.Entries[0].GetAttributeValues("Velkor-Policies");
    // A directory keeps attribute values as a set without a promised order, so they are sorted
    // here and the expected lists must be written in sorted order.
    std::sort(values.begin(), values.end());
    return values;
  }

  const std::string dn_ = "cn=pdrv," + slapd_->Info().sandboxDn;
  auth::Session session_;
};

TEST_F(PolicySetSlapdTest, ReplaceTouchesOnlyItsSet) {
  Driver({"cn=a,o=b#2#14", "cn=b,o=b#3#14", "cn=s,o=b#1#0"});
  auto [set, error] = getPoliciesByPolicyType(dn_, "#14", session_);
  ASSERT_FALSE(error);
  // The parsed policies turn back into exactly the stored text. The replace depends on this, since
  // a delete by value has to name what the directory holds.
  EXPECT_EQ(getPoliciesStringFromPolicies(set), (L{"cn=a,o=b#2#14", "cn=b,o=b#3#14"}));

  // Of the two new policies only cn=n is stored: cn=z names set 0 while set 14 is being replaced.
  // The old cn=s of set 0 stays.
  auto replaced = ReplacePolicySetValues(dn_, 14, {{"cn=n,o=b", 1, 14}, {"cn=z,o=b", 1, 0}}, session_);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(Stored(), (L{"cn=n,o=b#1#14", "cn=s,o=b#1#0"}));
}

TEST_F(PolicySetSlapdTest, AStoredValueOutsideTheWrittenFormFailsTheWholeReplace) {
  Driver({"cn=a,o=b#2#14", "cn=c,o=b#x#14", "cn=s,o=b#1#0"});
  auto replaced = ReplacePolicySetValues(dn_, 14, {{"cn=n,o=b", 1, 14}}, session_);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().ResultCode, 16);  // the directory's "no such value"
  // cn=a could have been deleted by itself, yet it is still there: the directory applies the whole
  // modify or none of it.
  EXPECT_EQ(Stored(), (L{"cn=a,o=b#2#14", "cn=c,o=b#x#14", "cn=s,o=b#1#0"}));
}

}  // namespace
}  // namespace quellis::trell_extensions
