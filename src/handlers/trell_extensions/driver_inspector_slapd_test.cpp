// The driver inspector on slapd: the whole-tree search and the value removals against a real
// directory, below ou=sandbox, with a session of a user's own bind.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/driver_inspector.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "support/handler_harness.hpp"
#include "support/slapd_suite.hpp"

namespace quellis::trell_extensions {
namespace {

// The test and the handler share one bound connection: the test adds and reads entries with it,
// and the session signed in to the harness uses it for the requests.
class DriverInspectorSlapdTest : public testsupport::SlapdSuite {
 protected:
  void SetUp() override {
    SlapdSuite::SetUp();
    const auto& info = slapd_->Info();
    conn_ = UserConn();
    ASSERT_TRUE(conn_);
    // Path() spells this base out as fixed text, so a change of the name here has to be made there
    // as well.
    base_ = "ou=inspector," + info.sandboxDn;
    driver_ = "cn=drv," + base_;
    auth::Session s;
    s.DN = info.users[0].dn;
    s.Conn = conn_;
    s.SimpleLogIn = true;
    s.LDAPServer = info.address;
    s.TreeName = "t1";
    s.TrellInstalled = true;
    harness_.SignIn(s);
  }
  void TearDown() override {
    SlapdSuite::TearDown();
    // TearDown also runs when SetUp stopped at its assertion on a null connection, hence the
    // check.
    if (conn_) conn_->Close();
  }
  void Add(const std::string& dn, std::vector<std::string> values) {
    auto add = ldapclient::NewAddRequest(dn, {});
    add.Attribute("objectClass", {"organizationalRole", "velkorAssociated"});
    // The cn is cut from the DN, which must begin with "cn=": for "cn=a,ou=..." the comma is at 4,
    // so one character is taken from position 3, giving "a".
    add.Attribute("cn", {dn.substr(3, dn.find(',') - 3)});
    // LDAP does not allow an attribute without values in an add, so an empty list leaves it out.
    if (!values.empty()) add.Attribute("Velkor-Associations", values);
    ASSERT_TRUE(conn_->Add(add));
  }
  std::vector<std::string> Values(const std::string& dn) {
    // Scope 0 reads just the named entry, and the second 0 means aliases are not followed.
    auto [result, err] =
        conn_->Search(ldapclient::NewSearchRequest(dn, 0, 0, ldapclient::SearchBound::BaseRead(), 0, false,
                                                   "(objectClass=*)", {"Velkor-Associations"}, {}));
    EXPECT_FALSE(err);
    if (result.Entries.empty()) return {};
    return result.Entries[0].GetAttributeValues("Velkor-Associations");
  }
  // The path names the driver from the root down, the reverse of the order in its DN.
  std::string Path() const {
    return "/TrellAPI/v1/t1/driver/o=org/ou=sandbox/ou=inspector/cn=drv/driverInspector";
  }

  ldapclient::ConnPtr conn_;
  std::string base_, driver_;
  testsupport::HandlerHarness harness_;
};

TEST_F(DriverInspectorSlapdTest, ListsAndRemovesTheDriversAssociations) {
  auto ou = ldapclient::NewAddRequest(base_, {});
  ou.Attribute("objectClass", {"organizationalUnit"});
  ou.Attribute("ou", {"inspector"});
  ASSERT_TRUE(conn_->Add(ou));
  Add(driver_, {driver_ + "#1#self"});
  // One value of this driver, with a "#" inside its key, next to one of another driver.
  Add("cn=a," + base_, {driver_ + "#1#key#a", "cn=other," + base_ + "#2#b"});
  // The added "s" makes this the value of a driver whose DN is one letter longer, so a prefix
  // comparison would wrongly list it.
  Add("cn=b," + base_, {driver_ + "s#1#longer"});

  auto listed = harness_.Call("GET", Path());
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"([{"objectDN":"cn=a,)" + base_ + R"(","objectID":"key#a","state":"1"}])" + "\n");

  // The second entry asks for a value that cn=b does not hold: the rebuilt one lacks the "s" after
  // the driver's DN.
  auto removed = harness_.Call("PUT", Path(),
                               R"({"associations":[{"objectDN":"cn=a,)" + base_ +
                                   R"(","objectID":"key#a","state":"1"},{"objectDN":"cn=b,)" + base_ +
                                   R"(","objectID":"longer","state":"1"}]})");
  EXPECT_EQ(removed.status, 200);
  auto status = nlohmann::json::parse(removed.body);
  EXPECT_EQ(status["success"], false);
  EXPECT_EQ(status["succeeded"], nlohmann::json({"cn=a," + base_}));
  ASSERT_EQ(status["failed"].size(), 1u);
  EXPECT_EQ(status["failed"][0]["key"], "cn=b," + base_);
  // Code 16 is LDAP's noSuchAttribute, which slapd gives when the value to delete is not there.
  EXPECT_EQ(status["failed"][0]["error"]["code"], 16);
  EXPECT_EQ(Values("cn=a," + base_), std::vector<std::string>{"cn=other," + base_ + "#2#b"});
  EXPECT_EQ(Values("cn=b," + base_), std::vector<std::string>{driver_ + "s#1#longer"});
}

}  // namespace
}  // namespace quellis::trell_extensions
