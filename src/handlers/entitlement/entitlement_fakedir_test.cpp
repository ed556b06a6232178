// The entitlement-policy dispatcher, listing and creation against the fake directory server's driver
// tree with the entitlements driver, its policy set container and a subschema for the criteria.
#include <gtest/gtest.h>

#include "handlers/entitlement/criteria.hpp"
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/entitlement_testing.hpp"

namespace quellis::entitlement {
namespace {

using testing::EntitlementTest;
using testing::kContainer;
using testing::kDriver;
using testing::kSet;

const std::string kBase = "/TrellAPI/v1/fakedir-tree/rbe/";
// The path spells the driver set from the root down, one segment per RDN, so "o=system/cn=Set" is
// the entry the answers print as "cn=Set,o=system".
const std::string kList = kBase + "o=system/cn=Set/entitlementPolicies";
const std::string kP1 = "cn=P1," + kContainer;
const std::string kP2 = "cn=P2," + kContainer;
// The start of a successful listing's body, left open after its last comma: a test appends the
// "entitlementPolicyList" member, the closing brace and the newline. Bodies are compared as whole
// strings, so a change in the order of the response's fields breaks these tests.
const std::string kAnswerHead =
    R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","entitlementDriverDN":"cn=RBE,cn=Set,o=system",)"
    R"("entitlementDriverState":2,"entitlementDriverStartOption":1,"entitlementServer":"cn=srv,o=system",)";

// Renders one list element in the field order the response uses. The DN is pasted in without JSON
// escaping, so a DN with a quote or backslash cannot be used here.
std::string Item(const std::string& dn, int priority, bool duplicate) {
  return R"({"entitlementPolicyDN":")" + dn + R"(","priority":)" + std::to_string(priority) +
         R"(,"priorityDuplicateFlag":)" + (duplicate ? "true" : "false") + "}";
}

// Runs without the fixture because the choice depends on method and path alone. The PUT on
// getTrustedObjects is accepted since that path test covers every method but POST. A POST whose
// path has "/rbe/entitlementsPage" in the middle goes to EntitlementsPage whatever it ends with,
// and "stopRBEDriver" needs "/rbe/" before it while "restartRBEDriver" does not.
TEST(EntitlementDispatch, WorkersByMethodAndPath) {
  const std::string b = "/TrellAPI/v1/t/rbe";
  struct Case {
    // Methods compare case-sensitively: "post" takes the non-POST branch, where
    // "/getStaticMembers" matches nothing, so null is expected. "/rbe/testDynamicFilterPage" does
    // not end with "/rbe/dynamicFilterPage", as the slash sits before "test"; the two routes stay
    // apart in whichever order they are tried.
    std::string method, path;
    Worker worker;
  } cases[] = {
      {"GET", b + "/o=system/cn=Set/entitlementPolicies", ListEntitlementPolicies},
      {"GET", b + "/entitlementPolicies", ListEntitlementPolicies},
      {"POST", b + "/entitlementPolicies", CreateEntitlementPolicies},
      {"PUT", b + "/entitlementPolicies", nullptr},
      {"DELETE", b + "/entitlementPolicies", nullptr},
      {"GET", b + "/writePriorities", nullptr},
      {"POST", b + "/writePriorities", WritePriorities},
      {"GET", b + "/o=system/rightsPage/getTrustedObjects", GetTrustedObjects},
      {"PUT", b + "/o=system/rightsPage/getTrustedObjects", GetTrustedObjects},
      {"POST", b + "/o=system/rightsPage/getTrustedObjects", nullptr},
      {"POST", b + "/dynamicFilterPage", DynamicFilterPageInfo},
      {"POST", b + "/entitlementPolicyMembers", GetEntitlementPolicyMembers},
      {"POST", b + "/testDynamicFilterPage", TestDynamicPageFilter},
      {"POST", b + "/entitlementsPage", EntitlementsPage},
      {"POST", b + "/entitlementsPage/getEntitlementList", EntitlementsPage},
      {"POST", b + "/entitlementsPage/queryForEntitlementsCached", EntitlementsPage},
      {"POST", b + "/o=x/cn=a/rbe/entitlementsPage/rightsPage/getTrustedObjects", EntitlementsPage},
      {"POST", "/TrellAPI/v1/t/restartRBEDriver", ActionReStartRBEDriver},
      {"POST", b + "/stopRBEDriver", ActionStopRBEDriver},
      {"POST", "/TrellAPI/v1/t/stopRBEDriver", nullptr},
      {"POST", b + "/saveEntitlementPolicy", SaveEntitlementPolicy},
      {"POST", b + "/getStaticMembers", GetStaticMembers},
      {"post", b + "/getStaticMembers", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(ChooseWorker(c.method, c.path), c.worker);
  }
}

TEST_F(EntitlementTest, DispatcherRefusalsAreBareAndUnrecorded) {
  struct Case {
    std::string method, path;
  } cases[] = {{"PUT", kBase + "entitlementPolicies"},
               {"DELETE", kBase + "entitlementPolicies"},
               {"GET", kBase + "writePriorities"},
               {"POST", kBase + "o=system/rightsPage/getTrustedObjects"}};
  // The log is compared by its length from here on, so records written while the fixture was set
  // up do not count.
  const size_t logged = Log().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = harness_.Call(c.method, c.path);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
    // The handler sets the content type before it chooses a worker, which is why even a refusal
    // without a body carries it.
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
  }
  EXPECT_EQ(Log().size(), logged);
  // No search reached the directory: the refusal comes before frame::Open and before any worker
  // runs.
  EXPECT_TRUE(Received("search").empty());
}

TEST_F(EntitlementTest, ListingOrdersByPriorityAndFlagsDuplicates) {
  Running();
  const std::string c = "," + kContainer;
  // The stored values drive the list, not the policies found: P2 exists but is missing where no
  // readable value names it. In the case with "cn=x#1", two parts and four parts are both skipped,
  // and "#x#0" has three parts with an unreadable number, so P1 is listed at priority 0 and, being
  // alone, is not a duplicate.
  struct Case {
    std::vector<std::string> stored;
    std::string list;
  } cases[] = {
      {{kP1 + "#2#0", kP2 + "#1#0"}, "[" + Item(kP2, 1, false) + "," + Item(kP1, 2, false) + "]"},
      // A value whose policy is gone keeps its DN at priority 0.
      {{"cn=P9" + c + "#0#0", kP2 + "#0#0"},
       "[" + Item("cn=P9" + c, 0, true) + "," + Item(kP2, 0, true) + "]"},
      // Sorted last by its stored priority, the gone policy's 0 still matches the first item's.
      {{kP1 + "#0#0", kP2 + "#1#0", "cn=P9" + c + "#2#0"},
       "[" + Item(kP1, 0, true) + "," + Item(kP2, 1, false) + "," + Item("cn=P9" + c, 0, true) + "]"},
      {{"cn=x#1", "cn=y" + c + "#1#0#5", kP1 + "#x#0"}, "[" + Item(kP1, 0, false) + "]"},
      {{}, "null"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.list);
    Priorities(k.stored);
    // Clearing inside the loop leaves just the last case's requests for the engine counts after
    // it. Without it the requests of all five listings would add up and the expected 1 and 2 would
    // not hold.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("GET", kList);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, kAnswerHead + R"("entitlementPolicyList":)" + k.list + "}\n");
  }
  // The engine is asked about the entitlements driver on its server by their engine names.
  // The start option is read twice: to find the server, and for the answer.
  for (auto [oid, count] :
       {std::pair{"2.16.840.1.113719.1.14.100.167", 1u}, {"2.16.840.1.113719.1.14.100.126", 2u}}) {
    auto sent = EngineFields(oid);
    ASSERT_EQ(sent.size(), count) << oid;
    EXPECT_EQ(sent.back()["texts"], nlohmann::json({kDriver, testing::kTypedServer})) << oid;
  }
}

// A gone policy keeps its DN while some other policy is still found, as P9 does above; with no
// policy left at all, the DN is empty as well. The stored priorities 2 and 1 both come out as 0,
// so each item is flagged as the other's duplicate.
TEST_F(EntitlementTest, ListingWithoutPoliciesShowsEveryValueUnnamed) {
  Running();
  ASSERT_TRUE(fake_->DeleteEntry(kP1));
  ASSERT_TRUE(fake_->DeleteEntry(kP2));
  Priorities({kP1 + "#2#0", kP2 + "#1#0"});
  auto a = harness_.Call("GET", kList);
  EXPECT_EQ(a.body, kAnswerHead + R"("entitlementPolicyList":[)" + Item("", 0, true) + "," +
                        Item("", 0, true) + "]}\n");
}

TEST_F(EntitlementTest, ListingMakesTheContainerOnFirstUse) {
  Running();
  // The policies go before the container that holds them, the order an LDAP directory asks for,
  // where a delete takes leaf entries alone.
  for (const auto& dn : {kP1, kP2, kContainer}) ASSERT_TRUE(fake_->DeleteEntry(dn));
  auto a = harness_.Call("GET", kList);
  EXPECT_EQ(a.status, 200);
  // The listing picks this name itself. It differs from the fixture's "cn=EP", so the answer shows
  // which container was used.
  const std::string made = "cn=Entitlement Policies," + kSet;
  EXPECT_NE(a.body.find(R"({"sharedProfileSetDN":")" + made + "\""), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("entitlementPolicyList":null})"), std::string::npos) << a.body;
  auto adds = Received("add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].json["dn"], made);
  EXPECT_EQ(adds[0].json["attributes"],
            nlohmann::json::parse(R"([["objectClass",["Velkor-SharedProfileSet"]]])"));

  // A concurrent first listing made it meanwhile: the add is refused as existing and the container
  // read again. The searches below the driver set before the container's are answered as usual.
  ASSERT_TRUE(fake_->DeleteEntry(made));
  // Six searches based at the driver set get their normal answers, the seventh succeeds with no
  // entries, and the add gets 68, LDAP's entryAlreadyExists. The 6 is tied to the number of
  // searches the listing makes before it looks for the container: one search more or less there
  // and the empty answer hits the wrong one.
  ASSERT_TRUE(
      fake_->Script({testpeers::Rule().Op("search").Dn(kSet).Times(6).Then(testpeers::Reply::Default()),
                     testpeers::Rule().Op("search").Dn(kSet).Then(testpeers::Reply::Result(0)),
                     testpeers::Rule().Op("add").Then(testpeers::Reply::Result(68))}));
  // The container is in the tree before the request starts; the scripted empty answer hides it
  // once, and the read after the refused add then finds it. The expected head therefore names
  // "cn=EP" and not the name the listing would have made.
  ASSERT_TRUE(fake_->PutEntry(kContainer, {{"objectClass", {"top", "Velkor-SharedProfileSet"}}}));
  auto again = harness_.Call("GET", kList);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, kAnswerHead + R"("entitlementPolicyList":null})"
                                      "\n");
}

TEST_F(EntitlementTest, ListingRefusesDriverSetsItCannotServe) {
  Running();
  // The expected counts fit the number of capabilities not named "entitlements" times the number
  // of entitlement elements: here 1 x 3 = 3.
  const std::string other = R"(<manifest><capabilities><capability name="Other"/></capabilities>)"
                            R"(<entitlement/><entitlement/><entitlement/></manifest>)";
  // One other capability beside "entitlements" is enough to refuse the driver set. The expected
  // message "Other" is LDAP's name for result code 80, shown because this error has no text of its
  // own; it is not taken from the capability's name.
  const std::string two = R"(<manifest><capability name="Other"/><capability name="entitlements"/>)"
                          R"(<entitlement/><entitlement/></manifest>)";
  // The same two entitlement elements, but with no other capability: 0 x 2 = 0, so the driver set
  // passes.
  const std::string none =
      R"(<manifest><capability name="entitlements"/><entitlement/><entitlement/></manifest>)";
  // Each case makes one change to a working tree and names the text it must cause. A case that
  // needs another path or status sets it in place of the defaults.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string path = kList;
    int status = 400;
    std::string message;
  } cases[] = {
      {"no driver set in the path", [] {}, kBase + "entitlementPolicies", 400, "invalid driver set dn"},
      {"not a driver set", [] {}, kBase + "o=system/cn=srv/entitlementPolicies", 400,
       "invalid driver set dn"},
      {"manifest entitlements", [&] { Manifest(two); }, kList, 400, "Other"},
      {"no entitlements driver",
       [&] {
         // The entry is replaced by one without a module value, so no child of the driver set can
         // be recognised as the entitlements driver.
         ASSERT_TRUE(fake_->PutEntry(kDriver, {{"objectClass", {"top", "Velkor-Driver"}}}));
       },
       kList, 400, "RBE Driver not found"},
      {"two enabled servers",
       [&] {
         // The numbers are start options, one per listed server. Both 1 and 3 lie in the enabled
         // range of 1 to 4, so two servers remain where one is allowed.
         Servers({1, 3});
       },
       kList, 400, "unsupported configuration: too many servers"},
      {"two disabled servers",
       [&] {
         // A disabled server is accepted when it is the single one listed, as {0} shows among the
         // passes; with two listed and both at 0, none remains.
         Servers({0, 0});
       },
       kList, 400, "unsupported configuration: no servers"},
      {"no server list", [&] { Servers({}); }, kList, 400, "unsupported configuration: no servers"},
      {"revision one too low", [&] { Revision({"1051062"}); }, kList, 400,
       "Unsupported Tarnwell version on server: cn=srv,o=system"},
      {"revision missing", [&] { Revision({}); }, kList, 400,
       "Unsupported Tarnwell version on server: cn=srv,o=system"},
      {"revision not a number", [&] { Revision({"x"}); }, kList, 400,
       "Unsupported Tarnwell version on server: cn=srv,o=system"},
      {"a manifest that does not read",
       [&] { Manifest(R"(<manifest><capability name="A"/>&nbsp;<entitlement/></manifest>)"); }, kList, 400,
       "The manifest stored in Velkor-ConfigManifest of cn=Drv,cn=Set,o=system does not read: Undefined "
       "entity reference"},
      {"no security equals",
       [&] {
         // The module value stays so that the driver is still found; the listing then gets as far
         // as the security equals check and fails there.
         ASSERT_TRUE(fake_->PutEntry(kDriver, {{"objectClass", {"top", "Velkor-Driver"}},
                                               {"Velkor-JavaModule", {std::string(kEntitlementsModule)}}}));
       },
       kList, 400, "Missing security equals on driver cn=RBE,cn=Set,o=system"},
      // Recognised as a driver set, but its entry is not returned to the session.
      {"driver set entry hidden",
       [&] {
         ASSERT_TRUE(
             fake_->Script({testpeers::Rule().Op("search").Dn(kSet).Then(testpeers::Reply::Default()),
                            testpeers::Rule().Op("search").Dn(kSet).Then(testpeers::Reply::Result(0))}));
       },
       kList, 400, "invalid driver set dn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the reset removes the previous case's change, Running() prepares the
    // tree, and the case's own change comes last so that nothing overwrites it.
    ResetEntitlementTree();
    Running();
    c.arrange();
    auto a = harness_.Call("GET", c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, R"({"code":80,"message":")" + c.message + "\"}\n");
  }
  // What passes: one capability named "entitlements", one server (enabled or not), the next revision.
  struct Pass {
    std::string name;
    std::function<void()> arrange;
  } passes[] = {{"entitlements capability", [&] { Manifest(none); }},
                {"one disabled server", [&] { Servers({0}); }},
                {"one of two enabled",
                 [&] {
                   // Start option 0 drops the first server and 2 keeps the second, which leaves
                   // exactly one.
                   Servers({0, 2});
                 }},
                {"revision 1051063", [&] { Revision({"1051063"}); }}};
  for (const auto& p : passes) {
    SCOPED_TRACE(p.name);
    ResetEntitlementTree();
    Running();
    p.arrange();
    EXPECT_EQ(harness_.Call("GET", kList).status, 200);
  }
  // Counting: two other capabilities and three entitlement elements count six.
  ResetEntitlementTree();
  Manifest(R"(<manifest><capability name="A"/><capability name="B"/><entitlement/><entitlement/>)"
           R"(<entitlement/></manifest>)");
  auto drv = fake_->Tree();
  ASSERT_TRUE(drv);
  ldapclient::Entry entry{"cn=Drv,cn=Set,o=system", {}};
  // The manifest value is copied from the fake's tree and not from the literal above, so the entry
  // holds it in the form in which it is stored.
  entry.Attributes.push_back(
      {"Velkor-ConfigManifest", {(*drv)["cn=Drv,cn=Set,o=system"]["Velkor-ConfigManifest"][0]}});
  // A failed count would show as -1, which cannot be mistaken for a real count, not even for 0.
  EXPECT_EQ(getManifestBasedEntitlementCount(entry, session_).value_or(-1), 6);
  Manifest(other);
  // The entry carries a DN and no attributes, so the count has to come from searching the drivers
  // below the driver set.
  ldapclient::Entry set{kSet, {}};
  EXPECT_EQ(getManifestBasedEntitlementCount(set, session_).value_or(-1), 3);
  // A manifest that does not read is no manifest without entitlements.
  Manifest(R"(<manifest><capability name="A"/>&nbsp;<entitlement/></manifest>)");
  // XML predefines five entities and "nbsp" is not one of them, so without a declaration the
  // parser rejects the manifest. The error must come through the driver set's sum instead of
  // counting as 0.
  const auto unreadable = getManifestBasedEntitlementCount(set, session_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Err,
            "The manifest stored in Velkor-ConfigManifest of cn=Drv,cn=Set,o=system does not read: Undefined "
            "entity reference");
}

