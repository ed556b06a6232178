// The routines that several synchronization resources share, against the fake directory server: the
// policy references of a driver and the named passwords the engine keeps.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/named_passwords.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kServer = "cn=srv,o=system";
const std::string kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
const std::string kListOid = "2.16.840.1.113719.1.14.100.146";

class SharedRoutinesTest : public testing::TrellFakeTest {};

std::string Text(const std::vector<Policy>& policies) {
  std::string out;
  for (const auto& p : policies)
    out += p.entryDN + "|" + std::to_string(p.level) + "|" + std::to_string(p.interval) + ";";
  return out;
}

TEST_F(SharedRoutinesTest, PolicyReferencesOfOneSet) {
  ASSERT_TRUE(fake_->PutEntry(kDriver, {{"objectClass", {"top", "Velkor-Driver"}},
                                        {"cn", {"Drv"}},
                                        {"Velkor-Policies",
                                         {"cn=a,o=b#2#14", "cn=c,o=b#x#14", "cn=d,o=b#14", "cn=e,o=b#1#114",
                                          "cn=f,o=b#1#14#9", "cn=g,o=b#3#1", "cn=h,o=b#4#11"}}}));
  struct Case {
    std::string type;
    std::string want;
  };
  const std::vector<Case> cases = {
      // A non-number level counts 0, fewer than three fields skip the value, a fourth field means the
      // value no longer ends with the set.
      {"#14", "cn=a,o=b|2|14;cn=c,o=b|0|14;"},
      // The set is compared as a text suffix: "#1" is not a suffix of "#11", "#07" matches nothing.
      {"#1", "cn=g,o=b|3|1;"},
      {"#07", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto [policies, error] = getPoliciesByPolicyType(kDriver, c.type, session_);
    EXPECT_FALSE(error);
    EXPECT_EQ(Text(policies), c.want);
  }
  // Fields after the third are ignored once a value is taken.
  auto fourth = ParsePolicyReference("cn=f,o=b#1#14#9");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(Text({*fourth}), "cn=f,o=b|1|14;");
  EXPECT_EQ(getPoliciesStringFromPolicies({{"cn=c,o=b", 0, 14}, {"cn=z", -1, 0}}),
            (std::vector<std::string>{"cn=c,o=b#0#14", "cn=z#-1#0"}));

  auto [none, missing] = getPoliciesByPolicyType("cn=nobody,o=system", "#14", session_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->ResultCode, 32);
  EXPECT_TRUE(none.empty());
}

TEST_F(SharedRoutinesTest, NamedPasswordListingGivesKeysAndNamesNeverSecrets) {
  ASSERT_TRUE(Engine({{"action", "named_passwords"},
                      {"object", kDriver},
                      {"server", kTypedServer},
                      {"list", {{"k1", "d1", "s3cret"}, {"k2", "", "other"}}}}));
  auto listed = ReadNamedPasswords(kServer, kDriver, session_);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].key, "k1");
  EXPECT_EQ((*listed)[0].displayName, "d1");
  EXPECT_EQ((*listed)[1].key, "k2");
  EXPECT_EQ((*listed)[1].displayName, "");
  for (const auto& p : *listed) EXPECT_EQ(p.password, "");
  auto sent = Received(kListOid);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["engine"]["object"], kDriver);
  EXPECT_EQ(sent[0].json["engine"]["server"], kTypedServer);

  // Nothing kept: an empty list. A refusal comes back unchanged.
  auto empty = ReadNamedPasswords(kServer, "cn=Drv2,cn=Set,o=system", session_);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(
      Engine({{"action", "fail"}, {"object", kDriver}, {"oid", kListOid}, {"code", 53}, {"message", "no"}}));
  auto refused = ReadNamedPasswords(kServer, kDriver, session_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, 53);
}

TEST_F(SharedRoutinesTest, NamedPasswordListingNeedsSupervisorForSessionsWithoutTheirOwnBind) {
  auth::Session bearer = MakeSession(false);
  auto refused = ReadNamedPasswords(kServer, kDriver, bearer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, 50);
  EXPECT_TRUE(Received(kListOid).empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
