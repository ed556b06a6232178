// Association rewrites and the migration walk on slapd, below ou=sandbox: a session of the service
// account acting for a user by proxied authorization, so the directory's own access rules judge every
// object.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "handlers/trell_extensions/excluded_objects.hpp"
#include "handlers/trell_extensions/migrate_directory.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "peers/slapd_peer.hpp"
#include "schemacache/engine_schema.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace quellis::trell_extensions {
namespace {

using testpeers::SlapdPeer;

// One server serves the whole suite, and each test opens two connections to it. The
// administrator's sets up entries and reads results; the service account's carries the session
// under test.
class AssociationsSlapdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto slapd = SlapdPeer::Start();
    ASSERT_TRUE(slapd) << slapd.error();
    // The suite takes over the server from its owner and must delete it in TearDownTestSuite. If
    // the start failed, slapd_ stays null and SetUp stops each test.
    slapd_ = slapd->release();
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  // Gives null when the context or the connection cannot be made, which SetUp checks for both
  // connections. A failed bind is recorded as a test failure, but the connection is still
  // returned.
  ldapclient::ConnPtr Dial(const std::string& dn, const std::string& password) {
    const auto& info = slapd_->Info();
    std::ifstream in(info.caFile);
    std::stringstream pem;
    pem << in.rdbuf();
    auto ctx = ldapclient::NewClientContext({pem.str()});
    EXPECT_TRUE(ctx) << ctx.error();
    if (!ctx) return nullptr;
    auto conn = ldapclient::DialTLS("tcp", info.address, ldapclient::TLSConfig{*ctx, ""});
    EXPECT_TRUE(conn) << conn.error().Text();
    if (!conn) return nullptr;
    EXPECT_TRUE((*conn)->Bind(dn, password));
    return *conn;
  }
  void SetUp() override {
    ASSERT_NE(slapd_, nullptr);
    // Process-wide state and migration progress outlast a single test, so both are reset before
    // this one begins.
    testsupport::ResetProcessState();
    ResetMigrationForTest();
    logger::SetStderrForTest([](std::string_view) {});
    const auto& info = slapd_->Info();
    admin_ = Dial(info.adminDn, info.adminPassword);
    conn_ = Dial(info.serviceDn, info.servicePassword);
    ASSERT_TRUE(admin_ && conn_);
    base_ = "ou=assoc," + info.sandboxDn;
    driver_ = "cn=drv," + base_;
    restricted_ = "cn=hidden," + info.restrictedDn;
    // Parents are added before their children, since a directory refuses an entry whose parent
    // does not exist.
    Add(base_, {"organizationalUnit"}, {});
    Add(driver_, {"Velkor-Driver", "qtDriverFilterHolder"}, {},
        {{"Velkor-DriverFilter",
          {"<filter><filter-class class-name=\"organizationalRole\" subscriber=\"sync\"/></filter>"}}});
    Add(restricted_, {"organizationalRole"}, {driver_ + "#1#r"});
    auth::Session s;
    // The session names a user while its connection is bound as the service account, and
    // SimpleLogIn is false to match. This is the combination in which the access rules for the
    // user matter.
    s.DN = info.users[0].dn;
    s.Conn = conn_;
    s.SimpleLogIn = false;
    s.LDAPServer = info.address;
    s.TreeName = "t1";
    s.TrellInstalled = true;
    session_ = s;
    harness_.SignIn(s);
  }
  void TearDown() override {
    // The migration works in the background on the session's connection. It must end before the
    // entries are deleted and the connections closed.
    EXPECT_TRUE(WaitForMigrationForTest());
    // The sandbox is shared by the suite: what this test added goes.
    for (const auto& dn : added_) (void)admin_->Del(ldapclient::NewDelRequest(dn, {}));
    testsupport::ResetProcessState();
    if (conn_) conn_->Close();
    if (admin_) admin_->Close();
  }
  // Values bring in the auxiliary class that allows the attribute, so an entry added without
  // values does not allow associations either.
  void Add(const std::string& dn, std::vector<std::string> classes, std::vector<std::string> values,
           std::vector<std::pair<std::string, std::vector<std::string>>> extra = {}) {
    auto add = ldapclient::NewAddRequest(dn, {});
    if (!values.empty()) classes.push_back("velkorAssociated");
    add.Attribute("objectClass", classes);
    if (dn.starts_with("ou=")) {
      // The naming value is cut from the DN: in "ou=sub,ou=assoc" the comma is at 6, so three
      // characters from position 3 give "sub".
      add.Attribute("ou", {dn.substr(3, dn.find(',') - 3)});
    } else {
      add.Attribute("cn", {dn.substr(3, dn.find(',') - 3)});
    }
    if (!values.empty()) add.Attribute("Velkor-Associations", values);
    for (auto& [name, vals] : extra) add.Attribute(name, vals);
    auto added = admin_->Add(add);
    ASSERT_TRUE(added) << dn << ": " << added.error().Text();
    added_.insert(added_.begin(), dn);  // children before parents when deleting
  }
  // Reads as administrator, so the check sees the stored values whatever the session's user may
  // read. A missing attribute and a missing entry both give an empty list.
  std::vector<std::string> Values(const std::string& dn) {
    auto [result, err] =
        admin_->Search(ldapclient::NewSearchRequest(dn, 0, 0, ldapclient::SearchBound::BaseRead(), 0, false,
                                                    "(objectClass=*)", {"Velkor-Associations"}, {}));
    EXPECT_FALSE(err);
    if (result.Entries.empty()) return {};
    return result.Entries[0].GetAttributeValues("Velkor-Associations");
  }
  // The path names the driver from the root downwards, the reverse order of the DN in driver_.
  std::string DriverPath() const { return "/TrellAPI/v1/t1/driver/o=org/ou=sandbox/ou=assoc/cn=drv/"; }

