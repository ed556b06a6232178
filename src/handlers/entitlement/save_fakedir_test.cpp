// Saving a whole policy through its route against the fake directory server: people uid=u1..u3 below
// ou=people,o=org, the policy cn=P1 in the container cn=EP,cn=Set,o=system. What the save writes is read
// from the modify requests the fake received, in the order they came.
#include <gtest/gtest.h>

#include "handlers/entitlement/entitlement_testing.hpp"

namespace quellis::entitlement {
namespace {

using testpeers::Reply;
using testpeers::Rule;

// Each save goes through this route as a whole request, so decoding, checks, writes and the answer
// are tested together; the tests then look at the modifies the fake received and at what it
// stores.
const std::string kRoute = "/TrellAPI/v1/fakedir-tree/rbe/saveEntitlementPolicy";
const std::string kP1 = "cn=P1,cn=EP,cn=Set,o=system";
const std::string kPeople = ",ou=people,o=org";
// Compared byte for byte, so the newline that ends the answer is part of the expected text.
const std::string kSaved = R"({"code":0,"message":"Entitlement Policy saved"})"
                           "\n";

// A save request: the page finds the people whose class is `found` one level below ou=people.
nlohmann::json Body(std::string description, nlohmann::json members = nullptr,
                    nlohmann::json entitlements = nullptr, std::string found = "inetOrgPerson") {
  // A page argument left out is sent as a JSON null under its key, not dropped from the body. The
  // extra braces around the group and the row make each a list of one object; with one pair fewer,
  // the JSON library would build a plain object instead of a list.
  return {{"entitlementPolicyDN", kP1},
          {"description", std::move(description)},
          {"dynamicMembersPageInfo",
           {{"searchIdentity", ""},
            {"searchBase", "ou=people,o=org"},
            {"searchScope", 1},
            {"selectionCriteria",
             {{"types", ""},
              {"groups",
               {{{"rows",
                  {{{"attribute", "objectClass"},
                    {"operation", "AS.Op.isEqual"},
                    {"value", std::move(found)},
                    {"rowOperation", "and"}}}},
                 {"groupOperation", "or"}}}}}}}},
          {"staticMembersPageInfo", std::move(members)},
          {"entitlementsPageInfo", std::move(entitlements)}};
}

// Holds the directory the cases share. Each test puts the policy with Policy, clears the recorded
// requests, posts a Body, then reads the writes with Modifies and the result with Stored. Clearing
// comes after the put and before the call, so that Modifies sees the writes of one save alone.
class SaveTest : public testing::EntitlementTest {
 protected:
  void SetUp() override {
    EntitlementTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before fake_ is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(fake_->PutEntry("o=org", {{"objectClass", {"top", "organization"}}, {"o", {"org"}}}));
    ASSERT_TRUE(fake_->PutEntry("ou=people,o=org",
                                {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"people"}}}));
    // These three carry inetOrgPerson, the class Body searches for by default, so a plain save
    // finds exactly u1, u2 and u3.
    for (const auto& u : {"u1", "u2", "u3"}) {
      ASSERT_TRUE(fake_->PutEntry(std::string("uid=") + u + kPeople,
                                  {{"objectClass", {"top", "person", "inetOrgPerson"}}}));
    }
    // A person the query does not find, to be added by hand.
    ASSERT_TRUE(fake_->PutEntry(std::string("uid=u4") + kPeople, {{"objectClass", {"top", "person"}}}));
    ASSERT_TRUE(fake_->ClearRequests());
  }

  // Puts the policy with the given attributes beside its class and cn. The list is taken by value,
  // so the insertions don't reach the caller's case. A failed ASSERT ends this helper and marks
  // the test failed, but the test body runs on.
  static void Policy(testpeers::Attributes stored) {
    stored.insert(stored.begin(), {"objectClass", {"top", "Velkor-SharedProfile", "dynamicGroupAux"}});
    stored.insert(stored.begin() + 1, {"cn", {"P1"}});
    ASSERT_TRUE(fake_->PutEntry(kP1, stored));
  }

