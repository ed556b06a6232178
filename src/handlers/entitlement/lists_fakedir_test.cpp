// The driver entitlement lists against the fake directory server: the drivers of cn=Set,o=system that
// offer entitlements, the entitlements of one driver, the entitlements a policy applies, and the running
// state of drivers over the servers of their set.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "handlers/entitlement/entitlement_testing.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/frame/frame.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"

namespace quellis::entitlement {
namespace {

using testing::kDriver;
using testing::kDrv;
using testing::kDrv2;
using testing::kDrvAD;
using testing::kPolicy;
using testing::kTypedServer;

// FailStates scripts its failures for this OID and the running-state test counts the requests that
// carry it, so it has to be the OID the driver state read sends.
const std::string kStateOID = "2.16.840.1.113719.1.14.100.167";
const std::string kPage = "/TrellAPI/v1/fakedir-tree/rbe/entitlementsPage";
// The members come without the enclosing braces so that Page can append further members before
// closing the object. The policy lies two levels below the driver set, which the applied list
// relies on: it finds the set by taking the parent of the policy DN twice.
const std::string kBody =
    R"("entitlementPolicyDN":"cn=P1,cn=EP,cn=Set,o=system","driverSetDN":"cn=Set,o=system")";
// The page's driverEntitlements member when the request names no driver. It has no
// entitlementsList member, unlike the answer for a named driver.
const std::string kNoDriver = R"({"driverDN":"","value":"","description":""})";

// Each search resumes behind the text just inserted, so a `to` that contains `from` is not
// replaced again. `from` must not be empty: an empty search matches at every position and the loop
// would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The records of cn=Drv's entitlements as the lists answer them; @D stands for the driver's DN, RUN for
// its "isDriverRunning" member.
const std::string kGroupRecord =
    R"({"entitlementDN":"cn=Group,@D","name":"Group Membership","uniqueID":"GroupDrv","type":"UserAgentQuery",)"
    R"("multi":"true","packedValues":"PP","description":"Groups \u0026 roles","isCached":true,)"
    R"("driverGUID":"\ufffdGuid12","queryApp":"\u003cskarn\u003e\n\t\t\t\t\t\u003cinput\u003e\n\t\t\t\t\t\t)"
    R"(\u003cquery class-name=\"Group\" scope=\"subtree\" note=\"a\u0026amp;b\u0026#x9;\u0026lt;\u003e)"
    R"(\u0026quot;\"\u003e\n\t\t\t\t\t\t\t\u003csearch-class class-name=\"Group\"\u003e\u003c/search-class\u003e)"
    R"(\n\t\t\t\t\t\t\t\u003cread-attr attr-name=\"cn\"\u003e\u003c/read-attr\u003e\n\t\t\t\t\t\t\u003c/query)"
    R"(\u003e\n\t\t\t\t\t\u003c/input\u003e\n\t\t\t\t\u003c/skarn\u003e","driverDN":"@D",)"
    R"("pMappings":{"Description":{"AttributeValue":"","AttributeType":"association"},)"
    R"("DisplayName":{"AttributeValue":"cn","AttributeType":"attr"},)"
    R"("Value":{"AttributeValue":"","AttributeType":"src-dn"}},RUN"conflictResolution":"union",)"
    R"("parameterFormat":"b","cachedExternalQuery":"\u003citems\u003e\r\n\t\u003citem\u003e\r\n\t\t)"
    R"(\u003citem-display-name\u003eCached\u003c/item-display-name\u003e\r\n\t\t\u003citem-description)"
    R"(\u003efrom the cache\u003c/item-description\u003e\r\n\t\t\u003citem-value\u003eg0\u003c/item-value)"
    R"(\u003e\r\n\t\u003c/item\u003e\r\n\u003c/items\u003e\r\n","groupEntitlements":null})";
// The definition gives values without a multi-valued attribute, which reads as "true". A conflict
// resolution that is empty does not appear in the answer, and neither do the query members, which
// belong to UserAgentQuery only.
const std::string kAccountRecord =
    R"({"entitlementDN":"cn=Account,@D","name":"Account","uniqueID":"AccountDrv","type":"InputValues",)"
    R"("multi":"true","packedValues":"PP","description":"An account in the application",)"
    R"("driverGUID":"\ufffdGuid12","driverDN":"@D",RUN"parameterFormat":"list","groupEntitlements":null})";
