// A work-order driver's work orders against the fake directory server.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "handlers/trell_extensions/work_orders.hpp"

namespace quellis::trell_extensions {
namespace {

// Runs the work-order route against a fake directory and compares its answers with fixed JSON. The
// fixture stores two work orders and one unrelated entry in a container. Each test then puts a
// driver there whose policies carry the container setting, posts to the route, and checks status
// and body. The tests cover where the setting is found, paths that do not resolve, values that do
// not parse, bad requests and a refused read. Driver and Policy may be called again for the same
// DN to change the tree between requests.
const std::string kDriver = "cn=WO,cn=Set,o=system";
const std::string kPath = "/TrellAPI/v1/fakedir-tree/o=system/cn=Set/cn=WO/workOrder";
const std::string kBody = R"({"serverDN":"cn=srv,o=system"})";
const std::string kWorkOrderShim = "com.vestrane.skarn.velkor.driver.workorder.WorkOrderDriverShim";
const std::string kRemoteShim = "com.vestrane.skarn.velkor.remote.driver.DriverShimImpl";

// Another definition comes first, so the lookup has to match by name and not take the first value.
// The container text is inserted without escaping, which lets a test store a document that does
// not parse.
std::string ConfigValues(const std::string& container) {
  return "<?xml version=\"1.0\"?><configuration-values><definitions>"
         "<definition name=\"other\"><value>x</value></definition>"
         "<definition name=\"idv.workorder.container\"><value>" +
         container + "</value></definition></definitions></configuration-values>";
}

// The expected text holds every key in table order, so a field the entry lacks must appear as ""
// and the list field as [].
const std::string kW1 =
    R"({"dn":"cn=w1,ou=orders,o=system","cn":"w1","description":"first","creatorName":"cn=admin,o=org",)"
    R"("dueDate":"20260101000000Z","bexoContactName":"","bexoContent":"","bexoDeleteDueDate":"",)"
    R"("bexoDeleteOnError":"","bexoDependentWorkOrder":[],"bexoRepeatInterval":"","bexoStatus":"pending",)"
    R"("bexoWorkOrderNumber":"","woType":"","bexoDoItNowFlag":"","bexoProcessLog":""})";
const std::string kW2 =
    R"({"dn":"cn=w2,ou=orders,o=system","cn":"w2","description":"","creatorName":"","dueDate":"",)"
    R"("bexoContactName":"ops","bexoContent":"\u003cdo/\u003e","bexoDeleteDueDate":"","bexoDeleteOnError":"TRUE",)"
    R"("bexoDependentWorkOrder":["cn=w1,ou=orders,o=system","cn=w0,ou=orders,o=system"],)"
    R"("bexoRepeatInterval":"60","bexoStatus":"","bexoWorkOrderNumber":"7","woType":"t","bexoDoItNowFlag":"FALSE",)"
    R"("bexoProcessLog":"log"})";

class WorkOrderTest : public testing::TrellFakeTest {
 protected:
  // The base class must be set up first, since fake_ is used right after. The two orders divide
  // the fields between them, so a value written under the wrong key shows up in one of them; only
  // bexoDeleteDueDate is set in neither.
  void SetUp() override {
    TrellFakeTest::SetUp();
    ASSERT_TRUE(fake_->PutEntry("ou=orders,o=system",
                                {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"orders"}}}));
    ASSERT_TRUE(fake_->PutEntry("cn=w1,ou=orders,o=system", {{"objectClass", {"top", "Velkor-WorkOrder"}},
                                                             {"cn", {"w1"}},
                                                             {"description", {"first"}},
                                                             {"Velkor-CreatorName", {"cn=admin,o=org"}},
                                                             {"Velkor-DueDate", {"20260101000000Z"}},
                                                             {"Velkor-bexoStatus", {"pending"}}}));
    ASSERT_TRUE(fake_->PutEntry(
        "cn=w2,ou=orders,o=system",
        {{"objectClass", {"top", "Velkor-WorkOrder"}},
         {"cn", {"w2"}},
         {"Velkor-bexoContactName", {"ops"}},
         {"Velkor-bexoContent", {"<do/>"}},
         {"Velkor-bexoDeleteOnError", {"TRUE"}},
         {"Velkor-bexoDependentWorkOrder", {"cn=w1,ou=orders,o=system", "cn=w0,ou=orders,o=system"}},
         {"Velkor-bexoRepeatInterval", {"60"}},
         {"Velkor-bexoWorkOrderNumber", {"7"}},
         {"Velkor-woType", {"t"}},
         {"Velkor-bexoDoItNowFlag", {"FALSE"}},
         {"Velkor-bexoProcessLog", {"log"}}}));
    // Not a work order: left out.
    ASSERT_TRUE(fake_->PutEntry("cn=note,ou=orders,o=system",
                                {{"objectClass", {"top", "device"}}, {"cn", {"note"}}}));
  }
  void TearDown() override {
    TrellFakeTest::TearDown();
    ResetTree();
  }
  // An empty argument leaves the attribute out instead of storing an empty value, which is how the
  // "no module" case gets a driver without one.
  void Driver(const std::string& module, std::vector<std::string> policies,
              const std::string& manifest = "") {
    testpeers::Attributes attrs{{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"WO"}}};
    if (!module.empty()) attrs.push_back({"Velkor-JavaModule", {module}});
    if (!policies.empty()) attrs.push_back({"Velkor-Policies", policies});
    if (!manifest.empty()) attrs.push_back({"Velkor-ConfigManifest", {manifest}});
    // A failed ASSERT in a helper leaves only the helper, not the calling test, which goes on with
    // the tree as it is.
    ASSERT_TRUE(fake_->PutEntry(kDriver, attrs));
  }
  void Policy(const std::string& dn, const std::string& container) {
    ASSERT_TRUE(fake_->PutEntry(dn, {{"objectClass", {"top", "Velkor-Policy"}}}));
    Values(dn, "Velkor-ConfigValues", {ConfigValues(container)}, true);
  }
};

