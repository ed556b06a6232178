// The migration from the directory against the fake directory server: the state rule, the walk, the
// progress record, the abort and the refusals.
#include <gtest/gtest.h>

#include <thread>

#include "handlers/trell_extensions/migrate_directory.hpp"
#include "handlers/trell_extensions/server_config_testing.hpp"
#include "schemacache/engine_schema.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

const std::string kStart = kDriverPath + "migrateFromSkarn";
const std::string kStatus = kDriverPath + "migrateStatus";
const std::string kOu = "ou=u,o=system";
const std::string kAssoc = "Velkor-Associations";
// Association values read as driver DN, state and key, joined by "#". This one names a different
// driver, so a migration has to keep it and may not take it for an association with kDriver.
const std::string kOther = "cn=Other,o=system#1#o";

std::string Dn(const std::string& cn) { return "cn=" + cn + "," + kOu; }

// Runs each test against one small tree below kOu. A0, A4, A1 and A3 start with the state in their
// name, Ax has a state that is no number, and An is associated with another driver only. "cn=deep"
// sits below A1 with no association, and G is of a class the filter does not put in sync mode.
// With kOu itself that makes nine objects, the number the counts below rely on.
class MigrateTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The progress record belongs to the whole service and so outlives a test; without the reset a
    // test would start with the counts of the one before.
    ResetMigrationForTest();
    // The class names the driver filter uses, as the engine's class caches learn them from cn=schema.
    auto tree = fake_->Tree();
    ASSERT_TRUE(tree);
    testpeers::Attributes schema;
    for (auto& [name, values] : (*tree)["cn=schema"].items()) schema.push_back({name, values});
    // X-SKARN_NAME links the two vocabularies: the filter says "User" and "Group" while the
    // entries carry inetOrgPerson and groupOfNames. The existing schema attributes were copied
    // first, so the entry put back holds them as well.
    schema.push_back(
        {"objectClasses",
         {"( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' SUP top STRUCTURAL X-SKARN_NAME 'User' )",
          "( 2.5.6.9 NAME 'groupOfNames' SUP top STRUCTURAL X-SKARN_NAME 'Group' )"}});
    ASSERT_TRUE(fake_->PutEntry("cn=schema", schema));
    // Must follow the PutEntry on cn=schema, because the cache learns the class names by reading
    // that entry over conn_.
    schemacache::InitializeObjectClassesSchema(std::string(kTree), conn_);
    // User has subscriber "SYNC" in capitals and publisher "ignore", so the tests also show that
    // the mode is matched without regard to case and that the subscriber side decides.
    ASSERT_TRUE(fake_->PutEntry(
        kDriver,
        {{"objectClass", {"top", "Velkor-Driver"}},
         {"cn", {"Drv"}},
         {"Velkor-DriverFilter",
          {"<filter>\n\t<filter-class class-name=\"User\" publisher=\"ignore\" subscriber=\"SYNC\"/>\n"
           "\t<filter-class class-name=\"Group\" subscriber=\"notify\"/></filter>"}}}));
    ASSERT_TRUE(fake_->PutEntry(kOu, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"u"}}}));
    Put("A0", {kDriver + "#0#k0"});
    Put("A4", {kDriver + "#4#k4"});
    Put("A1", {kDriver + "#1#k1"});
    ASSERT_TRUE(fake_->PutEntry("cn=deep," + Dn("A1"), {{"objectClass", {"top", "inetOrgPerson"}}}));
    Put("A3", {kDriver + "#3#k3"});
    Put("Ax", {kDriver + "#x#kx"});
    Put("An", {kOther});
    ASSERT_TRUE(fake_->PutEntry(Dn("G"), {{"objectClass", {"top", "groupOfNames"}}}));
    // Comes last so that Received() shows the traffic of the test alone, not that of the setup.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // The migration thread may still be talking to the fake server, so it has to finish before the
  // base class takes its things down. EXPECT rather than ASSERT lets the base teardown run even
  // after a timeout.
  void TearDown() override {
    EXPECT_TRUE(WaitForMigrationForTest());
    ConfigTest::TearDown();
  }
  void Put(const std::string& cn, std::vector<std::string> values) {
    ASSERT_TRUE(
        fake_->PutEntry(Dn(cn), {{"objectClass", {"top", "inetOrgPerson"}}, {kAssoc, std::move(values)}}));
  }
  // Null means that the entry does not exist, an empty array that it exists without associations.
  // A comparison with array() therefore also proves that the entry is there.
  nlohmann::json Values(const std::string& dn) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree);
    if (!tree) return nullptr;
    return tree->contains(dn) ? (*tree)[dn].value(kAssoc, nlohmann::json::array()) : nullptr;
  }
  // The base reads of objects' classes, in the order the task made them.
  std::vector<std::string> ClassReads() {
    std::vector<std::string> out;
    // Scope 0 is an LDAP base search. The task reads the classes of each object it visits this
    // way, so the result doubles as the order of the walk.
    for (auto& r : Received("search")) {
      // The driver's own class read is the routes' driver test.
      if (r.json.value("scope", -1) == 0 && r.json.value("filter", "") == "(objectClass=*)" &&
          r.json.value("base", "") != kDriver) {
        out.push_back(r.json.value("base", ""));
      }
    }
    return out;
  }
  // Waits until the task has asked for `dn`'s classes (a held request included).
  void WaitForClassRead(const std::string& dn) {
    // 500 rounds of 20 ms give the task about ten seconds to get there.
    for (int i = 0; i < 500; ++i) {
      auto reads = ClassReads();
      if (std::find(reads.begin(), reads.end(), dn) != reads.end()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the task never read " << dn;
  }
  // Holds the task's first read of `dn` for a while.
  void Hold(const std::string& dn) {
    // The delay is the window in which a test can abort, start again or close the connection while
    // the task is known to be busy with `dn`.
    ASSERT_TRUE(fake_->Script(testpeers::Rule().Op("search").Dn(dn).Then(
        testpeers::Reply::Default().Delay(std::chrono::milliseconds(1500)))));
  }
  nlohmann::json Status(const std::string& body = "{}") {
    auto a = harness_.Call("POST", kStatus, body);
    EXPECT_EQ(a.status, 200);
    // Parsing without exceptions turns a malformed answer into a discarded value, which then fails
    // the caller's comparison instead of throwing.
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  static nlohmann::json Progress(int processed, int total, int status) {
    return {{"processedCount", processed}, {"totalObjectsToBeProcessed", total}, {"migrationStatus", status}};
  }
};

TEST_F(MigrateTest, MarksSyncClassObjectsByTheStateRuleEachObjectBeforeItsChildren) {
  auto a = harness_.Call("POST", kStart, R"({"objectDNList":["ou=u,o=system","ou=u,o=system"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"migratedObjectsCount\":9}\n");  // the subtree counted once
  ASSERT_TRUE(WaitForMigrationForTest());
  // All nine count as processed, although only five were changed: objects that are skipped or keep
  // their state count too.
  EXPECT_EQ(Status(), Progress(9, 9, 0));

  EXPECT_EQ(Values(Dn("A0")), nlohmann::json({kDriver + "#0#k0"}));
  EXPECT_EQ(Values(Dn("A4")), nlohmann::json({kDriver + "#3#k4"}));
  EXPECT_EQ(Values(Dn("A1")), nlohmann::json({kDriver + "#4#k1"}));
  EXPECT_EQ(Values(Dn("A3")), nlohmann::json({kDriver + "#4#k3"}));
  EXPECT_EQ(Values(Dn("Ax")), nlohmann::json({kDriver + "#x#kx"}));
  // With no association for this driver, one is added with state 4 and an empty key, and the other
  // driver's value stays as it was. The entry below A1 starts from nothing and gets the same.
  EXPECT_EQ(Values(Dn("An")), nlohmann::json({kOther, kDriver + "#4#"}));
  EXPECT_EQ(Values("cn=deep," + Dn("A1")), nlohmann::json({kDriver + "#4#"}));
  EXPECT_EQ(Values(Dn("G")), nlohmann::json::array());
  EXPECT_EQ(Values(kOu), nlohmann::json::array());
  EXPECT_EQ(ClassReads(), std::vector<std::string>({kOu, Dn("A0"), Dn("A4"), Dn("A1"), "cn=deep," + Dn("A1"),
                                                    Dn("A3"), Dn("Ax"), Dn("An"), Dn("G")}));
  // Unchanged objects get no modify.
  for (auto& r : Received("modify")) {
    // The tree alone could not show this, since a modify that writes the same value back leaves it
    // equal.
    EXPECT_NE(r.json.value("dn", ""), Dn("A0"));
    EXPECT_NE(r.json.value("dn", ""), Dn("Ax"));
  }

  // An empty list is a valid start: it puts the counts of the finished run, 9 and 9, back to zero.
  auto empty = harness_.Call("POST", kStart, R"({"objectDNList":[]})");
  EXPECT_EQ(empty.body, "{\"migratedObjectsCount\":0}\n");
  ASSERT_TRUE(WaitForMigrationForTest());
  EXPECT_EQ(Status(), Progress(0, 0, 0));
}

TEST_F(MigrateTest, AbortStopsBeforeTheNextChildAndASecondStartIsRefusedMeanwhile) {
  Hold(Dn("A4"));
  auto a = harness_.Call("POST", kStart, R"({"objectDNList":["ou=u,o=system","cn=A3,ou=u,o=system"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  WaitForClassRead(Dn("A4"));
  // 2 is only the answer to the abort request itself. The next call reports 1 again, because the
  // thread is still held in its read of A4, and for the same reason a new start is refused.
  EXPECT_EQ(Status(R"({"abortMigration":true})")["migrationStatus"], 2);
  EXPECT_EQ(Status()["migrationStatus"], 1);
  auto second = harness_.Call("POST", kStart, R"({"objectDNList":["cn=A0,ou=u,o=system"]})");
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "{\"code\":80,\"message\":\"a migration is already running\"}\n");

  ASSERT_TRUE(WaitForMigrationForTest());
  auto done = Status();
  EXPECT_EQ(done["migrationStatus"], 0);
  EXPECT_LT(done["processedCount"].get<int>(), done["totalObjectsToBeProcessed"].get<int>());
  // The object in hand is finished; nothing after it is visited, the second listed DN neither.
  EXPECT_EQ(Values(Dn("A4")), nlohmann::json({kDriver + "#3#k4"}));
  EXPECT_EQ(Values(Dn("A1")), nlohmann::json({kDriver + "#1#k1"}));
  // A3 lies in the subtree and is also the second listed DN, so its unchanged state shows that
  // both the walk and the loop over the list ended.
  EXPECT_EQ(Values(Dn("A3")), nlohmann::json({kDriver + "#3#k3"}));
}

TEST_F(MigrateTest, ClosedConnectionMidTaskIsLoggedAndTheTaskEnds) {
  Hold(Dn("A4"));
  auto a = harness_.Call("POST", kStart, R"({"objectDNList":["ou=u,o=system"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  WaitForClassRead(Dn("A4"));
  conn_->Close();  // what a logout does to the session's connection
  ASSERT_TRUE(WaitForMigrationForTest());
  // Read directly rather than through the status route, whose session has just lost its
  // connection.
  EXPECT_EQ(ReadMigrationProgress().migrationStatus, 0);
  EXPECT_NE(Log().find("Error performing LDAP Search :"), std::string::npos);
}

// The driver filter reads as stored: a comment with a line feed between two hyphens still reads (taking
// line feeds out first would make "--" of it), and a filter that does not read refuses the migration
// rather than marking no object.
TEST_F(MigrateTest, TheDriverFilterReadsWholeOrRefusesTheMigration) {
  // The line feed inside "SYNC" is deliberate: User must still count as a sync class, which the
  // change of A4 at the end proves.
  const std::string classes =
      "<filter-class class-name=\"User\" publisher=\"ignore\" subscriber=\"SY\nNC\"/>\n"
      "\t<filter-class class-name=\"Group\" subscriber=\"notify\"/></filter>";
  // XML does not predefine &nbsp;, so the filter fails to parse. "<filter>" takes up offsets 0 to
  // 7, which puts the reference at the reported offset 8.
  ASSERT_TRUE(fake_->PutEntry(kDriver, {{"objectClass", {"top", "Velkor-Driver"}},
                                        {"cn", {"Drv"}},
                                        {"Velkor-DriverFilter", {"<filter>&nbsp;" + classes}}}));
  auto refused = harness_.Call("POST", kStart, R"({"objectDNList":["cn=A4,ou=u,o=system"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"code\":80,\"message\":\"The driver filter of " + kDriver +
                              " does not read: Undefined entity reference at offset 8\"}\n");
  EXPECT_EQ(ReadMigrationProgress().migrationStatus, 0);
  EXPECT_TRUE(Received("modify").empty());

  ASSERT_TRUE(
      fake_->PutEntry(kDriver, {{"objectClass", {"top", "Velkor-Driver"}},
                                {"cn", {"Drv"}},
                                {"Velkor-DriverFilter", {"<filter><!-- sync -\n- notify -->" + classes}}}));
  auto a = harness_.Call("POST", kStart, R"({"objectDNList":["cn=A4,ou=u,o=system"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(WaitForMigrationForTest());
  EXPECT_EQ(Values(Dn("A4")), nlohmann::json({kDriver + "#3#k4"}));
}

TEST_F(MigrateTest, Refusals) {
  struct Case {
    std::string method, path, body, answer;
  } cases[] = {
      {"POST", kStart, R"({"objectDNList":["ou=u,o=system",""]})",
       "{\"code\":80,\"message\":\"invalid object DN\"}\n"},
      {"POST", kStart, R"({"objectDNList":[" "]})", "{\"code\":80,\"message\":\"invalid object DN\"}\n"},
      {"POST", kStart, R"({"objectDNList":[],"other":1})", ""},
      {"GET", kStart, R"({"objectDNList":[]})", ""},
      {"GET", kStatus, "{}", ""},
      {"POST", kBase + "driver/o=system/cn=Set/migrateStatus", "{broken", ""},
      {"POST", kBase + "driver/o=system/cn=Set/migrateFromSkarn", R"({"objectDNList":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto a = harness_.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.answer);
  }
  // The driver test comes before the body is read.
  const std::string log = Log();
  ASSERT_NE(log.find("Request Decode Error : "), std::string::npos);
  // Equal first and last positions mean exactly one decode error, the one for the unknown key
  // "other". The ASSERT before it is needed because two failed searches would compare equal as
  // well.
  EXPECT_EQ(log.find("Request Decode Error : "), log.rfind("Request Decode Error : "));
  EXPECT_EQ(ReadMigrationProgress().migrationStatus, 0);
  EXPECT_TRUE(Received("modify").empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
