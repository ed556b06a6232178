// The facade's pass-through operations: the client's result and error unchanged, nothing logged; and
// the JSON form of an effective-privileges answer.
#include <gtest/gtest.h>

#include "ldap/facade.hpp"
#include "ldap/ldap_testing.hpp"
#include "ldap/privileges_json.hpp"

namespace quellis::ldap {
namespace {

using testing::LogCapture;
using testing::Peers;
using testing::TempDir;
using testpeers::Reply;
using testpeers::Rule;

// A response value with the rights octets of the names at their fixed places.
std::string Rights(const std::vector<uint8_t>& rights) {
  std::string v(14, '\0');
  v.push_back(static_cast<char>(rights.size()));
  v.append(6, '\0');
  for (uint8_t r : rights) v.append(8, '\0').push_back(static_cast<char>(r));
  return v;
}

class PassThroughTest : public testing::FakeDirTest {
 protected:
  LDAP facade_;
};

TEST_F(PassThroughTest, EffectivePrivilegesGivesTheClientsAnswerAndLogsNothing) {
  LogCapture log;
  auto& fake = Peers::Get().Fake();
  ASSERT_TRUE(fake.Script(Rule().Op("extended").Then(Reply::Extended(0).Value(Rights({0x1F, 0x23})))));
  LDAPInter& facade = facade_;
  auto request =
      ldapclient::NewGetEffetctivePrivilegesRequest("cn=admin,o=org", "t=tree", {"[Entry Rights]", "cn"}, {});
  auto items = facade.GetEffectivePrivileges(*conn_, request);
  ASSERT_TRUE(items) << items.error().Text();
  EXPECT_EQ(EffectivePrivilegesAnswer(*items),
            R"([{"attribute":"[Entry Rights]","privileges":{"browse":true,"create":true,"delete":true,)"
            R"("rename":true,"supervisor":true,"inheritACL":false,"entryRBS":false}},)"
            R"({"attribute":"cn","privileges":{"compare":true,"read":true,"write":false,"self":false,)"
            R"("supervisor":true,"inheritACL":false,"attrRBS":false}}])"
            "\n");
  EXPECT_EQ(log.Text(), "");
}

TEST_F(PassThroughTest, ClientErrorsComeBackUnchanged) {
  LogCapture log;
  auto& fake = Peers::Get().Fake();
  ASSERT_TRUE(
      fake.Script(Rule().Op("extended").Then(Reply::Extended(32).MatchedDn("o=org").Message("gone"))));
  auto request = ldapclient::NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {"cn"}, {});
  auto refused = facade_.GetEffectivePrivileges(*conn_, request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, 32);
  EXPECT_EQ(refused.error().MatchedDN, "o=org");
  EXPECT_EQ(refused.error().Err, "gone");

  // A connection that fails: the plain error of the waiting request, then `Error` 200 for later ones.
  ASSERT_TRUE(fake.Script(Rule().Op("extended").Close(testpeers::CloseMode::kAbort)));
  auto dropped = facade_.GetEffectivePrivileges(*conn_, request);
  ASSERT_FALSE(dropped);
  auto direct = ldapclient::GetEffectivePrivileges(*conn_, request);
  auto viaFacade = facade_.GetEffectivePrivileges(*conn_, request);
  ASSERT_FALSE(direct);
  ASSERT_FALSE(viaFacade);
  EXPECT_EQ(viaFacade.error().plain, direct.error().plain);
  EXPECT_EQ(viaFacade.error().ResultCode, direct.error().ResultCode);
  EXPECT_EQ(viaFacade.error().Err, direct.error().Err);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace quellis::ldap