  // Each modify of the policy as "op attribute [values]; ...", people's DNs cut to "uid=uN"; the values
  // of the dynamic page and the entitlements are left out.
  std::vector<std::string> Modifies() {
    // Indexed by the operation number of an LDAP modify change: 0 is add, 1 is delete, 2 is
    // replace. The order of the names must stay as it is.
    static const char* kOps[] = {"add", "delete", "replace"};
    std::vector<std::string> out;
    for (auto& r : Received("modify")) {
      EXPECT_EQ(r.json["dn"], kP1);
      std::string s;
      // A modify that carries no changes skips this loop and is kept as an empty string, which is
      // why "" stands in the expected lists.
      for (const auto& c : r.json["changes"]) {
        if (!s.empty()) s += "; ";
        const std::string type = c["type"];
        s += std::string(kOps[c["operation"].get<int>()]) + " " + type;
        // The ending "ember" takes in both "member" and "excludedMember" whatever the case of the
        // M, while "memberQueryURL" ends otherwise and is shown without values.
        const bool listed = type == "description" || type.ends_with("ember") || type == "equivalentToMe";
        // A delete without values removes the whole attribute and is shown bare, as "delete
        // description". A replace without values still gets its brackets, so emptying the list
        // reads "replace member []".
        if (listed && (c["operation"] != 1 || !c["values"].empty())) {
          s += " [";
          for (size_t i = 0; i < c["values"].size(); ++i) {
            std::string v = c["values"][i];
            // The suffix is matched exactly: "uid=u1,ou=people,o=org" becomes "uid=u1", but
            // "UID=U2, OU=People,O=Org" would stay whole and fail the comparison. This is how the
            // spelling case shows that the directory's DN was written.
            if (v.ends_with(kPeople)) v.resize(v.size() - kPeople.size());
            s += (i ? "," : "") + v;
          }
          s += "]";
        }
      }
      out.push_back(s);
    }
    return out;
  }

  // The policy's values as the fake holds them now, or null when the tree can't be read or the
  // attribute isn't there. The size of a null is 0, so a size check fails on a missing attribute
  // too.
  nlohmann::json Stored(const std::string& attribute) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    return tree ? (*tree)[kP1].value(attribute, nlohmann::json()) : nlohmann::json();
  }
};

// The dynamic page's three attributes go out in one modify. They are adds because no case stores
// them beforehand.
const std::string kDynamic = "add dgIdentity; add memberQueryURL; add Velkor-SPFilterXML";