TEST_F(EntitlementTest, ListingNeedsReadOnTheDriverState) {
  Running();
  // The user gets a right on the start option and none on the state. That carries the listing
  // through finding the server and stops it at the state read.
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", std::string(trell_extensions::testing::kUser)},
                      {"dn", kDriver},
                      {"rights", {{"Velkor-DriverStartOption", 2}}}}));
  harness_.SignIn(MakeSession(false));
  auto a = harness_.Call("GET", kList);
  EXPECT_EQ(a.status, 403);
  EXPECT_NE(a.body.find("\"code\":50"), std::string::npos) << a.body;
  // The rights check comes before the engine request, so the state request is never sent. The
  // start option was read once, to find the server; the second read, for the answer, is not
  // reached.
  EXPECT_TRUE(EngineFields("2.16.840.1.113719.1.14.100.167").empty());
  EXPECT_EQ(EngineFields("2.16.840.1.113719.1.14.100.126").size(), 1u);
}

TEST_F(EntitlementTest, CreationAddsADynamicPolicyAndItsPriorityValue) {
  // The new policy gets priority 3, one above the highest stored 2. The malformed value has no
  // priority to offer and must not push the number to 4.
  Priorities({kP1 + "#1#0", kP2 + "#2#0", "broken"});
  auto a = harness_.Call("POST", kBase + "entitlementPolicies",
                         R"({"name":"cn=P3,cn=EP,cn=Set,o=system","description":"d"})");
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, R"({"code":0,"message":"Entitlement Policy created"})"
                    "\n");
  auto adds = Received("add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].json["dn"], "cn=P3," + kContainer);
  // The criteria stored when the request brings none: object class equal to User. The comparison
  // is byte for byte, so the tabs, the line breaks and the final newline are part of the
  // expectation.
  const std::string xml =
      "<selection-criterion>\n\t<types>User</types>\n\t<group>\n\t\t<row>\n\t\t\t<attribute>Object "
      "Class</attribute>\n\t\t\t<operation>AS.Op.isEqual</operation>\n\t\t\t<value>User</"
      "value>\n\t\t\t<row-op>"
      "and</row-op>\n\t\t</row>\n\t\t<group-op>or</group-op>\n\t</group>\n</selection-criterion>\n";
  // Builds the pair of name and value list in which the fake records an attribute. The pairs are
  // compared as an array, so the order in which the attributes are sent counts too.
  auto attribute = [](std::string name, std::vector<std::string> values) {
    return nlohmann::json::array({std::move(name), std::move(values)});
  };
  // The request names no search identity, so "dgIdentity" is the session's user. The URL has no
  // host, base or attribute list, then scope "sub", the filter and the extension "x-sparse".
  EXPECT_EQ(adds[0].json["attributes"],
            nlohmann::json::array(
                {attribute("description", {"d"}),
                 attribute("objectClass", {"Velkor-SharedProfile", "dynamicGroupAux"}),
                 attribute("cn", {"dynamic"}),
                 attribute("dgIdentity", {std::string(trell_extensions::testing::kUser)}),
                 attribute("memberQueryURL", {"ldap:///??sub?(objectClass=inetOrgPerson)?x-sparse"}),
                 attribute("Velkor-SPFilterXML", {xml})}));
  // One value added beside the others, which stay as they were (the malformed one too).
  auto modifies = Received("modify");
  ASSERT_EQ(modifies.size(), 1u);
  // Operation 0 is an LDAP add of a single value. A replace would have to send the whole list and
  // could undo a priority written by someone else in the meantime.
  EXPECT_EQ(modifies[0].json["changes"],
            nlohmann::json::parse(R"([{"operation":0,"type":"Velkor-SPPriority","values":["cn=P3,)" +
                                  kContainer + R"(#3#0"]}])"));
  EXPECT_EQ(StoredPriorities(),
            (std::vector<std::string>{kP1 + "#1#0", kP2 + "#2#0", "broken", "cn=P3," + kContainer + "#3#0"}));

  // Without a description none is sent.
  ASSERT_TRUE(fake_->ClearRequests());
  EXPECT_EQ(harness_.Call("POST", kBase + "entitlementPolicies", R"({"name":"cn=P4,cn=EP,cn=Set,o=system"})")
                .status,
            201);
  adds = Received("add");
  ASSERT_EQ(adds.size(), 1u);
  // In the first creation the description led the attributes; with "objectClass" now in first
  // place, it was left out and not sent empty.
  EXPECT_EQ(adds[0].json["attributes"][0][0], "objectClass");

  // A value that is there already counts as added.
  ASSERT_TRUE(fake_->Script(testpeers::Rule().Op("modify").Then(testpeers::Reply::Result(20))));
  // The scripted 20 is LDAP's attributeOrValueExists. The policy entry has been added by then, so
  // the creation still answers 201.
  EXPECT_EQ(harness_.Call("POST", kBase + "entitlementPolicies", R"({"name":"cn=P5,cn=EP,cn=Set,o=system"})")
                .status,
            201);
}

