/*
 * Tests the path from description text to record, and for one class on to the JSON text. Most
 * cases go through Parse, which fixes the link prefix, and compare the lists with links spelled
 * out by OcLink and AtLink, so a change in link encoding shows up here too. Descriptions off the
 * grammar are also given to ReadObjectClass itself, since only its empty optional tells a failed
 * read from an empty record.
 */
#include "schemacache/object_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace quellis::schemacache {
namespace {

using L = std::vector<std::string>;

// The prefix is written out already encoded and the name is appended as it stands, so this fits
// only names that encoding leaves unchanged.
std::string OcLink(std::string_view name) {
  return "/Quellis%2Fv1%2Ft%2Fschema%2FobjectClasses%2F" + std::string(name);
}
std::string AtLink(std::string_view name) {
  return "/Quellis%2Fv1%2Ft%2Fschema%2Fattributes%2F" + std::string(name);
}

SchemaObjectClass Parse(std::string_view description) {
  return parseObjectClassToJson(description, "/Quellis/v1/t");
}

// One description with bare, quoted and parenthesised values: SUP ( a $ b ) must give two links,
// and the absent MAY must stay unset.
TEST(ParseObjectClassTest, ExampleOfTheDescriptionForm) {
  const auto oc = Parse("( 1.2.3 NAME 'x' SUP ( a $ b ) STRUCTURAL MUST cn X-SKARN_NAMING 'cn' )");
  EXPECT_EQ(oc.Oid, "1.2.3");
  // Comparing an optional with a plain list also checks that it is filled, as an unset one equals
  // no list.
  EXPECT_EQ(oc.Name, L{OcLink("x")});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(oc.Sup, (L{OcLink("a"), OcLink("b")}));
  EXPECT_EQ(oc.Kind, "STRUCTURAL");
  EXPECT_EQ(oc.Must, L{AtLink("cn")});
  EXPECT_FALSE(oc.May);
  EXPECT_EQ(oc.Extension.Naming, L{AtLink("cn")});
}

// Compares the whole text, so it pins the key order as well as null for unset lists and "" for
// unset flags. With an empty prefix the links begin at "/schema", whose first slash stays
// unencoded.
TEST(ParseObjectClassTest, ClassWithoutExtensionsHasEveryKey) {
  EXPECT_EQ(
      ObjectClassToJson(parseObjectClassToJson("( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )", "")),
      R"({"name":["/schema%2FobjectClasses%2Ftop"],"oid":"2.5.6.0","sup":null,"kind":"ABSTRACT",)"
      R"("must":["/schema%2Fattributes%2FobjectClass"],"may":null,"extensions":{"X-SKARN_NAMING":null,)"
      R"("X-SKARN_CONTAINMENT":null,"X-SKARN_NOT_CONTAINER":"","X-SKARN_NAME":null,"X-SKARN_NONREMOVABLE":"",)"
      R"("X-SKARN_ACL_TEMPLATES":null,"X-SKARN_SPARSE_OPERATIONAL":"","X-SKARN_SPARSE_REQUIRED":"",)"
      R"("X-SKARN_AMBIGUOUS_NAMING":"","X-SKARN_AMBIGUOUS_CONTAINMENT":""}})");
}

// List values may be separated by "$" or by blanks alone, as in ( 'o' 'ou' ), and display names
// stay plain text rather than links.
TEST(ParseObjectClassTest, ListsFlagsAndDisplayNames) {
  const auto oc = Parse(
      "( 9.9 NAME ( 'a' $ 'b' ) SUP ( s1 $ s2 ) AUXILIARY MUST ( m1 $ m2 ) MAY ( y1 $ y2 $ y3 ) "
      "X-SKARN_NAMING ( 'n1' $ 'n2' ) X-SKARN_CONTAINMENT ( 'o' 'ou' ) X-SKARN_NAME 'Display Name  Two' "
      "X-SKARN_NOT_CONTAINER '1' X-SKARN_NONREMOVABLE '0' X-SKARN_SPARSE_OPERATIONAL '2' "
      "X-SKARN_SPARSE_REQUIRED '1' X-SKARN_AMBIGUOUS_NAMING 1 X-SKARN_AMBIGUOUS_CONTAINMENT '1' )");
  EXPECT_EQ(oc.Name, (L{OcLink("a"), OcLink("b")}));
  EXPECT_EQ(oc.Sup, (L{OcLink("s1"), OcLink("s2")}));
  EXPECT_EQ(oc.Kind, "AUXILIARY");
  EXPECT_EQ(oc.Must, (L{AtLink("m1"), AtLink("m2")}));
  EXPECT_EQ(oc.May, (L{AtLink("y1"), AtLink("y2"), AtLink("y3")}));
  const auto& e = oc.Extension;
  EXPECT_EQ(e.Naming, (L{AtLink("n1"), AtLink("n2")}));
  EXPECT_EQ(e.Containment, (L{OcLink("o"), OcLink("ou")}));
  // Both blanks inside the quotes must survive.
  EXPECT_EQ(e.Name, L{"Display Name  Two"});
  EXPECT_EQ(e.NotContainer, "1");
  EXPECT_EQ(e.NonRemovable, "0");
  // The keyword is present with the value 2, so the flag is "0" and not "".
  EXPECT_EQ(e.SparseOperational, "0");
  EXPECT_EQ(e.SparseRequired, "1");
  EXPECT_EQ(e.AmbiguousNaming, "1");  // the value 1, quoted or not
  EXPECT_EQ(e.AmbiguousContainment, "1");
}

TEST(ParseObjectClassTest, AclTemplatesReadAsAclValues) {
  const auto oc = Parse(
      "( 1.2 NAME 'c' X-SKARN_ACL_TEMPLATES ( '1#subtree#[Public]#[Entry Rights]' "
      "'2#entry#cn=admin,o=org#cn' 'bad' ) )");
  // ASSERT ends the test here, before an unset optional would be dereferenced; the size check
  // below protects the indexing in the same way.
  ASSERT_TRUE(oc.Extension.AclTemplates);
  const auto& acls = *oc.Extension.AclTemplates;
  ASSERT_EQ(acls.size(), 3u);
  EXPECT_EQ(acls[0].Scope, "subtree");
  EXPECT_EQ(acls[0].TrusteeDN, "[Public]");
  // The third and fourth fields are the trustee and the target: "[Entry Rights]" selects
  // EntryPrivilege, while the attribute cn in the second template selects Privilege.
  ASSERT_TRUE(std::holds_alternative<utils::EntryPrivilege>(acls[0].Privileges));
  EXPECT_TRUE(std::get<utils::EntryPrivilege>(acls[0].Privileges).Browse);
  // The DN becomes a link under the tree with its parts reversed, so o=org stands before cn=admin.
  EXPECT_EQ(acls[1].TrusteeDN, "/Quellis%2Fv1%2Ft%2Fo=org%2Fcn=admin");
  ASSERT_TRUE(std::holds_alternative<utils::Privilege>(acls[1].Privileges));
  EXPECT_TRUE(std::get<utils::Privilege>(acls[1].Privileges).Read);
  EXPECT_EQ(acls[2].Scope, "");  // fewer than four fields
}

// An unset must means that the description has no MUST keyword, which differs from an empty list.
struct KindCase {
  std::string description;
  std::string kind;
  std::optional<L> must;
};

// The kind is found by its keyword and not by its position, so DESC may stand before it and a
// missing kind must not swallow the MUST that follows.
TEST(ParseObjectClassTest, KindWhereverAKindKeywordStands) {
  const std::vector<KindCase> cases = {
      // The forms the directory writes.
      {"( 1 NAME 'x' SUP top STRUCTURAL MUST cn )", "STRUCTURAL", L{AtLink("cn")}},
      {"( 1 NAME 'x' SUP ( a $ b ) AUXILIARY MUST cn )", "AUXILIARY", L{AtLink("cn")}},
      {"( 1 NAME 'x' ABSTRACT MUST cn )", "ABSTRACT", L{AtLink("cn")}},
      // RFC 4512 order with DESC before SUP, as slapd writes it.
      {"( 2.5.6.6 NAME 'person' DESC 'RFC2256: a person' SUP top STRUCTURAL MUST ( sn $ cn ) )", "STRUCTURAL",
       L{AtLink("sn"), AtLink("cn")}},
      {"( 2.5.6.0 NAME 'top' DESC 'top of the superclass chain' ABSTRACT MUST objectClass )", "ABSTRACT",
       L{AtLink("objectClass")}},
      // No kind where one is expected: the keyword standing there is not lost.
      {"( 1 NAME 'x' SUP ( a $ b ) MUST cn )", "", L{AtLink("cn")}},
      {"( 1 NAME 'x' SUP a MUST cn )", "", L{AtLink("cn")}},
      {"( 1 NAME 'x' MUST cn )", "", L{AtLink("cn")}},
      // Keywords inside a quoted value are none.
      {"( 1 NAME 'x' DESC 'AUXILIARY' )", "", std::nullopt},
      {"( 1 NAME 'x' DESC 'a) AUXILIARY MUST (cn' X-SKARN_NAME 'b) MAY (sn' )", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto oc = Parse(c.description);
    // The description is printed on failure, because all cases share these lines.
    EXPECT_EQ(oc.Kind, c.kind) << c.description;
    EXPECT_EQ(oc.Must, c.must) << c.description;
  }
}

// Covers empty text, unclosed lists and quotes, a keyword without its value, a nested list and
// text after the closing parenthesis.
TEST(ParseObjectClassTest, DescriptionsOffTheGrammarReadAsNothing) {
  for (const char* description :
       {"", "()", "( 1.2 NAME", "( 1.2 MAY ( a $ b", "( 1.2 X-SKARN_NOT_CONTAINER )",
        "( 1.2 NAME 'x' DESC 'open MUST cn )", "( 1.2 MUST ( a ( b ) ) )", "( 1.2 MUST cn ) MAY sn"}) {
    EXPECT_FALSE(ReadObjectClass(description, "")) << description;
    // The wrapper must hide the failure behind an empty record instead of passing on the parts
    // read before the error, such as the OID 1.2.
    EXPECT_EQ(Parse(description).Oid, "") << description;
  }
  // An empty list follows the grammar, so Name is filled with no links rather than left unset.
  EXPECT_EQ(Parse("( 1.2 NAME ( ) )").Name, L{});
  // A double quote is no quote in the grammar: it is part of a bare word.
  EXPECT_EQ(Parse("( 1.2 NAME 'x' DESC \"half MUST cn )").Must, L{AtLink("cn")});
}

}  // namespace
}  // namespace quellis::schemacache