// Compares the complete sequence of modifies, so a write that is added, lost or moved fails the
// case. With u1, u2 and u3 found, excluding u2 and including u4 gives u1, u3, u4: exclusions are
// taken out first and inclusions go at the end. In the spelling case u1 is included as well, but
// it was already found, so "member" names it once while "equivalentToMe" lists it.
TEST_F(SaveTest, WritesInOrder) {
  struct Case {
    std::string name;
    testpeers::Attributes stored;
    nlohmann::json body;
    // In order: the description if it changes, the dynamic page, the static lists, "member", the
    // entitlements. That makes five entries with a description change and four without; a static
    // or entitlements write with nothing to change still counts, as "".
    std::vector<std::string> modifies;
  } cases[] = {
      {"a stored description removed",
       {{"description", {"old"}}},
       Body(""),
       {"delete description", kDynamic, "", "add member [uid=u1,uid=u2,uid=u3]", ""}},
      {"no description, none stored: no description change",
       {},
       Body(""),
       {kDynamic, "", "add member [uid=u1,uid=u2,uid=u3]", ""}},
      {"a description written over",
       {{"description", {"x"}}},
       Body("new"),
       {"replace description [new]", kDynamic, "", "add member [uid=u1,uid=u2,uid=u3]", ""}},
      {"excluded and included members",
       {},
       Body("", {{"staticExcludedMembers", {"uid=u2" + kPeople}},
                 {"staticIncludedMembers", {"uid=u4" + kPeople}}}),
       {kDynamic, "add excludedMember [uid=u2]; add equivalentToMe [uid=u4]",
        "add member [uid=u1,uid=u3,uid=u4]", ""}},
      // The directory would refuse a DN repeated in another spelling, after the earlier parts were written:
      // each is written as the DN the directory returns for it, once.
      {"spellings of one DN are one value",
       {},
       Body("", {{"staticExcludedMembers", {"uid=u2" + kPeople, "UID=U2, OU=People,O=Org"}},
                 {"staticIncludedMembers", {"uid=u4" + kPeople, "UID=u4" + kPeople, "Uid=U1" + kPeople}}}),
       {kDynamic, "add excludedMember [uid=u2]; add equivalentToMe [uid=u4,uid=u1]",
        "add member [uid=u1,uid=u3,uid=u4]", ""}},
      {"nothing found and nothing included: no member left, static lists removed",
       {{"member", {"uid=u1" + kPeople}},
        {"excludedMember", {"uid=u2" + kPeople}},
        {"equivalentToMe", {"uid=u4" + kPeople}}},
       Body("", {{"staticExcludedMembers", nullptr}, {"staticIncludedMembers", nlohmann::json::array()}},
            nullptr, "nobody"),
       {kDynamic, "delete excludedMember; delete equivalentToMe", "replace member []", ""}},
      {"no applied entitlements: both stored attributes removed in one modify",
       {{"Velkor-SPDisplayEntitlements", {"<Drivers/>"}}, {"Velkor-EntitlementRef", {kP1 + "#0#<ref/>"}}},
       Body("", nullptr, {{"appliedEntitlements", nlohmann::json::array()}}),
       {kDynamic, "", "add member [uid=u1,uid=u2,uid=u3]",
        "delete Velkor-SPDisplayEntitlements; delete Velkor-EntitlementRef"}},
  };
  for (const auto& c : cases) {
    // The put has to replace the entry left by the case before: each case expects "add
    // memberQueryURL" again, which would be a replace if the earlier value were still stored.
    Policy(c.stored);
    ASSERT_TRUE(fake_->ClearRequests());
    auto got = harness_.Call("POST", kRoute, c.body.dump());
    EXPECT_EQ(got.status, 200) << c.name << ": " << got.body << Log();
    EXPECT_EQ(got.body, kSaved) << c.name;
    EXPECT_EQ(Modifies(), c.modifies) << c.name;
  }
}

TEST_F(SaveTest, AFailedSaverAnswersAndEarlierWritesStay) {
  // The description has to be written for the count below to hold: without that modify, the fourth
  // one would already be the entitlements write and would pass.
  Policy({{"description", {"old"}}});
  // The description, dynamic page, static page and member writes pass; the entitlements write is refused.
  ASSERT_TRUE(fake_->Script(Rule().Op("modify").Dn(kP1).Times(4).Then(Reply::Default())));
  // Takes the fifth modify, once the rule above has used up its four. Result 53 is
  // unwillingToPerform; the route passes on the code and text and answers with status 403.
  ASSERT_TRUE(fake_->Script(Rule().Op("modify").Dn(kP1).Then(Reply::Result(53, "", "unwilling"))));
  auto got = harness_.Call("POST", kRoute, Body("new").dump());
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, R"({"code":53,"message":"unwilling"})"
                      "\n");
  // The refused modify was received too, so it counts.
  EXPECT_EQ(Modifies().size(), 5u);
  // Nothing is rolled back: the new description and the three members stay although the request as
  // a whole failed.
  EXPECT_EQ(Stored("description"), nlohmann::json({"new"}));
  EXPECT_EQ(Stored("member").size(), 3u);
}

