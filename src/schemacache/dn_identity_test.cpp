// Which entry a DN names, through a small schema of the kind a directory publishes.
#include "schemacache/dn_identity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "ldapclient/conn.hpp"

namespace quellis::schemacache {
namespace {

const std::vector<std::string> kTypes = {
    "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )",
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'common name' SUP name )",
    "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )",
    "( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )",
    "( 1.3.6.1.4.1.250.1.57 NAME 'labeledURI' EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    "( 2.5.4.20 NAME 'telephoneNumber' EQUALITY telephoneNumberMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.50 )",
    "( 2.5.4.5 NAME 'serialNumber' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.44 )",
    "( 2.5.4.31 NAME 'member' SUP distinguishedName )",
    "( 2.5.4.49 NAME 'distinguishedName' EQUALITY distinguishedNameMatch SYNTAX "
    "1.3.6.1.4.1.1466.115.121.1.12 )",
    "( 1.2.3.4 NAME 'loopA' SUP loopB )",
    "( 1.2.3.5 NAME 'loopB' SUP loopA )",
    "( 1.2.3.6 NAME 'opaque' EQUALITY octetStringMatch )",
    "not a description",
};

TEST(DNIdentity, SpellingsOfOneEntryMeetAndDistinctEntriesStayApart) {
  const DNRules rules = *BuildDNRules(kTypes);
  const struct {
    std::string_view a, b;
    bool same;
  } cases[] = {
      // Every name of a type and its OID, in any letter case.
      {"cn=UserAdmin,cn=Race,o=org", "commonName=UserAdmin,cn=Race,o=org", true},
      {"cn=UserAdmin,o=org", "2.5.4.3=UserAdmin,organizationName=org", true},
      {"CN=useradmin,O=ORG", "2.5.4.3=UserAdmin;o=org", true},
      // Case-ignore values fold ASCII letter case; case-exact values do not. Other letters keep their
      // case: the directory keeps many pairs apart that a library's case map folds (ẞ and ß, Glagolitic).
      {"cn=UserAdmin,o=org", "cn=USERADMIN,o=org", true},
      {"labeledURI=A,ou=cs,o=org", "labeledURI=a,ou=cs,o=org", false},
      {"cn=GRO\xE1\xBA\x9E,o=org", "cn=gro\xC3\x9F,o=org", false},
      {"cn=\xE2\xB0\x80x,o=org", "cn=\xE2\xB0\xB0x,o=org", false},
      {"cn=\xC3\x84rger,o=org", "cn=\xC3\xA4rger,o=org", false},
      // A type with options is the type.
      {"cn;lang-en=A,o=org", "cn=a,o=org", true},
      {"labeledURI=A,ou=cs,o=org", "labeleduri=A , OU=CS,o=org", true},
      // Escapes, hex escapes and quotes are spellings of one value.
      {"cn=Help\\, Desk,o=org", "cn=\"Help, Desk\",o=org", true},
      {"cn=Help\\, Desk,o=org", "cn=help\\2C desk,o=org", true},
      {"cn=Help\\, Desk,o=org", "cn=Help,cn=Desk,o=org", false},
      // Blanks as the rule counts them.
      {"cn=a  b,o=org", "cn= a b ,o=org", true},
      {"labeledURI=a  b,o=org", "labeledURI=a b,o=org", true},
      {"telephoneNumber=\\+1 555-0100,o=org", "telephoneNumber=\\2B15550100,o=org", true},
      // A multi-valued RDN in any order; a DN inside a value by its own rules.
      {"cn=x+serialNumber=Y,o=org", "SERIALNUMBER=y+commonName=X,o=org", true},
      {"member=cn=A\\,o=Org,o=org", "member=CN=a\\,O=org,o=org", true},
      // What the schema does not know, or a rule without a known form, compares byte for byte.
      {"x-unknown=A,o=org", "X-UNKNOWN=A,o=org", true},
      {"x-unknown=A,o=org", "x-unknown=a,o=org", false},
      {"opaque=A,o=org", "opaque=a,o=org", false},
      {"loopA=A,o=org", "loopA=a,o=org", false},
      {"cn=#04024869,o=org", "cn=#04024869,o=org", true},
      {"", "", true},
  };
  for (const auto& c : cases) {
    auto a = EntryKey(&rules, c.a);
    auto b = EntryKey(&rules, c.b);
    ASSERT_TRUE(a && b) << c.a << " | " << c.b;
    EXPECT_EQ(*a == *b, c.same) << c.a << " | " << c.b << "\n" << *a << "\n" << *b;
  }
  // Without a schema nothing is merged that only the schema merges.
  EXPECT_NE(*EntryKey(nullptr, "cn=a,o=org"), *EntryKey(nullptr, "commonName=a,o=org"));
  EXPECT_NE(*EntryKey(nullptr, "cn=a,o=org"), *EntryKey(nullptr, "cn=A,o=org"));
}

TEST(DNIdentity, TextTheDirectoryRefusesIsNoDN) {
  const DNRules rules = *BuildDNRules(kTypes);
  for (std::string_view bad :
       {"cn=plu\\s\\+sign,o=org", "cn", "cn=a,", "=a,o=org", "cn=a\\", "cn=a\\4", "cn=#123,o=org",
        "cn=a,,o=org", "cn=\"open,o=org", "c n=a,o=org", "OID.2.5.4.3=a,o=org"}) {
    EXPECT_FALSE(EntryKey(&rules, bad)) << bad;
  }
  DNIdentity none(std::shared_ptr<const SchemaTables>{});
  EXPECT_TRUE(none.Same("cn=a\\", "cn=a\\"));
  EXPECT_FALSE(none.Same("cn=plu\\s,o=org", "cn=plus,o=org"));
}

// The equality rule that `name` ends up with ("" for none).
std::string RuleOfType(const DNRules& rules, const std::string& name) {
  auto it = rules.byName.find(name);
  return it == rules.byName.end() ? "?" : rules.types[it->second].equality;
}

TEST(DNIdentity, SupChainsResolveUpToTheCap) {
  // One type with a rule, then a chain of types below it, listed from the deepest up so that every
  // walk starts below types not yet resolved.
  constexpr size_t kChain = 20000;
  std::vector<std::string> types;
  for (size_t i = kChain; i >= 1; --i) {
    types.push_back("( 1.9." + std::to_string(i) + " NAME 't" + std::to_string(i) + "' SUP t" +
                    std::to_string(i - 1) + " )");
  }
  types.push_back("( 1.9.0 NAME 't0' EQUALITY caseIgnoreMatch )");
  // Keywords inside quoted texts name nothing: neither a rule nor another type.
  types.push_back("( 1.9.99999 NAME 'quoted' DESC 'x) EQUALITY caseExactMatch NAME (t1' SUP t0 )");
  const auto rules = BuildDNRules(types);
  ASSERT_TRUE(rules);
  EXPECT_EQ(RuleOfType(*rules, "t0"), "caseignorematch");
  EXPECT_EQ(RuleOfType(*rules, "t1"), "caseignorematch");
  EXPECT_EQ(RuleOfType(*rules, "quoted"), "caseignorematch");
  EXPECT_EQ(RuleOfType(*rules, "t" + std::to_string(kMaxSupSteps)), "caseignorematch");
  EXPECT_EQ(RuleOfType(*rules, "t" + std::to_string(kMaxSupSteps + 1)), "");
  EXPECT_EQ(RuleOfType(*rules, "t" + std::to_string(kChain)), "");
  // A chain that comes round again, entered from below, ends without a rule.
  const auto loop = BuildDNRules(std::vector<std::string>{"( 1.1 NAME 'in' SUP a )", "( 1.2 NAME 'a' SUP b )",
                                                          "( 1.3 NAME 'b' SUP a )"});
  ASSERT_TRUE(loop);
  EXPECT_EQ(RuleOfType(*loop, "in"), "");
  EXPECT_EQ(RuleOfType(*loop, "b"), "");
}

TEST(DNIdentity, BuildingTheRulesEndsAtTheCallersDeadline) {
  ldapclient::ScopedDeadline passed(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(BuildDNRules(kTypes));
}

}  // namespace
}  // namespace quellis::schemacache