// A definition without values is NoValues with multi "false", and its variables are given as a
// generic tree. Text and comments both become Data nodes, so they look alike in the answer. Names
// split at the first colon: iv:kind gives Space "iv" and Key "kind", and the declaration xmlns:iv
// gives Space "xmlns" and Key "iv". An element without attributes or content has null there, not
// an empty list.
const std::string kFlagRecord =
    R"({"entitlementDN":"cn=Flag,@D","name":"flag","uniqueID":"FlagDrv","type":"NoValues","multi":"false",)"
    R"("packedValues":"PP","driverGUID":"\ufffdGuid12","driverDN":"@D","interpretiveVariables":)"
    R"({"Space":"","Tag":"interpretive-variables","Attr":null,"Child":[{"Data":"text"},)"
    R"({"Data":" chosen by the user "},{"Target":"hint","Inst":"size"},{"Space":"","Tag":"variable",)"
    R"("Attr":[{"Space":"","Key":"name","Value":"reason"},{"Space":"iv","Key":"kind","Value":"text"},)"
    R"({"Space":"xmlns","Key":"iv","Value":"urn:iv"}],"Child":[{"Data":"why "},)"
    R"({"Space":"","Tag":"b","Attr":null,"Child":[{"Data":"now"}]},)"
    R"({"Space":"iv","Tag":"note","Attr":null,"Child":null}]}]},RUN"conflictResolution":"priority",)"
    R"("groupEntitlements":null})";

// The answers are compared as whole strings, so the order Group, Account, Flag is part of what is
// expected. RUN stands directly before the next member and its replacement brings its own comma; a
// driver that does not run leaves the member out instead of giving false.
std::string DrvRecords(bool running) {
  std::string list = kGroupRecord + "," + kAccountRecord + "," + kFlagRecord;
  list = Replace(list, "RUN", running ? R"("isDriverRunning":true,)" : "");
  return Replace(list, "@D", kDrv);
}

// Fixture for the page tests and for the direct calls of the state list. Its helpers script what
// the engine answers for a driver and post to the page with the common body.
class ListsTest : public testing::EntitlementTest {
 protected:
  void SetUp() override {
    EntitlementTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the tree would be built on a fixture that did not come up.
    if (HasFatalFailure()) return;
    DriverEntitlementsTree();
  }
  void TearDown() override {
    // The tree is reset before the base TearDown, while the fixture it needs is still up.
    ResetEntitlementTree();
    EntitlementTest::TearDown();
  }

  // The engine reports the driver in these states on the server, the last for ever.
  void States(const std::string& driver, const std::string& server, std::vector<int> states) {
    // A failed ASSERT here marks the test as failed but returns only from this helper; the calling
    // test goes on.
    ASSERT_TRUE(Engine({{"action", "state"}, {"driver", driver}, {"server", server}, {"states", states}}));
  }
  void FailStates(const std::string& driver) {
    // No "times" is given, in contrast to the single failure scripted in the running-state test,
    // so each state read of this driver fails.
    ASSERT_TRUE(Engine({{"action", "fail"}, {"object", driver}, {"oid", kStateOID}, {"message", "down"}}));
  }

  testsupport::Answer Page(const std::string& subPath, const std::string& extra = "") {
    // `extra` follows the last member of kBody directly and so has to begin with a comma, as in
    // ,"driverDN":"...".
    return harness_.Call("POST", kPage + subPath, "{" + kBody + extra + "}");
  }
};

// Gives only the start of the page's answer: the object stays open after a trailing comma, and the
// caller adds the remaining members and the closing brace. State 0 is written out, not omitted.
std::string Drivers(int state) {
  return R"({"driversList":[{"driverDN":")" + kDrv + R"(","driverDescription":"AD","state":)" +
         std::to_string(state) + "}],";
}