// Each body spoils one part of a request that would otherwise replace the description. A check
// made too late would therefore show up as a received modify or as a changed description.
TEST_F(SaveTest, RefusedBeforeAnyWrite) {
  auto notPolicy = Body("new");
  notPolicy["entitlementPolicyDN"] = "cn=Drv,cn=Set,o=system";
  auto otherIdentity = Body("new");
  otherIdentity["dynamicMembersPageInfo"]["searchIdentity"] = "uid=u3" + kPeople;
  auto badCriteria = Body("new");
  // Placed in a filter as it is, this name would close its own term and open another one, so it
  // must be refused as an attribute name.
  badCriteria["dynamicMembersPageInfo"]["selectionCriteria"]["groups"][0]["rows"][0]["attribute"] =
      "cn)(uid=*";
  // A class name that names no class and no rows: the member search would have no filter.
  auto noFilter = Body("new");
  noFilter["dynamicMembersPageInfo"]["selectionCriteria"] = {{"types", "NoSuchClass"}, {"groups", nullptr}};
  // The known key beside "x" is valid, so the unknown one alone causes the refusal.
  auto unknownKey = Body("new", {{"staticIncludedMembers", nlohmann::json::array()}, {"x", 1}});
  // The directory would refuse it after the description and the dynamic page were written.
  auto noEntry = Body("new", {{"staticIncludedMembers", {"uid=u1" + kPeople}},
                              {"staticExcludedMembers", {"uid=u9" + kPeople}}});
  struct Case {
    std::string name;
    nlohmann::json body;
    int status;
    // The exact answer body. It is empty for the unknown key. For uid=u9 it is the directory's own
    // result, 32 (noSuchObject), with the nearest entry that exists, ou=people,o=org, as
    // matchedDN; u1 in the included list was found, so the error comes from the excluded list.
    std::string answer;
  } cases[] = {
      {"not a policy", notPolicy, 400,
       R"({"code":80,"message":"invalid dn: object is not an entitlement policy"})"
       "\n"},
      {"a search identity the caller may not use", otherIdentity, 400,
       R"({"code":80,"message":"search identity not allowed"})"
       "\n"},
      {"criteria that make no filter", badCriteria, 400,
       R"({"code":80,"message":"invalid attribute in selection criteria"})"
       "\n"},
      {"criteria of no filter", noFilter, 400,
       R"({"code":201,"message":"ldap: filter does not start with an '('"})"
       "\n"},
      {"an unknown key in the static members page", unknownKey, 400, ""},
      {"a static member the directory does not find", noEntry, 400,
       R"({"code":32,"message":"no such entry","matchedDN":"ou=people,o=org"})"
       "\n"},
  };
  for (const auto& c : cases) {
    Policy({{"description", {"old"}}});
    ASSERT_TRUE(fake_->ClearRequests());
    auto got = harness_.Call("POST", kRoute, c.body.dump());
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.answer) << c.name;
    EXPECT_TRUE(Received("modify").empty()) << c.name;
    EXPECT_EQ(Stored("description"), nlohmann::json({"old"})) << c.name;
  }
  // The unknown key is answered without a body, so its reason is looked for in the log.
  EXPECT_NE(Log().find("Decode error:"), std::string::npos);
}

