// The selection criteria's translations and the schema information of the criteria editor, on the
// tree caches loaded from the fake directory server's entitlement subschema.
#include <gtest/gtest.h>

#include "handlers/entitlement/criteria.hpp"
#include "handlers/entitlement/entitlement_testing.hpp"
#include "handlers/trell_extensions/tables.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::entitlement {
namespace {

using testing::EntitlementTest;
using trell_extensions::ASBooleanOperations;
using trell_extensions::ASDefaultOperations;
using trell_extensions::ASIntegerOperations;

using Groups = std::optional<std::vector<SPCriteriaGroup>>;

// Fills the row by position, so the braces rely on the order of SPCriteriaRow's fields: swapping
// two of its strings would still compile and quietly change what the tests mean. The operations
// list stays empty because neither the filter nor the XML takes anything from it.
SPCriteriaRow Row(std::string attribute, std::string operation, std::string value,
                  std::string rowOp = "and") {
  return {std::move(attribute), std::move(operation), std::move(value), std::move(rowOp), {}};
}
// Wraps the rows in a single group, which is the usual shape here. With one group the "or" default
// leaves no mark on a filter, as there is nothing to join it with.
Groups OneGroup(std::vector<SPCriteriaRow> rows, std::string op = "or") {
  return std::vector<SPCriteriaGroup>{{std::move(rows), std::move(op)}};
}

// Compares whole filter strings, so the nesting is checked along with the escapes. A single row or
// group comes out bare, without an enclosing "(&...)" or "(|...)". When there are several, the
// connector of the first one joins them all: rows marked "or" then "and" give
// "(|(cn=Jo)(!(mail=*)))", and the second connector has no effect.
TEST_F(EntitlementTest, CriteriaToFilter) {
  struct Case {
    std::string name;
    // Matters only in the cases without groups. There an empty text counts as "User", while an
    // unknown name gives an empty filter and no error.
    std::string types;
    // A missing list and an empty one both fall back to the class name, so the cases use each
    // form. A list holding one group without rows is different: it gives the empty filter.
    Groups groups;
    // The exact text expected. The NUL case passes the length 3 with its value, because a string
    // built from the bare literal would end at the NUL and lose the "b".
    std::string filter;
  } cases[] = {
      {"default criteria", "User", DefaultSelectionCriteria(session_).groups, "(objectClass=inetOrgPerson)"},
      {"first row's connector", "",
       OneGroup({Row("cn", "AS.Op.isEqual", "Jo", "or"), Row("mail", "U::AS.Op.isNotPresent", "", "and")}),
       "(|(cn=Jo)(!(mail=*)))"},
      {"first group's connector", "",
       std::vector<SPCriteriaGroup>{{{Row("cn", "AS.Op.isEqual", "a")}, "or"},
                                    {{Row("mail", "AS.Op.isEqual", "b")}, "and"}},
       "(|(cn=a)(mail=b))"},
      {"no groups, no types", "", std::nullopt, "(objectClass=inetOrgPerson)"},
      {"no groups, native class", "User", std::vector<SPCriteriaGroup>{}, "(objectClass=inetOrgPerson)"},
      {"no groups, unknown class", "Nope", std::nullopt, ""},
      {"group without rows", "", OneGroup({}), ""},
      {"presence ignores the value", "", OneGroup({Row("a", "U::AS.Op.isPresent", "x")}), "(a=*)"},
      {"negation", "", OneGroup({Row("a", "AS.Op.isNotEqual", "v")}), "(!(a=v))"},
      {"native names", "", OneGroup({Row("Object Class", "AS.Op.isEqual", "User")}),
       "(objectClass=inetOrgPerson)"},
      {"unknown class value", "", OneGroup({Row("objectClass", "AS.Op.isEqual", "Nope")}),
       "(objectClass=Nope)"},
      {"other native attribute", "", OneGroup({Row("CN", "AS.Op.isNear", "x")}), "(cn~=x)"},
      {"parentheses escaped", "", OneGroup({Row("cn", "AS.Op.isEqual", "Smith (Sales)")}),
       R"((cn=Smith \28Sales\29))"},
      {"wildcard kept in equality", "", OneGroup({Row("cn", "AS.Op.isEqual", "Jo*")}), "(cn=Jo*)"},
      {"wildcard kept in its negation", "", OneGroup({Row("cn", "AS.Op.isNotEqual", "Jo*")}), "(!(cn=Jo*))"},
      {"wildcard escaped in ordering", "", OneGroup({Row("loginCount", "AS.Op.isLessEqual", "1*")}),
       R"((loginCount<=1\2a))"},
      {"escape kept", "", OneGroup({Row("cn", "AS.Op.isEqual", R"(a\2ab)")}), R"((cn=a\2ab))"},
      {"lone backslash escaped", "", OneGroup({Row("cn", "AS.Op.isEqual", R"(a\b)")}), R"((cn=a\5cb))"},
      {"NUL escaped", "", OneGroup({Row("cn", "AS.Op.isEqual", std::string("a\0b", 3))}), R"((cn=a\00b))"},
      {"OID and option", "", OneGroup({Row("2.5.4.3;lang-en", "AS.Op.isEqual", "x")}), "(2.5.4.3;lang-en=x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = getLDAPFilterFromSelectionCriteria(session_, c.types, c.groups);
    // Stops here on an error, since reading the text of a result that holds none is undefined. The
    // remaining cases are then not run.
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(*f, c.filter);
  }
}

// Each name breaks the descriptor or OID form in its own way: the first would close the assertion
// and open a second one, "1a" starts like a number but is none, "2.05.4" has an arc with a leading
// zero, and "cn;" ends in an empty option.
TEST_F(EntitlementTest, CriteriaRefuseAttributesThatAreNoNames) {
  for (const std::string attribute : {"cn)(uid=*", "cn=x", "", "1a", "2.05.4", "cn;", "c n"}) {
    SCOPED_TRACE(attribute);
    // The bad row follows a good one joined by "or", so the test also shows that one bad name
    // refuses the whole filter instead of being dropped from it.
    auto f = getLDAPFilterFromSelectionCriteria(
        session_, "",
        OneGroup({Row("cn", "AS.Op.isEqual", "x", "or"), Row(attribute, "AS.Op.isEqual", "x")}));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().ResultCode, 80);
    EXPECT_EQ(utils::ParseErrorToJson(f.error()).Message, "invalid attribute in selection criteria");
  }
}

// Writes two groups, compares the document byte for byte, then reads the same text back. The
// presence key loses its "U::" in the XML and has it again after reading.
TEST_F(EntitlementTest, FilterXmlRoundTrip) {
  const Groups groups = std::vector<SPCriteriaGroup>{
      {{Row("mail", "U::AS.Op.isNotPresent", "", "or"), Row("loginCount", "AS.Op.isGreaterEqual", "3")},
       "and"},
      {{Row("cn", "AS.Op.isEqual", std::string("a<b&c\r\x01\0d", 9))}, "or"}};
  const std::string xml = constructSPFilterXMLFromSelectionCriteria("User", groups);
  // The carriage return is written as a character reference, because an XML reader turns a raw one
  // into a line feed. The bytes 0x01 and NUL are not allowed in XML 1.0 at all, so each becomes
  // U+FFFD, the bytes EF BF BD. The literal is broken before "d" because the hex escape would
  // otherwise take it in as another digit.
  EXPECT_EQ(
      xml,
      "<selection-criterion>\n\t<types>User</types>\n\t<group>\n\t\t<row>\n\t\t\t<attribute>mail</"
      "attribute>\n"
      "\t\t\t<operation>AS.Op.isNotPresent</operation>\n\t\t\t<value/>\n\t\t\t<row-op>or</row-op>\n\t\t</"
      "row>\n"
      "\t\t<row>\n\t\t\t<attribute>loginCount</attribute>\n\t\t\t<operation>AS.Op.isGreaterEqual</"
      "operation>\n"
      "\t\t\t<value>3</value>\n\t\t\t<row-op>and</row-op>\n\t\t</row>\n\t\t<group-op>and</group-op>\n\t</"
      "group>\n"
      "\t<group>\n\t\t<row>\n\t\t\t<attribute>cn</attribute>\n\t\t\t<operation>AS.Op.isEqual</operation>\n"
      "\t\t\t<value>a&lt;b&amp;c&#xD;\xEF\xBF\xBD\xEF\xBF\xBD"
      "d</value>\n\t\t\t<row-op>and</row-op>\n\t\t</row>\n"
      "\t\t<group-op>or</group-op>\n\t</group>\n</selection-criterion>\n");

  const auto read = parseSPFilterToCriteria(xml, session_);
  ASSERT_TRUE(read) << read.error();
  const auto& back = *read;
  EXPECT_EQ(back.types, "User");
  ASSERT_TRUE(back.groups);
  ASSERT_EQ(back.groups->size(), 2u);
  // Only the first group's content is compared. The value in the second cannot come back
  // unchanged, as two of its bytes were replaced when it was written.
  const auto& rows = (*back.groups)[0].rows;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].operation, "U::AS.Op.isNotPresent");
  EXPECT_EQ(rows[0].value, "");
  EXPECT_EQ(rows[0].rowOperation, "or");
  // The document holds no operation lists, so these were looked up again from each attribute's
  // syntax while reading.
  EXPECT_EQ(rows[0].operationsList, ASDefaultOperations());
  EXPECT_EQ(rows[1].operationsList, ASIntegerOperations());
  EXPECT_EQ((*back.groups)[0].groupOperation, "and");
}