// The page lists the drivers offering entitlements right below them, with their description and state:
// not the entitlements driver, not cn=Drv2 (its entitlement lies deeper), not cn=Active Directory (no
// manifest).
TEST_F(ListsTest, PageListsTheDriversOfferingEntitlements) {
  // The set-up steps are stored as functions so that they run inside the loop, after the tree is
  // rebuilt. With an unreadable state the driver stays listed with state 0, because the state list
  // still succeeds and returns a record with its default state. Without any offering driver the
  // driversList member is missing altogether.
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"running", [&] { States(kDrv, kTypedServer, {2}); }, kBody, 200,
       Drivers(2) + R"("driverEntitlements":)" + kNoDriver + "}"},
      {"starting", [&] { States(kDrv, kTypedServer, {1}); }, kBody, 200,
       Drivers(1) + R"("driverEntitlements":)" + kNoDriver + "}"},
      {"state not readable", [&] { FailStates(kDrv); }, kBody, 200,
       Drivers(0) + R"("driverEntitlements":)" + kNoDriver + "}"},
      {"no driver offers any",
       [&] {
         // These are all the entitlements right below cn=Drv. Once they are gone the one-level
         // search finds none and the driver is passed over before its state is read.
         for (const char* cn : {"cn=Group,", "cn=Account,", "cn=Flag,"}) {
           ASSERT_TRUE(fake_->DeleteEntry(cn + kDrv));
         }
       },
       kBody, 200, R"({"driverEntitlements":)" + kNoDriver + "}"},
      {"not a policy", [] {},
       R"("entitlementPolicyDN":"cn=EP,cn=Set,o=system","driverSetDN":"cn=Set,o=system")", 400,
       R"({"code":80,"message":"invalid dn: object is not an entitlement policy"})"},
  };
  for (const auto& c : cases) {
    // One case deletes entitlements, so the tree is rebuilt for each case, and only then does
    // setUp apply its own changes.
    ResetEntitlementTree();
    DriverEntitlementsTree();
    c.setUp();
    auto a = harness_.Call("POST", kPage, "{" + c.body + "}");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer + "\n") << c.name;
  }
  // An unknown key is refused without a body.
  auto a = harness_.Call("POST", kPage, "{" + kBody + R"(,"other":"x"})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "");
}

// One driver's entitlements, every kind of definition: the query-app one with its query document, token
// map, cache and the later configuration's format; values without a multi-valued attribute; no values
// but interpretive variables. A stored definition or configuration that does not read is an error naming
// it, never an empty record or an entitlement without its format.
TEST_F(ListsTest, EntitlementListReadsEveryKindOfDefinition) {
  // The named driver need not be in driversList: cn=Drv2 is absent there because that list
  // searches one level, yet its own entitlement list searches the subtree and finds cn=Deep. The
  // uniqueID joins the entitlement's cn and the driver's naming value, so Deep and Drv2 give
  // DeepDrv2.
  struct Case {
    std::string name;
    bool running;
    std::string driver;
    int status;
    std::string answer;
  } cases[] = {
      {"running", true, kDrv, 200,
       Drivers(2) + R"("driverEntitlements":{"driverDN":")" + kDrv + R"(","value":"","description":"",)" +
           R"("entitlementsList":[)" + DrvRecords(true) + "]}}"},
      {"stopped", false, kDrv, 200,
       Drivers(0) + R"("driverEntitlements":{"driverDN":")" + kDrv + R"(","value":"","description":"",)" +
           R"("entitlementsList":[)" + DrvRecords(false) + "]}}"},
      {"entitlements two levels down", false, kDrv2, 200,
       Drivers(0) + R"("driverEntitlements":{"driverDN":")" + kDrv2 + R"(","value":"","description":"",)" +
           R"("entitlementsList":[{"entitlementDN":"cn=Deep,cn=Ents,)" + kDrv2 +
           R"(","name":"Deep","uniqueID":"DeepDrv2","type":"InputValues","multi":"true","packedValues":"PP",)" +
           R"("description":"An account in the application","driverDN":")" + kDrv2 +
           R"(","groupEntitlements":null}]}})"},
      {"not a driver", false, "cn=Group," + kDrv, 400, R"({"code":80,"message":"invalid driver dn"})"},
  };
  for (const auto& c : cases) {
    // Only state 2 counts as running; with 0 the records lose their isDriverRunning member.
    States(kDrv, kTypedServer, {c.running ? 2 : 0});
    auto a = Page("/getEntitlementList", R"(,"driverDN":")" + c.driver + "\"");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer + "\n") << c.name;
  }
  // The message joins the attribute, the DN of the entry and the parser's own fault. The first
  // text has characters before any root element; the second uses an entity that XML does not
  // predefine.
  struct Unreadable {
    std::string dn, attribute, text, message;
  } unreadable[] = {
      {"cn=Bad," + kDrv, "XmlData", "not <xml",
       "The entitlement definition stored in XmlData of cn=Bad," + kDrv +
           " does not read: Character data outside the root element"},
      {"cn=EntitlementConfiguration," + kDrv, "Velkor-Data", "<entitlements>&nbsp;</entitlements>",
       "The entitlement configuration stored in Velkor-Data of cn=EntitlementConfiguration," + kDrv +
           " does not read: Undefined entity reference"},
  };
  for (const auto& u : unreadable) {
    ResetEntitlementTree();
    States(kDrv, kTypedServer, {2});
    // The attribute under test decides the class and the cn. The class must match the search
    // filter, and a resource is read as a configuration only when its cn is exactly
    // EntitlementConfiguration; under another cn it would be skipped and no error would come.
    const bool definition = u.attribute == "XmlData";
    ASSERT_TRUE(fake_->PutEntry(
        u.dn, {{"objectClass", {"top", definition ? "Velkor-Entitlement" : "Velkor-Resource"}},
               {"cn", {definition ? "Bad" : "EntitlementConfiguration"}},
               {u.attribute, {u.text}}}));
    auto a = Page("/getEntitlementList", R"(,"driverDN":")" + kDrv + "\"");
    EXPECT_EQ(a.status, 400) << u.dn;
    EXPECT_EQ(a.body, R"({"code":80,"message":")" + u.message + "\"}\n") << u.dn;
  }
}

