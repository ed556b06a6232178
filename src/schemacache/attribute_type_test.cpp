#include "schemacache/attribute_type.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ldap/connections.hpp"
#include "schemacache/links.hpp"
#include "schemacache/shell_words.hpp"

namespace quellis::schemacache {
namespace {

constexpr std::string_view kPrefix = "/Quellis/v1/corp";
const std::string kCn = "/Quellis%2Fv1%2Fcorp%2Fschema%2Fattributes%2Fcn";
const std::string kCommonName = "/Quellis%2Fv1%2Fcorp%2Fschema%2Fattributes%2FcommonName";
const std::string kDirectoryString = "/Quellis%2Fv1%2Fcorp%2Fschema%2Fsyntaxes%2F1361411466115121115";

TEST(SchemaLinkTest, EncodesAllButTheFirstByteAsOnePathSegment) {
  EXPECT_EQ(SchemaLink(kPrefix, AttributesPath, "cn"), kCn);
  EXPECT_EQ(SchemaLink("", AttributesPath, "cn"), "/schema%2Fattributes%2Fcn");
  EXPECT_EQ(SchemaLink("", ObjectClassesPath, "a b/c;d@e$f"), "/schema%2FobjectClasses%2Fa%20b%2Fc%3Bd@e$f");
  EXPECT_EQ(GetSyntaxIdFromUrl(kDirectoryString), "1361411466115121115");
  EXPECT_EQ(GetSyntaxIdFromUrl("/Quellis%2Fv1%2Ft%2Fschema%2Fsyntaxes%2F12%33"), "123");
  EXPECT_EQ(GetSyntaxIdFromUrl("1234"), "1234");
  EXPECT_EQ(GetSyntaxIdFromUrl(""), "");
  EXPECT_EQ(GetSyntaxIdFromUrl("/a/b%zz"), "b%zz");  // does not decode: read as it stands
}

TEST(CollapseUnicodeSpaceTest, AnyUnicodeWhiteSpaceRunBecomesOneBlank) {
  EXPECT_EQ(CollapseUnicodeSpace("  a \t\n b\xC2\xA0\xC2\xA0"
                                 "c\xE3\x80\x80"
                                 "d\xE2\x80\x83\xE2\x80\xA8"
                                 "e\xC2\x85"
                                 "f\v\fg  "),
            "a b c d e f g");
  // U+200B (zero width space) is not white space; neither are bytes that start no valid sequence.
  EXPECT_EQ(CollapseUnicodeSpace("a\xE2\x80\x8B"
                                 "b \xFF\xC2 c"),
            "a\xE2\x80\x8B"
            "b \xFF\xC2 c");
}

TEST(CollapseUnicodeSpaceTest, NeverReadsPastTheEndOfItsInput) {
  // The view ends inside a sequence whose remaining bytes follow in memory: had the reader looked
  // past the end it would have found NO-BREAK SPACE / IDEOGRAPHIC SPACE there and dropped the byte.
  const std::string buffer = "a\xC2\xA0 b\xE3\x80\x80";
  EXPECT_EQ(CollapseUnicodeSpace(std::string_view(buffer).substr(0, 2)), "a\xC2");
  EXPECT_EQ(CollapseUnicodeSpace(std::string_view(buffer).substr(4, 3)), "b\xE3\x80");
}

struct ParseCase {
  std::string description;
  std::string json;  // with the link prefix "" for readability
};

TEST(ParseAttributeTypesTest, DescriptionsToJson) {
  const std::string kUnread = R"({"oid":""})";
  const std::vector<ParseCase> cases = {
      {"( 2.5.4.3 NAME ( 'cn' 'commonName' ) SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )",
       R"({"name":["/schema%2Fattributes%2Fcn","/schema%2Fattributes%2FcommonName"],"oid":"2.5.4.3",)"
       R"("syntax":"/schema%2Fsyntaxes%2F1361411466115121115","upperlimit":32768})"},
      {"( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
       R"({"name":["/schema%2Fattributes%2Fcn"],"oid":"2.5.4.3","syntax":"/schema%2Fsyntaxes%2F1361411466115121115"})"},
      // A quoted text is one value whatever it holds: blanks, parentheses, keywords.
      {"( 1.2.3 NAME 'x' DESC 'a  b   c' )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"a  b   c"})"},
      {"( 1.3.6.1.4.1.99.1 NAME 'h5evil' DESC 'x) NAME (member) SINGLE-VALUE (y' SUP name )",
       R"({"name":["/schema%2Fattributes%2Fh5evil"],"oid":"1.3.6.1.4.1.99.1",)"
       R"("desc":"x) NAME (member) SINGLE-VALUE (y"})"},
      {"( 1.2.3 NAME 'x' DESC 'see X-FOO' X-ORIGIN 'a) NAME (cn SINGLE-VALUE' )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"see X-FOO",)"
       R"("extensions":{"X-ORIGIN":"a) NAME (cn SINGLE-VALUE"}})"},
      // The two escapes; any other backslash stays; an escaped quote ends nothing.
      {R"(( 1.2.3 DESC 'it\27s \5C and \5c, \41 kept' ))",
       R"({"oid":"1.2.3","desc":"it's \\ and \\, \\41 kept"})"},
      {R"(( 1.2.3 DESC 'a\27 SINGLE-VALUE' ))", R"({"oid":"1.2.3","desc":"a' SINGLE-VALUE"})"},
      // A list of quoted texts as an extension's value.
      {"( 1.2.3 X-ORIGIN ( 'RFC 4519' $ 'x)' ) )",
       R"j({"oid":"1.2.3","extensions":{"X-ORIGIN":["RFC 4519","x)"]}})j"},
      // SUP and OBSOLETE leave no trace.
      {"( 1.2.3 NAME 'x' SUP name OBSOLETE )", R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3"})"},
      {"( 1.3.6.1.4.1.1466.101.120.16 NAME 'ldapSyntaxes' DESC 'RFC4512: LDAP syntaxes' EQUALITY "
       "objectIdentifierFirstComponentMatch ORDERING integerOrderingMatch SUBSTR caseIgnoreSubstringsMatch "
       "SYNTAX 1.3.6.1.4.1.1466.115.121.1.54 NO-USER-MODIFICATION COLLECTIVE SINGLE-VALUE USAGE "
       "directoryOperation X-ORIGIN 'RFC 4512' X-SKARN_NAME 'LDAP Syntaxes' X-ORIGIN 'later' )",
       R"({"name":["/schema%2Fattributes%2FldapSyntaxes"],"oid":"1.3.6.1.4.1.1466.101.120.16",)"
       R"("desc":"RFC4512: LDAP syntaxes","equality":"objectIdentifierFirstComponentMatch",)"
       R"("ordering":"integerOrderingMatch","substring":"caseIgnoreSubstringsMatch",)"
       R"("syntax":"/schema%2Fsyntaxes%2F1361411466115121154","usage":"directoryOperation",)"
       R"("flags":["NO-USER-MODIFICATION","COLLECTIVE","SINGLE-VALUE"],)"
       R"("extensions":{"X-ORIGIN":"later","X-SKARN_NAME":"LDAP Syntaxes"}})"},
      // Tabs and line breaks separate; bytes that are not UTF-8 in a value.
      {"(\t1.2.3\nNAME\r\n'x'  DESC '\xFF z' )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"\ufffd z"})"},
      // A bound that is not a number, a syntax with two bounds.
      {"( 1.2.3 SYNTAX 1.2{x} )", R"({"oid":"1.2.3","syntax":"/schema%2Fsyntaxes%2F12"})"},
      {"( 1.2.3 SYNTAX 1.2{3}{4} )", R"({"oid":"1.2.3","syntax":"/schema%2Fsyntaxes%2F12"})"},
      // A keyword of another server takes its value with it.
      {"( 1.2.3 NAME 'x' Y-OTHER SINGLE-VALUE )", R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3"})"},
      // Texts that do not follow the grammar read as nothing.
      {"( 1.2.3 NAME", kUnread},
      {"( 1.2.3 DESC 'd' SYNTAX )", kUnread},
      {"( 1.2.3 X-FOO )", kUnread},
      {"( 1.2.3 NAME 'unclosed )", kUnread},
      {"( 1.2.3 NAME 'x' DESC 'one (unpaired' ", kUnread},
      {"( 1.2.3 NAME ( 'a' 'b' )", kUnread},
      {"( 1.2.3 NAME ( 'a' ( 'b' ) ) )", kUnread},
      {"( 1.2.3 DESC ( 'a' 'b' ) )", kUnread},
      {"( 1.2.3 NAME 'x' ) SINGLE-VALUE", kUnread},
      {"1.2.3 NAME 'x' )", kUnread},
      {"( 'x' )", kUnread},
      {"", kUnread},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeToJson(ParseAttributeTypes(c.description, "")), c.json) << c.description;
    EXPECT_EQ(ReadAttributeType(c.description, "").has_value(), c.json != kUnread) << c.description;
  }
}

TEST(ParseAttributeTypesTest, LinksCarryTheTreePrefix) {
  const Attribute a = ParseAttributeTypes(
      "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )", kPrefix);
  EXPECT_EQ(a.Name, (std::vector<std::string>{kCn, kCommonName}));
  EXPECT_EQ(a.Syntax, kDirectoryString);
  EXPECT_EQ(a.Upperlimit, 32768);
}

// The syntax OID cache as start-up fills it for the tree corp.
void FillOids() { ldap::OidMap().Replace("corp", {{1361411466115121115, "1.3.6.1.4.1.1466.115.121.1.15"}}); }

struct WriteCase {
  Attribute attribute;
  std::string description;
};

TEST(GetFormattedAttributeTest, RecordsToDescriptions) {
  Attribute cn;
  cn.Oid = "2.5.4.3";
  cn.Name = {kCn};
  cn.Desc = "x";
  cn.Syntax = kDirectoryString;
  cn.Upperlimit = 64;
  cn.Flags = {"SINGLE-VALUE"};

  Attribute twoNames;
  twoNames.Oid = "1.2.3";
  twoNames.Name = {"/Quellis%2Fv1%2Fcorp%2Fschema%2Fattributes%2Fa", "b"};  // a link and a bare name
  twoNames.Equality = "caseIgnoreMatch";
  twoNames.Ordering = "caseIgnoreOrderingMatch";
  twoNames.Substring = "caseIgnoreSubstringsMatch";
  twoNames.Syntax = "1361411466115121115";
  twoNames.Flags = {"NO-USER-MODIFICATION", "SINGLE-VALUE"};
  twoNames.Usage = "directoryOperation";

  Attribute unknownSyntax;
  unknownSyntax.Oid = "1.2.4";
  unknownSyntax.Name = {"n"};
  unknownSyntax.Syntax = "/Quellis%2Fv1%2Fcorp%2Fschema%2Fsyntaxes%2F999";
  unknownSyntax.Upperlimit = 5;

  Attribute extensions;
  extensions.Oid = "1.2.5";
  extensions.Extensions = {
      {"X-A", 2.7}, {"X-B", "text"}, {"X-C", true}, {"X-D", nullptr}, {"X-E", nlohmann::json::array({1})},
      {"X-F", -3},  {"X-G", -2.7},   {"X-H", 1e300}};

  const std::vector<WriteCase> cases = {
      {cn, "( 2.5.4.3 NAME 'cn' DESC 'x' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} SINGLE-VALUE )"},
      {twoNames,
       "( 1.2.3 NAME ( 'a'  'b' ) EQUALITY caseIgnoreMatch ORDERING caseIgnoreOrderingMatch SUBSTR "
       "caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 NO-USER-MODIFICATION SINGLE-VALUE "
       "USAGE "
       "directoryOperation )"},
      {unknownSyntax, "( 1.2.4 NAME 'n' )"},
      {extensions, "( 1.2.5 X-A '2' X-B 'text' X-F '-3' X-G '-2' X-H '9223372036854775807' )"},
  };
  FillOids();
  for (const auto& c : cases) {
    EXPECT_EQ(getFormattedAttribute("corp", c.attribute), c.description);
  }
  // Another tree has no such syntax OID.
  EXPECT_EQ(getFormattedAttribute("other", cn), "( 2.5.4.3 NAME 'cn' DESC 'x' SINGLE-VALUE )");
}

TEST(GetFormattedAttributeTest, AnIdThatIsNoNumberNamesNoSyntax) {
  // The cache files an OID whose id does not read under key 0; no syntax id may find it.
  ldap::OidMap().Replace("corp", {{0, "x.y"}, {1361411466115121115, "1.3.6.1.4.1.1466.115.121.1.15"}});
  Attribute a;
  a.Oid = "1.2.6";
  a.Name = {"n"};
  for (const std::string syntax : {"abc", "0", "", "/Quellis%2Fv1%2Fcorp%2Fschema%2Fsyntaxes%2Fx1"}) {
    a.Syntax = syntax;
    EXPECT_EQ(getFormattedAttribute("corp", a), "( 1.2.6 NAME 'n' )") << syntax;
  }
}

TEST(GetFormattedAttributeTest, WrittenDescriptionReadsBackToTheSameRecord) {
  const Attribute parsed = ParseAttributeTypes(
      "( 2.5.4.3 NAME ( 'cn' 'commonName' ) DESC 'common name' EQUALITY caseIgnoreMatch "
      "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{64} SINGLE-VALUE USAGE userApplications X-ORIGIN 'RFC 4519' )",
      kPrefix);
  FillOids();
  const std::string written = getFormattedAttribute("corp", parsed);
  EXPECT_EQ(ParseAttributeTypes(written, kPrefix), parsed) << written;
}

}  // namespace
}  // namespace quellis::schemacache
