// The tree administrator test against the fake directory server.
#include "auth/tree_admin.hpp"

#include <gtest/gtest.h>

#include "ldapclient/fakedir_conn_testing.hpp"
#include "support/hex.hpp"

namespace quellis::auth {
namespace {

using testpeers::Reply;
using testpeers::Rule;

// A response value whose rights entries carry `rights` (the last octet of each nine-octet entry).
std::string Value(const std::vector<uint8_t>& rights) {
  // The layout is 14 zero octets, one octet for the number of entries, 6 zero octets, then nine
  // octets for each entry: Value({0x10}) is 14 + 1 + 6 + 9 = 30 octets long.
  std::string v(14, '\0');
  v.push_back(static_cast<char>(rights.size()));
  v.append(6, '\0');
  for (uint8_t r : rights) v.append(8, '\0').push_back(static_cast<char>(r));
  return v;
}

class EffectiveAclsTest : public ldapclient::testing::FakeDirConnTest {
 protected:
  void SetUp() override {
    FakeDirConnTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so it is checked before
    // conn_ is used.
    if (HasFatalFailure()) return;
    session_.Conn = conn_;
    session_.DN = "cn=admin,o=org";
    session_.TreeName = "mytree";
  }

  auth::Session session_;
};

TEST_F(EffectiveAclsTest, SupervisorOnTheTreeRootMakesAnAdministrator) {
  struct Case {
    const char* what;
    Reply reply;
    bool admin;
  };
  // What decides is the bit 0x10: 0x5F contains it, while 0x0F and 0x20 do not. The last four rows
  // give no usable entry at all, which must also count as no.
  const std::vector<Case> cases = {
      {"supervisor", Reply::Extended(0).Value(Value({0x10})), true},
      {"all entry rights", Reply::Extended(0).Value(Value({0x5F})), true},
      {"no supervisor", Reply::Extended(0).Value(Value({0x0F})), false},
      {"32 is no entry right", Reply::Extended(0).Value(Value({0x20})), false},
      {"no result", Reply::Extended(0).Value(Value({})), false},
      {"no response value", Reply::Extended(0), false},
      {"refused", Reply::Extended(50), false},
      {"another reply kind", Reply::Result(0).OpTag(7), false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->Script(Rule().Op("extended").Oid("2.16.840.1.113719.1.27.100.103").Then(c.reply)));
    EXPECT_EQ(GetEffectiveACLs(session_, {}), c.admin) << c.what;
  }
  // The request: trustee the session DN, entry "t=" + tree, the entry rights, no Controls element.
  auto reqs = fake_->Requests();
  ASSERT_TRUE(reqs);
  // Each 0x04 is followed by the length of its text: 14 for the DN, 8 for "t=mytree", 14 for the
  // rights name, whose sequence is 2 + 14 = 16 octets (0x10). The literals are split after the
  // lengths because a hex escape takes in every hex digit that follows: "\x0e" joined to "cn"
  // would swallow the "c".
  const std::string value = std::string("\x04\x0e") + "cn=admin,o=org" + "\x04\x08" + "t=mytree" +
                            "\x30\x10" + "\x04\x0e" + "[Entry Rights]";
  EXPECT_EQ(reqs->front().json.value("value_hex", ""), testsupport::CompactHex(value));
  EXPECT_TRUE(reqs->front().json["controls"].empty());
}

TEST_F(EffectiveAclsTest, ADeadConnectionGivesFalse) {
  session_.Conn->Close();
  EXPECT_FALSE(GetEffectiveACLs(session_, {}));
  // This session has no connection at all and is refused before a request is built, whereas the
  // one above has a connection that is closed.
  auth::Session none;
  EXPECT_FALSE(GetEffectiveACLs(none, {}));
}

}  // namespace
}  // namespace quellis::auth
