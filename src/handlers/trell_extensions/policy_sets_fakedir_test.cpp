// The policy-reference resources against the fake directory server's tree: a driver's policy sets read
// and replaced, the drivers that use a policy, and a driver's filter schema map.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/policy_sets.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/xml_faults.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kDriver2 = "cn=Drv2,cn=Set,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";

class PolicyRoutesTest : public testing::TrellFakeTest {
 protected:
  // Writes the whole driver entry. An empty list or mapping rule leaves that attribute out instead
  // of storing an empty one. The filter map test calls this again and again for one DN and relies
  // on the new entry taking the old one's place.
  void Driver(const std::string& dn, std::vector<std::string> policies, std::string mappingRule = "") {
    testpeers::Attributes attrs{{"objectClass", {"top", "Velkor-Driver"}}};
    if (!policies.empty()) attrs.push_back({"Velkor-Policies", policies});
    if (!mappingRule.empty()) attrs.push_back({"Velkor-MappingRule", {mappingRule}});
    ASSERT_TRUE(fake_->PutEntry(dn, attrs));
  }
  void Rule(const std::string& dn, const std::string& xml, const std::string& next = "",
            const std::string& objectClass = "Velkor-Rule") {
    testpeers::Attributes attrs{{"objectClass", {"top", objectClass}}, {"XmlData", {xml}}};
    if (!next.empty()) attrs.push_back({"Velkor-NextTransformation", {next}});
    ASSERT_TRUE(fake_->PutEntry(dn, attrs));
  }
  std::vector<testpeers::ReceivedRequest> Modifies() { return Received("modify"); }
  std::vector<std::string> StoredPolicies(const std::string& dn) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    if (!tree) return {};
    return (*tree)[dn].value("Velkor-Policies", std::vector<std::string>{});
  }
};

TEST_F(PolicyRoutesTest, OneSetIsRead) {
  // Four values that look alike. Only the first two have three fields and the set 14: cn=d lacks
  // the level field, and the last belongs to set 114, so a match on the bare digits 14 would
  // wrongly take it. The level x is no number and is answered as 0.
  Driver(kDriver, {"cn=a,o=b#2#14", "cn=c,o=b#x#14", "cn=d,o=b#14", "cn=e,o=b#1#114"});
  const std::string set14 =
      R"([{"entryDN":"cn=a,o=b","level":2,"interval":14},{"entryDN":"cn=c,o=b","level":0,"interval":14}])"
      "\n";
  // Sets 0 to 16 are accepted, so 16 answers an empty list while 17 and -1 answer 400 without a
  // body. The last row asks for a driver this test does not store and still expects an empty list,
  // not an error.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {kDriverPath + "policySet/14", 200, set14},
      // The set is compared as the path writes it.
      {kDriverPath + "policySet/07", 200, "[]\n"},
      {kDriverPath + "policySet/0", 200, "[]\n"},
      {kDriverPath + "policySet/16", 200, "[]\n"},
      {kDriverPath + "policySet/17", 400, ""},
      {kDriverPath + "policySet/-1", 400, ""},
      {kDriverPath + "policySet/x", 400, ""},
      {kDriverPath + "policySet/1x", 400, ""},
      {kBase + "driver/o=system/cn=Set/cn=Drv2/policySet/14", 200, "[]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = harness_.Call("GET", c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
  }
  EXPECT_NE(Log().find("Decode error:"), std::string::npos);
}