TEST_F(WorkOrderTest, AWorkOrderDriverListsTheOrdersOfItsContainer) {
  const std::string listing = R"({"containerDN":"ou=orders,o=system","objects":[)" + kW1 + "," + kW2 + "]}\n";
  // The reference's last number decides whether a policy counts: G0 holds "nowhere", and with
  // "#0#0" it must be ignored. In "set's policy" the driver therefore has no setting of its own
  // and the set's G1 is used. G1's "system\orders" names the container from the root down, so it
  // becomes ou=orders,o=system.
  struct Case {
    std::string name;
    std::string module, manifest;
    std::vector<std::string> driverPolicies, setPolicies;
    std::string body;
  } cases[] = {
      {"own policy", kWorkOrderShim, "", {"cn=G1,o=system#0#14"}, {}, listing},
      // The later policy's definition wins.
      {"two policies", kWorkOrderShim, "", {"cn=G0,o=system#0#14", "cn=G1,o=system#1#14"}, {}, listing},
      {"set's policy", kWorkOrderShim, "", {"cn=G0,o=system#0#0"}, {"cn=G1,o=system#0#14"}, listing},
      {"remote loader",
       kRemoteShim,
       "<m><Velkor-DriverFlavor>WorkOrder</Velkor-DriverFlavor></m>",
       {"cn=G1,o=system#0#14"},
       {},
       listing},
      {"remote loader by id",
       kRemoteShim,
       "<m><Velkor-DriverId>WorkOrder</Velkor-DriverId></m>",
       {"cn=G1,o=system#0#14"},
       {},
       listing},
      {"other remote driver",
       kRemoteShim,
       "<m><Velkor-DriverFlavor>LDAP</Velkor-DriverFlavor></m>",
       {"cn=G1,o=system#0#14"},
       {},
       R"({"code":0,"message":"It is not a work order driver"})"
       "\n"},
      {"no module",
       "",
       "",
       {"cn=G1,o=system#0#14"},
       {},
       R"({"code":0,"message":"It is not a work order driver"})"
       "\n"},
      {"no setting",
       kWorkOrderShim,
       "",
       {"cn=G0,o=system#0#0"},
       {},
       R"({"code":0,"message":"Container DN not found"})"
       "\n"},
  };
  Policy("cn=G0,o=system", "nowhere");
  Policy("cn=G1,o=system", "system\\orders");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver(c.module, c.driverPolicies, c.manifest);
    // The set is written anew for each case, also without policies; otherwise the set's policy
    // from an earlier case would still supply a container in "no setting".
    testpeers::Attributes set{{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Set"}}};
    if (!c.setPolicies.empty()) set.push_back({"Velkor-Policies", c.setPolicies});
    ASSERT_TRUE(fake_->PutEntry("cn=Set,o=system", set));
    auto a = harness_.Call("POST", kPath, kBody);
    EXPECT_EQ(a.status, 200);
    // The whole body is compared, so key order, the order of the entries and the final newline all
    // count.
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
  }
}

TEST_F(WorkOrderTest, AnUnresolvedContainerListsBelowTheRootAndAnEmptyOneGivesAnEmptyList) {
  Driver(kWorkOrderShim, {"cn=G0,o=system#0#14"});
  Policy("cn=G0,o=system", "nowhere\\orders");
  // Forgets the requests made while preparing the tree, so the searches examined below come from
  // this call.
  ASSERT_TRUE(fake_->ClearRequests());
  auto a = harness_.Call("POST", kPath, kBody);
  EXPECT_EQ(a.status, 200);
  // The path does not resolve, so the DN is "" and the search runs one level below the root. The
  // stored orders lie deeper, so the list is empty.
  EXPECT_EQ(a.body, "{\"containerDN\":\"\",\"objects\":[]}\n");
  auto searches = Received("search");
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(searches.empty());
  EXPECT_EQ(searches.back().json["base"], "");
  // In LDAP, 1 is the single-level scope.
  EXPECT_EQ(searches.back().json["scope"], 1);

  ASSERT_TRUE(fake_->PutEntry("ou=empty,o=system",
                              {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"empty"}}}));
  // Replaces the setting in the same policy; this path resolves, but its container holds no work
  // orders.
  Policy("cn=G0,o=system", "system\\empty");
  auto empty = harness_.Call("POST", kPath, kBody);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"containerDN\":\"ou=empty,o=system\",\"objects\":[]}\n");
}

