// The pieces of a policy save that need no directory: the applied-entitlements document and its
// references, the cuts of DNs they use, and the rule that computes "member".
#include "handlers/entitlement/save.hpp"

#include <gtest/gtest.h>

#include "handlers/entitlement/entitlements.hpp"
#include "schemacache/schema_cache.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {
namespace {

// The entitlement's DN lies directly below the driver's, so cutting the cn out of both gives the
// default value "GroupDrv" that the tests expect.
const std::string kDrv = "cn=Drv,cn=Set,o=system";
const std::string kGroup = "cn=Group," + kDrv;

// Builds an entitlement with value, description and interpretive variables left unset, so the
// writer has to fall back on the computed value, an empty description element and "false". The
// tests override single fields on the result.
SPEntitlement Group(std::vector<GroupEntitlement> values) {
  SPEntitlement e;
  e.entitlementDN = kGroup;
  e.name = "Group";
  e.type = "UserAgentQuery";
  e.multi = "true";
  e.packedValues = "PP";
  e.conflictResolution = "union";
  e.groupEntitlements = std::move(values);
  return e;
}

TEST(AppliedEntitlements, DocumentOfOneDriver) {
  // The ampersand and the angle brackets are there to show that text is escaped in the document.
  // The second group value has no name, which must give an empty element rather than a missing
  // one.
  DriverEntitlements d{kDrv, "", "drv & co", {Group({{"G1", "v1", ""}, {"", "v<2>", "two"}})}};
  auto account = Group({});
  account.entitlementDN = "cn=Account," + kDrv;
  // A value that is set wins over the computed one: the document shows "given", not "AccountDrv".
  account.value = "given";
  account.name = "Acc\x01ount";  // no XML character: written as U+FFFD
  // An empty object still counts as having interpretive variables, because the writer tests
  // whether the field is present and not what it holds.
  account.interpretiveVariables = nlohmann::json::object();
  // Cleared so that the element is seen to be written even when it has nothing to say.
  account.conflictResolution.clear();
  d.entitlementsList.push_back(account);
  auto built = BuildAppliedEntitlements({d});
  ASSERT_TRUE(built);
  ASSERT_TRUE(built->document);
  // The whole text is compared, so the order of the elements is pinned as well: the group values
  // stand between hasInterpretiveVariables and conflict-resolution, and no line feed follows the
  // root's end tag.
  EXPECT_EQ(*built->document,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<Drivers>\n"
            "\t<Driver>\n"
            "\t\t<name>Drv</name>\n"
            "\t\t<value>Drv.Set.system</value>\n"
            "\t\t<description>drv &amp; co</description>\n"
            "\t\t<Entitlement>\n"
            "\t\t\t<name>Group</name>\n"
            "\t\t\t<value>GroupDrv</value>\n"
            "\t\t\t<description/>\n"
            "\t\t\t<type>UserAgentQuery</type>\n"
            "\t\t\t<EntitlementMulti>true</EntitlementMulti>\n"
            "\t\t\t<EntitlementPackedValues>PP</EntitlementPackedValues>\n"
            "\t\t\t<EntitlementDN>Group.Drv.Set.system</EntitlementDN>\n"
            "\t\t\t<hasInterpretiveVariables>false</hasInterpretiveVariables>\n"
            "\t\t\t<GroupEntitlement>\n"
            "\t\t\t\t<name>G1</name>\n"
            "\t\t\t\t<value>v1</value>\n"
            "\t\t\t\t<description/>\n"
            "\t\t\t</GroupEntitlement>\n"
            "\t\t\t<GroupEntitlement>\n"
            "\t\t\t\t<name/>\n"
            "\t\t\t\t<value>v&lt;2&gt;</value>\n"
            "\t\t\t\t<description>two</description>\n"
            "\t\t\t</GroupEntitlement>\n"
            "\t\t\t<conflict-resolution>union</conflict-resolution>\n"
            "\t\t</Entitlement>\n"
            "\t\t<Entitlement>\n"
            "\t\t\t<name>Acc\xEF\xBF\xBDount</name>\n"
            "\t\t\t<value>given</value>\n"
            "\t\t\t<description/>\n"
            "\t\t\t<type>UserAgentQuery</type>\n"
            "\t\t\t<EntitlementMulti>true</EntitlementMulti>\n"
            "\t\t\t<EntitlementPackedValues>PP</EntitlementPackedValues>\n"
            "\t\t\t<EntitlementDN>Account.Drv.Set.system</EntitlementDN>\n"
            "\t\t\t<hasInterpretiveVariables>true</hasInterpretiveVariables>\n"
            "\t\t\t<conflict-resolution/>\n"
            "\t\t</Entitlement>\n"
            "\t</Driver>\n"
            "</Drivers>");
  // The stored document reads back strictly.
  EXPECT_TRUE(xmldoc::Document::Parse(*built->document));

  // Both references come from the two group values of the first entitlement. The second has none,
  // and its own value "given" gives no reference.
  ASSERT_EQ(built->references.size(), 2u);
  // A reference keeps the DN with its commas and types, while the document holds the same DN in
  // dotted form.
  EXPECT_EQ(built->references[0], nlohmann::json({{"nameSpaceType", 0},
                                                  {"volumeDN", kGroup},
                                                  {"volumePath", "<ref>\n\t<param>v1</param>\n</ref>"}}));
  EXPECT_EQ(built->references[1]["volumePath"], "<ref>\n\t<param>v&lt;2&gt;</param>\n</ref>");
}

TEST(AppliedEntitlements, ReferencesFollowEveryChosenValueInOrder) {
  // The second driver gets one entitlement without group values and this one with a single value,
  // so four references are expected from four entitlements: three, none and one.
  auto second = Group({{"", "w1", ""}});
  second.entitlementDN = "cn=Other,cn=Drv2,o=system";
  auto built =
      BuildAppliedEntitlements({{kDrv, "", "", {Group({{"", "v1", ""}, {"", "v2", ""}, {"", "v3", ""}})}},
                                {"cn=Drv2,o=system", "", "", {Group({}), second}}});
  ASSERT_TRUE(built);
  std::vector<std::string> got;
  for (const auto& r : built->references) {
    // Each reference is flattened to "DN#path", so one comparison of vectors checks the contents,
    // the count and the order together.
    got.push_back(r["volumeDN"].get<std::string>() + "#" + r["volumePath"].get<std::string>());
  }
  const auto ref = [](const std::string& dn, const std::string& v) {
    return dn + "#<ref>\n\t<param>" + v + "</param>\n</ref>";
  };
  EXPECT_EQ(got, (std::vector<std::string>{ref(kGroup, "v1"), ref(kGroup, "v2"), ref(kGroup, "v3"),
                                           ref("cn=Other,cn=Drv2,o=system", "w1")}));

  // Without drivers there is no document at all, not one with an empty root, so a save can tell
  // "nothing to store" from a document.
  auto none = BuildAppliedEntitlements({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->document);
  EXPECT_TRUE(none->references.empty());
}

TEST(AppliedEntitlements, DefaultValueAndDriverNameCuts) {
  // Two different cuts are tested. The driver's name is the value of its first RDN, whatever the
  // type; the default value joins the first cn found in the entitlement's DN to the first cn found
  // in the driver's. So "o=x,cn=Drv" gives the name "x" but still contributes "Drv" to "GroupDrv".
  // A value is cut at the first "=", which makes "a=b" out of "cn=a=b", and "cn=" contributes an
  // empty string.
  struct Case {
    std::string driverDN, entitlementDN;
    std::string name, value;  // the Driver's name, the Entitlement's default value
  } cases[] = {
      {kDrv, kGroup, "Drv", "GroupDrv"},
      {"CN=Drv,o=x", "CN=Group,CN=Drv,o=x", "Drv", "GroupDrv"},   // types in any case
      {"cn=Drv", "cn=Group", "Drv", "GroupDrv"},                  // no ","
      {"Drv", "Group", "", ""},                                   // no "="
      {"o=x,cn=Drv", "uid=acn=b,cn=Group,o=x", "x", "GroupDrv"},  // "cn=" only at the start of an RDN
      {"a,b=c", "ou=Group,o=x", "", ""},                          // the first RDN has no "="; no cn RDN
      {"cn=a=b,o=x", "cn=", "a=b", "a=b"},
  };
  for (const auto& c : cases) {
    // The value stays empty here, otherwise the computed default would not be written.
    auto e = Group({});
    e.entitlementDN = c.entitlementDN;
    auto built = BuildAppliedEntitlements({{c.driverDN, "", "", {e}}});
    ASSERT_TRUE(built) << c.driverDN;
    // Reading the document back lets each case look at two elements only, without depending on the
    // layout.
    auto doc = xmldoc::Document::Parse(*built->document);
    ASSERT_TRUE(doc) << c.driverDN;
    auto driver = doc->Root().Child("Driver");
    EXPECT_EQ(driver.Child("name").Text(), c.name) << c.driverDN;
    EXPECT_EQ(driver.Child("Entitlement").Child("value").Text(), c.value)
        << c.driverDN << " " << c.entitlementDN;
  }
}

// The tree's schema as a directory publishes it: uid, o and cn compare without letter case, labeledURI
// exactly.
StaticDNs TreeDNs() {
  auto tables = std::make_shared<schemacache::SchemaTables>();
  // Neither cn nor o states an equality rule of its own: both take caseIgnoreMatch from their
  // superior "name", which is why that definition has to be in the list.
  tables->NamingRules = *schemacache::BuildDNRules(std::vector<std::string>{
      "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch )", "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
      "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )",
      "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) EQUALITY caseIgnoreMatch )",
      "( 1.3.6.1.4.1.250.1.57 NAME 'labeledURI' EQUALITY caseExactMatch )"});
  // The same "t1" is passed to MemberList below as the name of the tree's root.
  return StaticDNs(schemacache::DNIdentity(std::move(tables)), "t1");
}

// The expected lists show the rule: each excluded occurrence takes at most one equal element out
// of the found list, then each included DN is appended unless an equal one is already there.
// Excluding u1 once from u1, u1, u2 therefore leaves u1, u2. An exclusion acts on found DNs only,
// so a DN that is both excluded and included, such as cn=pu2, ends up as a member.
TEST(MemberRule, PerOccurrenceExclusionAndSingleInclusion) {
  const std::string u1 = "uid=u1,o=org", u2 = "uid=u2,o=org", u4 = "uid=u4,o=org";
  struct Case {
    std::string name;
    // The order in each row is found, excluded, included, expected. The comparison is of vectors,
    // so survivors must keep their order and spelling, with the additions after them.
    std::vector<std::string> found, excluded, included, members;
  } cases[] = {
      {"excluded twice, included twice", {u1, u2}, {u2, u2}, {u4, u4}, {u1, u4}},
      {"the root found is written as the empty DN", {"t1", u1}, {}, {}, {"", u1}},
      {"the root excluded by its empty DN", {"t1", u1}, {""}, {}, {u1}},
      {"one found element per excluded occurrence", {u1, u1, u2}, {u1}, {}, {u1, u2}},
      {"an included DN found already is listed once", {u1, u4}, {}, {u4}, {u1, u4}},
      {"an excluded DN not found changes nothing", {u1}, {u4}, {}, {u1}},
      // The directory matches DNs, not their spelling: another case, blanks or a REST path name the same.
      {"another spelling of a found DN is that DN", {u1, u2}, {"UID=U2, O=Org"}, {"uid=U1,o=ORG"}, {u1}},
      {"an included DN in two spellings is listed once, as first given",
       {u1},
       {},
       {"UID=U4,o=org", u4, "o=org/uid=u4"},
       {u1, "UID=U4,o=org"}},
      {"a REST path excludes the DN it names", {"t1", u1}, {"o=org/uid=u1"}, {}, {""}},
      // A type by any of its names or its OID; a case-exact value stays exact.
      {"commonName= beside cn= is one member",
       {"cn=pu1,o=org"},
       {"2.5.4.3=PU2,o=org"},
       {"commonName=pu1,o=org", "cn=pu2,o=org"},
       {"cn=pu1,o=org", "cn=pu2,o=org"}},
      {"an exclusion by OID", {"cn=pu1,o=org", "cn=pu2,o=org"}, {"2.5.4.3=pu2,o=org"}, {}, {"cn=pu1,o=org"}},
      {"case-exact siblings are two members",
       {"labeledURI=A,o=org"},
       {"labeledURI=a,o=org"},
       {"labeledURI=a,o=org"},
       {"labeledURI=A,o=org", "labeledURI=a,o=org"}},
      {"text that is no DN equals only itself",
       {"cn=plus\\+sign,o=org"},
       {"cn=plu\\s\\+sign,o=org"},
       {},
       {"cn=plus\\+sign,o=org"}},
      {"nothing found, nothing included", {}, {u1}, {}, {}},
  };
  // One set of naming rules serves all the cases, since no case changes it.
  const StaticDNs ids = TreeDNs();
  for (const auto& c : cases) {
    EXPECT_EQ(MemberList(c.found, "t1", c.excluded, c.included, ids), c.members) << c.name;
  }
}

}  // namespace
}  // namespace quellis::entitlement