// The entitlements a save stores, and what the entitlements page reads back from them: a Group of cn=Drv
// and an Account of cn=Active Directory, both saved with no value of their own.
TEST_F(SaveTest, SavedEntitlementsReadBackByThePage) {
  DriverEntitlementsTree();
  ASSERT_TRUE(Engine(
      {{"action", "state"}, {"driver", testing::kDrv}, {"server", testing::kTypedServer}, {"states", {2}}}));
  const std::string group = "cn=Group," + testing::kDrv, account = "cn=Account," + testing::kDrvAD;
  // The gaps here are deliberate inputs: Group has an empty value and Account has none, the second
  // choice has no name, and Account has no choices at all. The checks below show what each gap
  // becomes.
  const nlohmann::json applied =
      nlohmann::json::array({{{"driverDN", testing::kDrv},
                              {"description", "AD"},
                              {"entitlementsList",
                               {{{"entitlementDN", group},
                                 {"name", "Group Membership"},
                                 {"value", ""},
                                 {"type", "UserAgentQuery"},
                                 {"multi", "true"},
                                 {"packedValues", "PP"},
                                 {"description", "Groups"},
                                 {"conflictResolution", "union"},
                                 {"groupEntitlements",
                                  {{{"name", "V1"}, {"value", "v1"}, {"description", "first"}},
                                   {{"value", "v2"}},
                                   {{"name", "V3"}, {"value", "v3"}}}}}}}},
                             {{"driverDN", testing::kDrvAD},
                              {"entitlementsList",
                               {{{"entitlementDN", account},
                                 {"name", "Account"},
                                 {"type", "InputValues"},
                                 {"multi", "true"},
                                 {"packedValues", "PP"}}}}}});
  Policy({});
  ASSERT_TRUE(fake_->ClearRequests());
  auto saved = harness_.Call("POST", kRoute, Body("", nullptr, {{"appliedEntitlements", applied}}).dump());
  ASSERT_EQ(saved.status, 200) << saved.body << Log();
  // The entitlements are the last write of a save. Policy stored neither attribute, so both are
  // adds, and they share one modify.
  EXPECT_EQ(Modifies().back(), "add Velkor-SPDisplayEntitlements; add Velkor-EntitlementRef");
  const std::string document = Stored("Velkor-SPDisplayEntitlements")[0];
  EXPECT_TRUE(document.starts_with(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Drivers>\n\t<Driver>\n\t\t<name>Drv</name>\n"
      "\t\t<value>Drv.Set.system</value>\n"))
      << document;
  // An entitlement without a value gets its own cn followed by its driver's cn: Group of Drv gives
  // "GroupDrv". An empty value and an absent one are treated alike, as Account shows.
  EXPECT_NE(document.find("<value>GroupDrv</value>"), std::string::npos) << document;
  EXPECT_NE(document.find("<value>AccountActive Directory</value>"), std::string::npos) << document;
  nlohmann::json references = nlohmann::json::array();
  // One reference for each chosen value, in the order of the request. Account has no choices and
  // so adds none.
  for (const auto& v : {"v1", "v2", "v3"}) {
    references.push_back(group + "#0#<ref>\n\t<param>" + v + "</param>\n</ref>");
  }
  EXPECT_EQ(Stored("Velkor-EntitlementRef"), references);

  auto page =
      harness_.Call("POST", "/TrellAPI/v1/fakedir-tree/rbe/entitlementsPage",
                    nlohmann::json{{"entitlementPolicyDN", kP1}, {"driverSetDN", testing::kSet}}.dump());
  ASSERT_EQ(page.status, 200) << page.body;
  // Differs from what was sent where the save or the page fills in: the driver's dotted name, the
  // driver DN in each entitlement, "v2" as the name of the choice that had none, and empty
  // descriptions for drivers and choices. Account's missing choices come back as null, not as an
  // empty list, and its missing description and conflictResolution stay absent.
  const nlohmann::json want =
      nlohmann::json::array({{{"driverDN", testing::kDrv},
                              {"value", "Drv.Set.system"},
                              {"description", "AD"},
                              {"entitlementsList",
                               {{{"entitlementDN", group},
                                 {"name", "Group Membership"},
                                 {"value", "GroupDrv"},
                                 {"type", "UserAgentQuery"},
                                 {"multi", "true"},
                                 {"packedValues", "PP"},
                                 {"description", "Groups"},
                                 {"driverDN", testing::kDrv},
                                 {"conflictResolution", "union"},
                                 {"groupEntitlements",
                                  {{{"name", "V1"}, {"value", "v1"}, {"description", "first"}},
                                   {{"name", "v2"}, {"value", "v2"}, {"description", ""}},
                                   {{"name", "V3"}, {"value", "v3"}, {"description", ""}}}}}}}},
                             {{"driverDN", testing::kDrvAD},
                              {"value", "Active Directory.Set.system"},
                              {"description", ""},
                              {"entitlementsList",
                               {{{"entitlementDN", account},
                                 {"name", "Account"},
                                 {"value", "AccountActive Directory"},
                                 {"type", "InputValues"},
                                 {"multi", "true"},
                                 {"packedValues", "PP"},
                                 {"driverDN", testing::kDrvAD},
                                 {"groupEntitlements", nullptr}}}}}});
  // Compared as parsed JSON, so the order of keys doesn't matter, but the order of drivers,
  // entitlements and choices does.
  EXPECT_EQ(nlohmann::json::parse(page.body)["appliedEntitlements"], want) << page.body;
}

}  // namespace
}  // namespace quellis::entitlement