TEST_F(PolicyRoutesTest, ReplacingOneSetDeletesItsOldValuesAndAddsTheNewInOneModify) {
  Driver(kDriver, {"cn=a,o=b#2#14", "cn=s,o=b#1#0"});
  // The second policy names interval 0 although the request replaces set 14. It is left out: the
  // expected add holds only cn=n.
  auto a = harness_.Call("POST", kDriverPath + "policySet",
                         R"({"policySetType":14,"policies":[{"entryDN":"cn=n,o=b","level":1,"interval":14},)"
                         R"({"entryDN":"cn=z,o=b","level":1,"interval":0}]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"code":0,"message":"Policy Set modified successfully"})"
                    "\n");
  auto modifies = Modifies();
  ASSERT_EQ(modifies.size(), 1u);
  EXPECT_EQ(modifies[0].json["dn"], kDriver);
  // In an LDAP modify, operation 1 deletes and 0 adds, applied in the order given. Deleting first
  // lets a value that is in both the old and the new set be added again without clashing with
  // itself, and with a single modify a refused change leaves the old set in place.
  EXPECT_EQ(modifies[0].json["changes"],
            nlohmann::json::parse(R"([{"operation":1,"type":"Velkor-Policies","values":["cn=a,o=b#2#14"]},
                                      {"operation":0,"type":"Velkor-Policies","values":["cn=n,o=b#1#14"]}])"));
  EXPECT_EQ(StoredPolicies(kDriver), (std::vector<std::string>{"cn=s,o=b#1#0", "cn=n,o=b#1#14"}));

  // Refused before anything is sent.
  ASSERT_TRUE(fake_->ClearRequests());
  for (const std::string body : {
           R"({"policySetType":14,"policies":[],"extra":1})",
           R"({"policySetType":14,"policies":[{"entryDN":"cn=n,o=b","level":1,"interval":14,"x":0}]})",
           R"({"policySetType":17,"policies":[]})",
           R"({"policySetType":-1,"policies":[]})",
           R"({"policySetType":"14","policies":[]})",
       }) {
    SCOPED_TRACE(body);
    auto refused = harness_.Call("POST", kDriverPath + "policySet", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "");
  }
  EXPECT_TRUE(Modifies().empty());
  // The replace has to read the stored values before it can delete them, so the absence of a
  // search shows that the body was judged before the first directory call.
  EXPECT_TRUE(Received("search").empty());
}

TEST_F(PolicyRoutesTest, AStoredValueInAnotherFormFailsTheReplaceWithTheDirectorysError) {
  // The old values are deleted in the form the program writes, not in the form they were stored.
  // cn=c,o=b#x#14 is read with level 0, so the delete names a value such as cn=c,o=b#0#14, which
  // the driver does not hold.
  Driver(kDriver, {"cn=c,o=b#x#14", "cn=s,o=b#1#0"});
  auto a =
      harness_.Call("POST", kDriverPath + "policySet",
                    R"({"policySetType":14,"policies":[{"entryDN":"cn=n,o=b","level":1,"interval":14}]})");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(a.body.find("\"code\":16"), std::string::npos) << a.body;
  // The add travelled in the same modify and falls with the refused delete, so cn=n is not stored
  // either.
  EXPECT_EQ(StoredPolicies(kDriver), (std::vector<std::string>{"cn=c,o=b#x#14", "cn=s,o=b#1#0"}));
}