// The applied entitlements, read back from the policy's document and resolved against the drivers of the
// set: the stored value loses the driver's cn as a whole ending; values without text are dropped, a
// value without a name names itself; a stored driver that matches none keeps its entitlements without
// DNs.
TEST_F(ListsTest, AppliedEntitlementsResolveAgainstTheDrivers) {
  // The stored value GroupDrv minus the ending Drv gives the cn Group, which is looked up among
  // the driver's entitlements to find the DN. The second group value was stored without a name and
  // takes its value, v2, as name.
  const std::string group =
      R"({"entitlementDN":"cn=Group,)" + kDrv +
      R"(","name":"Group Membership","value":"GroupDrv","type":"UserAgentQuery","multi":"true",)"
      R"("packedValues":"PP","description":"Groups","driverDN":")" +
      kDrv +
      R"(","conflictResolution":"union","groupEntitlements":[{"name":"V1","value":"v1","description":"first"},)"
      R"({"name":"v2","value":"v2","description":""},{"name":"V3","value":"v3","description":""}]})";
  // This driver's cn shows why the ending is removed as a whole: stripping single characters found
  // in "Active Directory" from AccountActive Directory would also take the t and leave Accoun,
  // which matches no entitlement.
  const std::string account =
      R"({"entitlementDN":"cn=Account,)" + kDrvAD +
      R"(","name":"Account","value":"AccountActive Directory","type":"InputValues","multi":"true",)"
      R"("packedValues":"PP","driverDN":")" +
      kDrvAD + R"(","groupEntitlements":null})";
  // cn=Active Directory appears here although the page does not list it as an offering driver:
  // stored drivers are matched by cn alone, without regard to manifest or state.
  const std::string valid =
      R"("appliedEntitlements":[{"driverDN":")" + kDrv +
      R"(","value":"Drv.Set.system","description":"AD","entitlementsList":[)" + group +
      R"(]},{"driverDN":")" + kDrvAD +
      R"(","value":"Active Directory.Set.system","description":"","entitlementsList":[)" + account + "]}],";
  // The state only feeds driversList; the applied entitlements are read without asking the engine.
  States(kDrv, kTypedServer, {2});
  DriverEntitlementsTree("valid");
  auto a = Page("");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Drivers(2) + valid + R"("driverEntitlements":)" + kNoDriver + "}\n");

  // For Ghost the driver DN is empty, so the entitlement search starts at the root of the tree,
  // and the entitlement is kept without looking up its DN. For the value Drv, removing the
  // driver's cn leaves an empty cn, which matches nothing. The group value that has a name but no
  // value is dropped, leaving null. The Drivers element is found at any depth, here below x.
  struct Case {
    std::string name, document;
    int status;
    std::string answer;
  } cases[] = {
      {"broken", "<Drivers><Driver><name>Drv</name></Drivers>", 400,
       R"({"code":80,"message":"Start-end tags mismatch"})"},
      {"driver of no name known, entitlement of no cn known",
       "<x><Drivers><Driver><name>Ghost</name><value>G.Set.system</value><Entitlement><value>GroupDrv</value>"
       "</Entitlement></Driver><Driver><name>Drv</name><value>Drv.Set.system</value><Entitlement><value>Drv"
       "</value><GroupEntitlement><name>n</name></GroupEntitlement></Entitlement></Driver></Drivers></x>",
       200,
       Drivers(2) +
           R"("appliedEntitlements":[{"driverDN":"","value":"G.Set.system","description":"","entitlementsList":)"
           R"([{"value":"GroupDrv","groupEntitlements":null}]},{"driverDN":")" +
           kDrv +
           R"(","value":"Drv.Set.system","description":"","entitlementsList":[{"value":"Drv","driverDN":")" +
           kDrv + R"(","groupEntitlements":null}]}],"driverEntitlements":)" + kNoDriver + "}"},
      {"no Drivers element", "<Other/>", 200, Drivers(2) + R"("driverEntitlements":)" + kNoDriver + "}"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->PutEntry(kPolicy, {{"objectClass", {"top", "Velkor-SharedProfile"}},
                                          {"Velkor-SPDisplayEntitlements", {c.document}}}));
    auto got = Page("");
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.answer + "\n") << c.name;
  }
}