// A name must lie directly in a policy set container: "cn=Other" is none, and a bare "cn=P3" has
// no parent. Unknown members fail the decoding, nested ones too, and are answered with 400 and an
// empty body, the reason going to the log.
TEST_F(EntitlementTest, CreationRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"name":""})", 400,
       R"({"code":80,"message":"name cannot be empty"})"
       "\n"},
      {R"({"name":"cn=P3,cn=Other,cn=Set,o=system"})", 400,
       R"({"code":80,"message":"no SharedProfileSet object found in Driver Set"})"
       "\n"},
      {R"({"name":"cn=P3"})", 400,
       R"({"code":80,"message":"no SharedProfileSet object found in Driver Set"})"
       "\n"},
      {R"({"name":"cn=P3,cn=EP,cn=Set,o=system","dynamicMembersPageInfo":{"searchPwd":"s3cret","bogus":1}})",
       400, ""},
      {R"({"name":"cn=P3,cn=EP,cn=Set,o=system","unknown":1})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = harness_.Call("POST", kBase + "entitlementPolicies", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // Checked once after all cases: every refusal comes before the first write, so neither a policy
  // nor a priority value is left behind.
  EXPECT_TRUE(Received("add").empty());
  EXPECT_TRUE(Received("modify").empty());
  EXPECT_NE(Log().find("Decode error:"), std::string::npos);
  // In the failing body the password stands before the unknown member. Neither its value nor its
  // field name may reach the log with the decode error.
  EXPECT_EQ(Log().find("s3cret"), std::string::npos);
  EXPECT_EQ(Log().find("searchPwd"), std::string::npos);
}

}  // namespace
}  // namespace quellis::entitlement
