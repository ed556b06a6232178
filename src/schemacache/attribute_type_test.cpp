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

struct SplitCase {
  std::string line;
  std::optional<std::vector<std::string>> words;
};

TEST(SplitShellWordsTest, QuotingEscapesAndStops) {
  using W = std::vector<std::string>;
  const std::vector<SplitCase> cases = {
      {"a  b\tc\r\nd", W{"a", "b", "c", "d"}},
      {"'a  b' \"c d\"", W{"a  b", "c d"}},
      {R"('a\b')", W{R"(a\b)"}},
      {R"("a\"b\\c")", W{R"(a"b\c)"}},
      {R"(a\ b \')", W{"a b", "'"}},
      {"'' x", W{"", "x"}},
      {"a''b\"\"c", W{"abc"}},
      {"pre'mid dle'post", W{"premid dlepost"}},
      {"`a b` c", W{"`a b`", "c"}},
      {"'`' b", W{"`", "b"}},
      {"a b;c d", W{"a", "b"}},
      {"a bc&d", W{"a", "bc"}},
      {"a|b", W{"a"}},
      {"a <b", W{"a"}},
      {"a 2>b", W{"a"}},
      {"a b2>c", W{"a", "b2"}},
      {"a '2'>b", W{"a"}},
      {"a '>' \"|\" `;`", W{"a", ">", "|", "`;`"}},
      {"x;'", W{"x"}},  // stops before the unclosed quote is seen
      {"'x;", std::nullopt},
      {"", W{}},
      {"   ", W{}},
      {"'open", std::nullopt},
      {"\"open", std::nullopt},
      {"`open", std::nullopt},
      {"end\\", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitShellWords(c.line), c.words) << c.line;
  }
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
  EXPECT_EQ(ParseAttributeTypes(std::string_view(buffer).substr(0, 2), "").Oid, "a\xC2");
}

struct ParseCase {
  std::string description;
  std::string json;  // with the link prefix "" for readability
};

TEST(ParseAttributeTypesTest, DescriptionsToJson) {
  const std::vector<ParseCase> cases = {
      {"( 2.5.4.3 NAME ( 'cn' 'commonName' ) SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{32768} )",
       R"({"name":["/schema%2Fattributes%2Fcn","/schema%2Fattributes%2FcommonName"],"oid":"2.5.4.3",)"
       R"("syntax":"/schema%2Fsyntaxes%2F1361411466115121115","upperlimit":32768})"},
      {"( 2.5.4.3 NAME 'cn' SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
       R"({"name":["/schema%2Fattributes%2Fcn"],"oid":"2.5.4.3","syntax":"/schema%2Fsyntaxes%2F1361411466115121115"})"},
      // Doubled blanks inside DESC collapse; parentheses inside it read as quotes.
      {"( 1.2.3 NAME 'x' DESC 'a  b   c' )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"a b c"})"},
      {"( 1.2.3 NAME 'x' DESC 'a (b)' )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"a b"})"},
      // SUP and OBSOLETE leave no trace.
      {"( 1.2.3 NAME 'x' SUP name OBSOLETE )", R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3"})"},
      // A DESC holding "X-" is also an extension keyword, with the word after it as value.
      {"( 1.2.3 NAME 'x' DESC 'see X-FOO' SINGLE-VALUE )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"see X-FOO","flags":["SINGLE-VALUE"],)"
       R"("extensions":{"see X-FOO":"SINGLE-VALUE"}})"},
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
      // Unicode white space anywhere, and bytes that are not UTF-8 in a value.
      {"(\xC2\xA0"
       "1.2.3\xE3\x80\x80NAME\t'x'\xE2\x80\x83"
       "DESC '\xFF\xC2\xA0\xC2\xA0z' )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"\ufffd z"})"},
      // A bound that is not a number, a syntax with two bounds.
      {"( 1.2.3 SYNTAX 1.2{x} )", R"({"oid":"1.2.3","syntax":"/schema%2Fsyntaxes%2F12"})"},
      {"( 1.2.3 SYNTAX 1.2{3}{4} )", R"({"oid":"1.2.3","syntax":"/schema%2Fsyntaxes%2F12"})"},
      // The words stop at an unquoted ";"; "2>" drops the word it ends.
      {"( 1.2.3 NAME 'x' DESC a;b SINGLE-VALUE )",
       R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3","desc":"a"})"},
      {"( 1.2.3 NAME 'x' 2>y SINGLE-VALUE )", R"({"name":["/schema%2Fattributes%2Fx"],"oid":"1.2.3"})"},
      // A keyword standing last takes no value; no words at all give an empty record.
      {"( 1.2.3 NAME", R"({"oid":"1.2.3"})"},
      {"( 1.2.3 DESC 'd' SYNTAX", R"({"oid":"1.2.3","desc":"d"})"},
      {"( 1.2.3 X-FOO", R"({"oid":"1.2.3"})"},
      {"( 1.2.3 NAME 'unclosed )", R"({"oid":""})"},
      {"", R"({"oid":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeToJson(ParseAttributeTypes(c.description, "")), c.json) << c.description;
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
