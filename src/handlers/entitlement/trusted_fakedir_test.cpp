// The rights page of a policy against the fake directory server: objects whose ACL names the policy.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::entitlement {
namespace {

const std::string kBase = "/TrellAPI/v1/fakedir-tree/rbe/o=system/cn=Set/";

// Gives each test two policies in one set and three units whose ACL values name P1 in different
// ways; the test expects just one of them to be listed. The base SetUp runs first, since the
// entries go into the base fixture's fake_.
class TrustedObjectsTest : public trell_extensions::testing::TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    ASSERT_TRUE(
        fake_->PutEntry("cn=EP,cn=Set,o=system", {{"objectClass", {"top", "Velkor-SharedProfileSet"}}}));
    for (const char* p : {"cn=P1,cn=EP,cn=Set,o=system", "cn=P2,cn=EP,cn=Set,o=system"}) {
      ASSERT_TRUE(fake_->PutEntry(p, {{"objectClass", {"top", "Velkor-SharedProfile", "dynamicGroupAux"}}}));
    }
    const std::string p1 = "cn=P1,cn=EP,cn=Set,o=system";
    // Expected to be left out: one value names [Public], the other ends after the trustee, with
    // three fields where the values of ou=x have four.
    ASSERT_TRUE(fake_->PutEntry("ou=w,o=org", {{"objectClass", {"top", "organizationalUnit"}},
                                               {"ACL", {"2#entry#[Public]#cn", "2#entry#" + p1}}}));
    // P1 is the trustee of two values here, yet the expected answer holds this DN once: objects
    // are listed, not values.
    ASSERT_TRUE(fake_->PutEntry("ou=x,o=org",
                                {{"objectClass", {"top", "organizationalUnit"}},
                                 {"ACL", {"1#entry#" + p1 + "#[Entry Rights]", "2#subtree#" + p1 + "#cn"}}}));
    // Differs from P1's DN only by the upper-case CN, and the expected answer omits ou=y, so the
    // trustee is compared exactly.
    ASSERT_TRUE(fake_->PutEntry("ou=y,o=org", {{"objectClass", {"top", "organizationalUnit"}},
                                               {"ACL", {"2#entry#CN=P1,cn=EP,cn=Set,o=system#cn"}}}));
  }
  void TearDown() override {
    ResetTree();
    TrellFakeTest::TearDown();
  }
};

TEST_F(TrustedObjectsTest, ObjectsNamingThePolicyExactly) {
  struct Case {
    std::string name, path;
    int status;
    std::string answer;
  } cases[] = {
      {"trustee twice on one object, other case, special and three-field values elsewhere", "cn=EP/cn=P1",
       200, R"({"objectDNList":["ou=x,o=org"]})"},
      {"a policy that is no trustee", "cn=EP/cn=P2", 200, R"({"objectDNList":[]})"},
      {"not a policy", "cn=Drv", 400,
       R"({"code":80,"message":"invalid dn: object is not an entitlement policy"})"},
  };
  for (const auto& c : cases) {
    // Without this, requests of SetUp and of earlier cases would count towards the number of
    // searches checked below.
    ASSERT_TRUE(fake_->ClearRequests());
    // The path runs from the root down, the reverse of DN order: cn=EP/cn=P1 after kBase means
    // cn=P1,cn=EP,cn=Set,o=system.
    auto got = harness_.Call("GET", kBase + c.path + "/rightsPage/getTrustedObjects");
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.answer + "\n") << c.name;
    // A refusal searches nothing beyond the class check.
    EXPECT_EQ(Received("search").size(), c.status == 200 ? 2u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace quellis::entitlement