TEST_F(PolicyRoutesTest, PolicyUsageListsEveryReferenceOfThePolicyByDrivers) {
  Driver(kDriver, {"cn=Pol,o=system#1#0", "cn=Other,o=system#1#0", "cn=Pol,o=system#2#14"});
  // By field count, #3 gives two fields and so -1, #1#x gives 0 because x is no number, and #1#0#9
  // gives four fields and -1 again. The values with CN in capitals or a blank after the comma are
  // passed over, since the policy's DN is compared as exact text.
  Driver(kDriver2, {"cn=Pol,o=system#3", "cn=Pol,o=system#1#x", "CN=Pol,o=system#1#0", "cn=Pol, o=system#1#0",
                    "cn=Pol,o=system#1#0#9"});
  // A driver set's references are not looked at.
  ASSERT_TRUE(fake_->PutEntry("cn=Set,o=system", {{"objectClass", {"top", "Velkor-DriverSet"}},
                                                  {"Velkor-Policies", {"cn=Pol,o=system#1#0"}}}));
  auto a = harness_.Call("GET", kBase + "o=system/cn=Pol/policyUsage");
  EXPECT_EQ(a.status, 200);
  // Rows are not merged: a driver appears once for each reference that names the policy, in the
  // order of its stored values.
  EXPECT_EQ(a.body, R"({"policyUsageInfo":[{"driverDN":"cn=Drv,cn=Set,o=system","policySetID":0},)"
                    R"({"driverDN":"cn=Drv,cn=Set,o=system","policySetID":14},)"
                    R"({"driverDN":"cn=Drv2,cn=Set,o=system","policySetID":-1},)"
                    R"({"driverDN":"cn=Drv2,cn=Set,o=system","policySetID":0},)"
                    R"({"driverDN":"cn=Drv2,cn=Set,o=system","policySetID":-1}]})"
                    "\n");
  auto searches = Received("search");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0].json["base"], "");
  EXPECT_EQ(searches[0].json["scope"], 2);
  EXPECT_EQ(searches[0].json["attributes"], nlohmann::json({"Velkor-Policies"}));

  auto unused = harness_.Call("GET", kBase + "o=system/cn=Unused/policyUsage");
  EXPECT_EQ(unused.status, 200);
  EXPECT_EQ(unused.body, "{\"policyUsageInfo\":[]}\n");
  auto post = harness_.Call("POST", kBase + "o=system/cn=Pol/policyUsage");
  EXPECT_EQ(post.status, 400);
  EXPECT_EQ(post.body, "");
}

TEST_F(PolicyRoutesTest, AFailedUsageSearchIsAnsweredOnce) {
  ASSERT_TRUE(
      fake_->Script(testpeers::Rule().Op("search").Then(testpeers::Reply::Result(50, "", "no access"))));
  auto a = harness_.Call("GET", kBase + "o=system/cn=Pol/policyUsage");
  EXPECT_EQ(a.status, 403);
  // The whole body is compared, so a usage list written after the error would fail the test.
  EXPECT_EQ(a.body, R"({"code":50,"message":"no access"})"
                    "\n");
  EXPECT_NE(Log().find("Error performing LDAP Search :"), std::string::npos);
}

// The XML as an answer writes it inside a string.
std::string Escaped(const std::string& xml) {
  std::string out;
  // Backslashes and control characters pass through unescaped, so this suits only XML that has
  // neither, as is true of the rules below.
  for (char ch : xml) {
    if (ch == '<')
      out += "\\u003c";
    else if (ch == '>')
      out += "\\u003e";
    else if (ch == '&')
      out += "\\u0026";
    else if (ch == '"')
      out += "\\\"";
    else
      out += ch;
  }
  return out;
}