  static SlapdPeer* slapd_;
  ldapclient::ConnPtr admin_, conn_;
  auth::Session session_;
  std::string base_, driver_, restricted_;
  std::vector<std::string> added_;
  testsupport::HandlerHarness harness_;
};
SlapdPeer* AssociationsSlapdTest::slapd_ = nullptr;

// The restricted object comes first in the list, so the success of the second shows that a refusal
// does not end the loop. The key "key#x" also has to survive the change of state.
TEST_F(AssociationsSlapdTest, RewritesKeepOtherValuesAndARefusedObjectFailsAlone) {
  const std::string a = "cn=a," + base_;
  Add(a, {"organizationalRole"}, {driver_ + "#1#key#x", "cn=other," + base_ + "#2#b"});
  auto put = harness_.Call("PUT", DriverPath() + "excludeObjects",
                           R"({"excludeDN":[")" + restricted_ + R"(",")" + a + R"("]})");
  ASSERT_EQ(put.status, 200) << put.body;
  auto status = nlohmann::json::parse(put.body);
  EXPECT_EQ(status["success"], false);
  EXPECT_EQ(status["succeeded"], nlohmann::json({a}));
  ASSERT_EQ(status["failed"].size(), 1u);
  // Only a code other than 0 is required, so the test does not depend on which error the server
  // picks for the refusal.
  EXPECT_NE(status["failed"][0]["error"]["code"], 0);
  EXPECT_EQ(Values(a), (std::vector<std::string>{"cn=other," + base_ + "#2#b", driver_ + "#0#key#x"}));
  EXPECT_EQ(Values(restricted_), std::vector<std::string>{driver_ + "#1#r"});

  auto listed = harness_.Call("GET", DriverPath() + "excludeObjects");
  EXPECT_EQ(listed.body, R"({"ExcludedObjects":[")" + a + "\"]}\n");
}

// The count of 5 is the container and its four children. State 4 on b becomes 3, c gains a new
// value with state 4 and an empty key, and e goes from 1 to 4 with its key kept. The container's
// class is not in the driver's filter, and it ends without a value.
TEST_F(AssociationsSlapdTest, MigrationWalksTheSubtreeOnTheSessionsConnection) {
  // The filter names the class by its LDAP name: slapd's schema has no directory-native names.
  schemacache::InitializeObjectClassesSchema("t1", conn_);
  const std::string sub = "ou=sub," + base_;
  Add(sub, {"organizationalUnit"}, {});
  Add("cn=b," + sub, {"organizationalRole"}, {driver_ + "#4#kb"});
  Add("cn=c," + sub, {"organizationalRole"}, {"cn=other," + base_ + "#1#c"});
  // No class that allows associations: the directory refuses the value, and only this object fails.
  Add("cn=d," + sub, {"organizationalRole"}, {});
  Add("cn=e," + sub, {"organizationalRole"}, {driver_ + "#1#ke"});

  auto started =
      harness_.Call("POST", DriverPath() + "migrateFromSkarn", R"({"objectDNList":[")" + sub + "\"]}");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"migratedObjectsCount\":5}\n");
  // The POST answers with the count, not with the outcome, so the walk has to finish before
  // progress and values are read.
  ASSERT_TRUE(WaitForMigrationForTest());
  const auto done = ReadMigrationProgress();
  // The refused object d is counted as processed too, and the status still ends at 0.
  EXPECT_EQ(done.processedCount, 5);
  EXPECT_EQ(done.migrationStatus, 0);
  EXPECT_EQ(Values("cn=b," + sub), std::vector<std::string>{driver_ + "#3#kb"});
  EXPECT_EQ(Values("cn=c," + sub), (std::vector<std::string>{"cn=other," + base_ + "#1#c", driver_ + "#4#"}));
  EXPECT_TRUE(Values("cn=d," + sub).empty());
  EXPECT_EQ(Values("cn=e," + sub), std::vector<std::string>{driver_ + "#4#ke"});
  EXPECT_TRUE(Values(sub).empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