TEST_F(EntitlementTest, FilterXmlFallbacks) {
  const auto defaults = DefaultSelectionCriteria(session_);
  ASSERT_TRUE(defaults.groups);
  EXPECT_EQ(defaults.groups->front().rows.front().operationsList, ASDefaultOperations());

  // Without any group the class name in the document is dropped too: "Group" goes in and the
  // complete default criteria for "User" come out.
  auto typesOnly =
      parseSPFilterToCriteria("<selection-criterion><types>Group</types></selection-criterion>", session_);
  ASSERT_TRUE(typesOnly) << typesOnly.error();
  EXPECT_EQ(typesOnly->types, "User");
  ASSERT_TRUE(typesOnly->groups);
  ASSERT_EQ(typesOnly->groups->size(), 1u);
  EXPECT_EQ(typesOnly->groups->front().rows.front().attribute, "Object Class");

  // Here a group exists, so "Group" is kept, and the only group, having no rows, receives the
  // default row with the value "User". The input also shows that the element is found below
  // another root and that the spaces around "and" are trimmed.
  auto noRow = parseSPFilterToCriteria(
      "<x><selection-criterion><types>Group</types><group><group-op> and "
      "</group-op></group></selection-criterion></x>",
      session_);
  ASSERT_TRUE(noRow) << noRow.error();
  EXPECT_EQ(noRow->types, "Group");
  ASSERT_TRUE(noRow->groups);
  ASSERT_EQ(noRow->groups->size(), 1u);
  EXPECT_EQ(noRow->groups->front().groupOperation, "and");
  ASSERT_EQ(noRow->groups->front().rows.size(), 1u);
  EXPECT_EQ(noRow->groups->front().rows.front().value, "User");

  // A group without rows among several stays empty.
  auto two = parseSPFilterToCriteria(
      "<selection-criterion><group><group-op>or</group-op></group><group/></selection-criterion>", session_);
  ASSERT_TRUE(two) << two.error();
  ASSERT_TRUE(two->groups);
  // The second group is an empty element without even a connector, and it still counts.
  ASSERT_EQ(two->groups->size(), 2u);
  EXPECT_TRUE(two->groups->front().rows.empty());

  // An empty text and a document without criteria read as the default criteria.
  for (const char* text : {"<other/>", ""}) {
    auto read = parseSPFilterToCriteria(text, session_);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->types, "User") << text;
    ASSERT_TRUE(read->groups) << text;
    EXPECT_EQ(read->groups->front().groupOperation, "or") << text;
  }
  // A text that does not read is its fault, never the default criteria.
  for (const char* text : {"not xml", "<selection-criterion><types>Group</types>&nbsp;</selection-criterion>",
                           "<selection-criterion><types>Group</types>"}) {
    // The three texts fail for different reasons: no markup at all, an entity that XML does not
    // predefine, and a missing end tag.
    auto read = parseSPFilterToCriteria(text, session_);
    ASSERT_FALSE(read) << text;
    EXPECT_FALSE(read.error().empty()) << text;
  }
}