// A driver's configuration values that do not read are an error naming them: never a missing setting,
// nor one that the driver set's values stand in for.
TEST_F(WorkOrderTest, ConfigurationValuesThatDoNotReadAreAnError) {
  Driver(kWorkOrderShim, {"cn=G0,o=system#0#14"});
  ASSERT_TRUE(fake_->PutEntry("cn=G0,o=system", {{"objectClass", {"top", "Velkor-Policy"}}}));
  // XML does not predefine the entity nbsp, so this document fails to parse although its path
  // would otherwise be good.
  Values("cn=G0,o=system", "Velkor-ConfigValues", {ConfigValues("system\\orders&nbsp;")}, true);
  Policy("cn=G1,o=system", "system\\orders");
  // The driver set has a valid setting on purpose: a lookup that went on past the fault would
  // answer 200 with its orders.
  ASSERT_TRUE(fake_->PutEntry("cn=Set,o=system", {{"objectClass", {"top", "Velkor-DriverSet"}},
                                                  {"cn", {"Set"}},
                                                  {"Velkor-Policies", {"cn=G1,o=system#0#14"}}}));
  auto a = harness_.Call("POST", kPath, kBody);
  EXPECT_EQ(a.status, 400);
  // The match stops before the offset's number, so the test does not depend on where in the
  // document the parser reports the fault.
  EXPECT_NE(
      a.body.find(R"("message":"The configuration values stored in Velkor-ConfigValues of cn=G0,o=system )"
                  R"(do not read: Undefined entity reference at offset )"),
      std::string::npos)
      << a.body;
}

TEST_F(WorkOrderTest, BodiesAndMethods) {
  Driver(kWorkOrderShim, {"cn=G1,o=system#0#14"});
  Policy("cn=G1,o=system", "system\\orders");
  // The first two bodies decode but leave serverDN empty, while the number fails to decode; all
  // three get 400. An unknown key is ignored. GET has no route here, so it gets 400 even with a
  // good body.
  struct Case {
    std::string method, body;
    int status;
    bool listed;
  } cases[] = {
      {"POST", R"({"serverDN":""})", 400, false},
      {"POST", R"({})", 400, false},
      {"POST", R"({"serverDN":1})", 400, false},
      {"POST", R"({"serverDN":"cn=srv,o=system","extra":true})", 200, true},
      {"GET", kBody, 400, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto a = harness_.Call(c.method, kPath, c.body);
    EXPECT_EQ(a.status, c.status);
    if (c.listed) {
      EXPECT_NE(a.body.find("\"containerDN\":\"ou=orders,o=system\""), std::string::npos) << a.body;
    } else {
      EXPECT_EQ(a.body, "");
    }
  }
}

TEST_F(WorkOrderTest, ARefusedDriverReadIsTheDirectorysAnswer) {
  Driver(kWorkOrderShim, {"cn=G1,o=system#0#14"});
  // The driver entry is valid, but searches on it answer with LDAP result 50, insufficient access
  // rights. The first read in isWorkOrderDriver fails, and the route must answer 403 with the
  // directory's code instead of saying that it is not a work order driver.
  ASSERT_TRUE(
      fake_->Script(testpeers::Rule().Op("search").Dn(kDriver).Then(testpeers::Reply::Result(50, "", "no"))));
  auto a = harness_.Call("POST", kPath, kBody);
  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.body.find("\"code\":50"), std::string::npos) << a.body;
  EXPECT_NE(Log().find("Error while performing ldap search : "), std::string::npos);
}

}  // namespace
}  // namespace quellis::trell_extensions