// The running state of drivers over the three servers of their set: the first server reporting 2
// ends the reads; failed or refused reads are skipped; the entitlements driver, a driver without a
// Java module and DNs outside the set give nothing.
TEST_F(ListsTest, RunningStateListReadsEachServerUntilOneRuns) {
  Servers({1, 1, 1});
  // These must be in the order of the set's server list, since states[i] is scripted for
  // servers[i] and the expected read counts depend on which server is asked first.
  const std::vector<std::string> servers{kTypedServer, ".cn=srv1.o=system.T=fakedir-tree.",
                                         ".cn=srv2.o=system.T=fakedir-tree."};
  ASSERT_TRUE(fake_->PutEntry("cn=Plain,cn=Set,o=system", {{"objectClass", {"top", "Velkor-Driver"}}}));
  // A failed read leaves the state of the previous one, so {3, 1, -1} ends at 1 after three reads,
  // while {0, 2, 3} stops at the second. If no read succeeds, the driver still has a record, but
  // with state 0 and an empty DN. Two drivers that run only on the third server cost 3 + 3 = 6
  // reads, and come back in search order, not in the order asked for.
  struct Case {
    std::string name;
    std::vector<std::string> drivers;
    std::vector<int> states;  // per server; -1 a failed read
    bool bearer;
    std::vector<DriverRunningState> want;
    size_t reads;
  } cases[] = {
      {"the entitlements driver", {kDriver}, {2, 2, 2}, false, {}, 0},
      {"no Java module", {"cn=Plain,cn=Set,o=system"}, {2, 2, 2}, false, {}, 0},
      {"no such driver", {"cn=None,cn=Set,o=system"}, {2, 2, 2}, false, {}, 0},
      {"running on the second", {kDrv}, {0, 2, 3}, false, {{2, "", kDrv}}, 2},
      {"no server answers", {kDrv}, {-1, -1, -1}, false, {{0, "", ""}}, 3},
      {"the last state read", {kDrv}, {3, 1, -1}, false, {{1, "", kDrv}}, 3},
      {"two drivers in search order", {kDrv2, kDrv}, {0, 0, 2}, false, {{2, "", kDrv}, {2, "", kDrv2}}, 6},
      {"no Read on the state", {kDrv}, {2, 2, 2}, true, {{0, "", ""}}, 0},
  };
  for (const auto& c : cases) {
    // Scripted states and failures would otherwise carry over into the next case.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    for (const auto& driver : {kDrv, kDrv2}) {
      for (size_t i = 0; i < servers.size(); ++i) {
        if (c.states[i] >= 0) States(driver, servers[i], {c.states[i]});
      }
    }
    // Failed reads: every read of cn=Drv, or the one on a single server.
    if (std::count(c.states.begin(), c.states.end(), -1) == 3) {
      FailStates(kDrv);
    } else if (auto at = std::find(c.states.begin(), c.states.end(), -1); at != c.states.end()) {
      // The failure is placed by counting reads: for {3, 1, -1} two reads pass and the third fails
      // once. This form covers a single -1 per case, as only the first is looked up.
      ASSERT_TRUE(Engine({{"action", "fail"},
                          {"oid", kStateOID},
                          {"object", kDrv},
                          {"after", at - c.states.begin()},
                          {"times", 1}}));
    }
    // With the bearer session the Read right on the state is checked before the engine is asked,
    // so a refusal shows as zero state requests.
    auto session = MakeSession(!c.bearer);
    trell_extensions::EngineRights rights(frame::Operations(), session);
    // Clearing comes after the session and rights are made, so that the count below covers only
    // requests of the call under test.
    ASSERT_TRUE(fake_->ClearRequests());
    auto got = GetDriverRunningStateList(c.drivers, session, rights);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    // The sizes must agree before the loop indexes both lists, hence ASSERT and not EXPECT.
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].state, c.want[i].state) << c.name;
      EXPECT_EQ((*got)[i].message, "") << c.name;
      EXPECT_EQ((*got)[i].driverDN, c.want[i].driverDN) << c.name;
    }
    EXPECT_EQ(EngineFields(kStateOID).size(), c.reads) << c.name;
  }
}

}  // namespace
}  // namespace quellis::entitlement