TEST_F(PolicyRoutesTest, FilterSchemaMapIsTheFirstNameMapOfSetZeroThenOfTheChain) {
  const std::string map = "<attr-name-map><class-name>User</class-name></attr-name-map>";
  // The declaration shows that the answer carries the stored text as it is; a document parsed and
  // written out again could lose or change it.
  const std::string declared = R"(<?xml version="1.0" encoding="ISO-8859-1"?><attr-name-map/>)";
  Rule("cn=Map,o=system", map);
  Rule("cn=Plain,o=system", "<policy><rule/></policy>");
  Rule("cn=NotRule,o=system", map, "", "Velkor-Policy");
  Rule("cn=Bad,o=system", "<attr-name-map><x></attr-name-map>");
  Rule("cn=R1,o=system", "<policy/>", "cn=R2,o=system");
  Rule("cn=R2,o=system", "<other/>", "cn=R3,o=system");
  Rule("cn=R3,o=system", declared);
  // L1 and L2 point at each other, so the walk along the chain has to stop by itself or the
  // request would never be answered.
  Rule("cn=L1,o=system", "<policy/>", "cn=L2,o=system");
  Rule("cn=L2,o=system", "<policy/>", "cn=L1,o=system");
  // Set 0 is searched before the chain, so Map wins in the second row although R1 leads to R3. In
  // the third row the first set 0 reference is no Velkor-Rule, which ends the search: neither Map
  // nor the chain is tried. In the fourth row Map is in set 14 and does not count, so the walk
  // goes R1, R2, R3.
  struct Case {
    std::string name;
    std::vector<std::string> policies;
    std::string mappingRule;
    std::string dn, xml;
  } cases[] = {
      {"set 0 holds it", {"cn=Map,o=system#0#0"}, "", "cn=Map,o=system", map},
      {"set 0 before the chain",
       {"cn=Plain,o=system#0#0", "cn=Map,o=system#1#0"},
       "cn=R1,o=system",
       "cn=Map,o=system",
       map},
      {"first set-0 reference of another class",
       {"cn=NotRule,o=system#0#0", "cn=Map,o=system#1#0"},
       "cn=R1,o=system",
       "",
       ""},
      {"third rule of the chain", {"cn=Map,o=system#0#14"}, "cn=R1,o=system", "cn=R3,o=system", declared},
      {"looping chain", {}, "cn=L1,o=system", "", ""},
      {"no rule at all", {"cn=Plain,o=system#0#0"}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver(kDriver, c.policies, c.mappingRule);
    auto a = harness_.Call("GET", kDriverPath + "filterSchemaMap");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"dn":")" + c.dn + R"(","attributes":{"XmlData":")" + Escaped(c.xml) + "\"}}\n");
  }
  // A rule that does not read is an error naming it, not a rule of another kind.
  Driver(kDriver, {"cn=Bad,o=system#0#0"}, "");
  auto bad = harness_.Call("GET", kDriverPath + "filterSchemaMap");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(
      bad.body.find(R"({"code":80,"message":"The rule stored in XmlData of cn=Bad,o=system does not read: )"),
      std::string::npos)
      << bad.body;
  auto server = harness_.Call("GET", kBase + "driver/o=system/cn=srv/filterSchemaMap");
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(server.body, R"({"dn":"","attributes":{"XmlData":""}})"
                         "\n");
  EXPECT_EQ(harness_.Call("POST", kDriverPath + "filterSchemaMap").status, 400);
}

TEST(SchemaMapDocument, OnlyAWellFormedDocumentWithThatRootCounts) {
  const std::optional<bool> kFault;
  // The root's name is compared with its letter case, and a nested attr-name-map does not count.
  // Empty text is a plain false, while a second root or text after the root is a fault. An
  // encoding declared as UTF-16 does not stop the bytes from being read.
  struct Case {
    std::string xml;
    std::optional<bool> want;  // none: the text does not read
  } cases[] = {
      {"<attr-name-map/>", true},
      {"<?xml version=\"1.0\" encoding=\"UTF-16\"?><attr-name-map></attr-name-map>", true},
      {"<policy><attr-name-map/></policy>", false},
      {"<Attr-Name-Map/>", false},
      {"", false},
      {"<attr-name-map>", kFault},
      {"<attr-name-map/><attr-name-map/>", kFault},
      {"<attr-name-map/>text", kFault},
  };
  for (const auto& c : cases) {
    const auto is = containsRuleOfType(c.xml, "attr-name-map");
    EXPECT_EQ(is ? std::optional<bool>(*is) : kFault, c.want) << c.xml;
  }

  const std::string document = R"(<attr-name-map><rule>@FAULT@</rule></attr-name-map>)";
  EXPECT_EQ(containsRuleOfType(testsupport::Unspoiled(document), "attr-name-map"), true);
  for (const auto& fault : testsupport::XmlFaults()) {
    // This checks for the error state. A result that holds false still converts to true here, so a
    // fault wrongly read as a document with another root would fail the check.
    EXPECT_FALSE(containsRuleOfType(testsupport::Spoil(document, fault), "attr-name-map")) << fault.name;
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