TEST_F(EntitlementTest, MemberQueryUrl) {
  SPDynamicPageInfo page;
  // This is the tree's own name, so the base in the URL is left empty. The criteria are untouched
  // as well, which gives the filter of the "User" class.
  page.searchBase = "fakedir-tree";
  page.searchScope = 1;
  auto url = constructMemberQueryURL(session_, page);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "ldap:///??one?(objectClass=inetOrgPerson)?x-sparse");
  // Scope 0 is also what a page holds when none was set, and it is written as "sub".
  page.searchScope = 0;
  EXPECT_EQ(constructMemberQueryURL(session_, page).value_or(""),
            "ldap:///??sub?(objectClass=inetOrgPerson)?x-sparse");

  // Base and filter cannot end their fields early, and read back as they were.
  page.searchBase = "ou=a?b,o=org";
  page.searchScope = 2;
  // The space and the percent sign of this value must appear as %20 and %25, while the comma and
  // equals signs of the base stay as they are.
  page.selectionCriteria.groups = OneGroup({Row("cn", "AS.Op.isEqual", "Jo Smith%")});
  url = constructMemberQueryURL(session_, page);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "ldap:///ou=a%3Fb,o=org??sub?(cn=Jo%20Smith%25)?x-sparse");
  // The fields have to be split before they are decoded: with %3F decoded first, the base would
  // end at "ou=a".
  auto read = parseLdapQueryFilter(*url, session_);
  EXPECT_EQ(read.base, "ou=a?b,o=org");
  EXPECT_EQ(read.scope, "sub");

  struct Case {
    std::string url, base, scope;
  } cases[] = {
      {"ldap:///ou=sales%20east,o=org??one?(cn=Jo)?x-sparse", "ou=sales east,o=org", "one"},
      {"ldap:///??base?(cn=Jo)?x-sparse", "fakedir-tree", "base"},
      {"ldap:///ou=x?(cn=Jo)", "fakedir-tree", "sub"},
      {"", "fakedir-tree", "sub"},
      {"ldap:///ou=x???", "ou=x", "sub"},
  };
  for (const auto& c : cases) {
    auto q = parseLdapQueryFilter(c.url, session_);
    EXPECT_EQ(q.base, c.base) << c.url;
    EXPECT_EQ(q.scope, c.scope) << c.url;
  }
  EXPECT_EQ(ScopeFromWord("one"), 1);
  EXPECT_EQ(ScopeFromWord(""), 2);
  EXPECT_EQ(ScopeFromWord("children"), -1);
}

TEST_F(EntitlementTest, OperationsBySyntax) {
  auto attributes = schemacache::GlobalAttributesSchema(std::string(trell_extensions::testing::kTree));
  ASSERT_TRUE(attributes);
  // Matches the first name only, with exact case. A name that is not found is recorded as a
  // failure and an empty definition is returned, because the ASSERT macros cannot be used in a
  // function that returns a value.
  auto named = [&](std::string_view name) {
    for (const auto& a : *attributes) {
      if (!a.Name.empty() && a.Name.front() == name) return a;
    }
    ADD_FAILURE() << name;
    return schemacache::Attribute{};
  };
  struct Case {
    std::string attribute;
    std::vector<std::string> operations;
  } cases[] = {{"loginCount", ASIntegerOperations()},
               {"loginDisabled", ASBooleanOperations()},
               {"faxCode", ASDefaultOperations()},
               {"objectClass", ASDefaultOperations()}};
  for (const auto& c : cases) {
    auto ops = GetAttributeSyntaxOperations(session_, named(c.attribute));
    ASSERT_TRUE(ops) << c.attribute << ": " << ops.error().Text();
    EXPECT_EQ(*ops, c.operations) << c.attribute;
  }
  // One schema search each, naming the syntax by its OID.
  auto searches = Received("search");
  // Counted before the lookup of "orphan" below, so the number equals the four cases above.
  ASSERT_EQ(searches.size(), 4u);
  EXPECT_EQ(searches[0].json["filter"], "(ldapSyntaxes=2.16.840.1.113719.1.1.5.1.27)");

  // The syntax of this attribute has no description in the directory, which is an error here and
  // not a reason to offer the default keys.
  auto orphan = GetAttributeSyntaxOperations(session_, named("orphan"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().ResultCode, 32);
  EXPECT_EQ(utils::ParseErrorToJson(orphan.error()).Message, "no Such Object");
}

TEST_F(EntitlementTest, AttributesOfAClass) {
  auto names = [&](std::string_view cls) {
    std::vector<std::string> out;
    for (const auto& a : getInfo(cls, session_)) out.push_back(a.Name.front());
    return out;
  };
  // Sorting by bytes would put "Velkor-SPPriority" and "Zone" ahead of "cn". "Zone" and "zone"
  // both remain because duplicates are recognised by OID, not by name.
  EXPECT_EQ(names("User"),
            (std::vector<std::string>{"Apple", "cn", "description", "loginCount", "mail", "memberQueryURL",
                                      "objectClass", "orphan", "Velkor-SPPriority", "Zone", "zone"}));
  EXPECT_EQ(names("inetOrgPerson"), names("User"));
  EXPECT_TRUE(names("Nope").empty());
  // Two classes that name each other as superclass end.
  EXPECT_EQ(names("cycleA"), (std::vector<std::string>{"faxCode", "loginDisabled"}));
}

}  // namespace
}  // namespace quellis::entitlement
