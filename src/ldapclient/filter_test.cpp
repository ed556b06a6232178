/*
 * Checks the filter compiler and the value escaper against fixed tables. A filter text goes
 * through CompileFilter, and either the packet it yields is encoded and compared as hex, or the
 * error is compared by result code and exact text. The two table suites turn each row into a test
 * of its own, so one bad row does not hide the others. The single tests cover nesting depth, the
 * descriptions set on packet elements, and the way from EscapeFilter back through CompileFilter.
 */
#include "ldapclient/filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellis::ldapclient {
namespace {

// The loop variable is unsigned so that octets from 0x80 up do not turn negative and index before
// the digit table: 0xC3 takes digits[12] and digits[3] and prints "C3". The space goes before each
// octet but the first, so the text has none at its end, and the expected strings must have none
// either.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

// One row of the success table. The hex is compared as text, so it has to be upper case with
// single spaces, exactly as Hex writes it.
struct Compiled {
  const char* filter;
  const char* hex;  // the encoded Filter element
};

class CompileFilterOk : public testing::TestWithParam<Compiled> {};

TEST_P(CompileFilterOk, EncodesAsExpected) {
  const Compiled& c = GetParam();
  FilterResult r = CompileFilter(c.filter);
  // Stops the test before the packet of a failed result is looked at. The message reads r.Err,
  // which is fine because it is evaluated only when the assertion fails.
  ASSERT_TRUE(r.ok()) << c.filter << ": " << r.Err->Err;
  EXPECT_EQ(Hex(r.Packet.Encode()), c.hex) << c.filter;
}

// To read a row, take "(cn=ab*)": A4 0A opens a substrings filter of 10 octets, 04 02 63 6E is the
// attribute "cn", 30 04 opens the list of pieces, and 80 02 61 62 is the initial piece "ab". A
// piece between stars is tagged 81 and a final one 82. A new row needs its length octets worked
// out the same way, from the inside out.
INSTANTIATE_TEST_SUITE_P(
    Table, CompileFilterOk,
    testing::Values(
        // present
        Compiled{"(objectClass=*)", "87 0B 6F 62 6A 65 63 74 43 6C 61 73 73"},
        Compiled{"(&(objectClass=*)(ACL=*))", "A0 12 87 0B 6F 62 6A 65 63 74 43 6C 61 73 73 87 03 41 43 4C"},
        Compiled{"(|(a=b)(c=d))", "A1 10 A3 06 04 01 61 04 01 62 A3 06 04 01 63 04 01 64"},
        Compiled{"(objectClass=User)", "A3 13 04 0B 6F 62 6A 65 63 74 43 6C 61 73 73 04 04 55 73 65 72"},
        // substrings: initial only, any only, no parts, all three kinds
        Compiled{"(cn=ab*)", "A4 0A 04 02 63 6E 30 04 80 02 61 62"},
        Compiled{"(cn=*ab*)", "A4 0A 04 02 63 6E 30 04 81 02 61 62"},
        Compiled{"(cn=*ab)", "A4 0A 04 02 63 6E 30 04 82 02 61 62"},
        Compiled{"(cn=**)", "A4 06 04 02 63 6E 30 00"},
        Compiled{"(cn=a*b*c)", "A4 0F 04 02 63 6E 30 09 80 01 61 81 01 62 82 01 63"},
        // an escaped star is a value octet, not a wildcard
        Compiled{"(cn=\\2a)", "A3 07 04 02 63 6E 04 01 2A"},
        Compiled{"(cn=a\\2Ab*)", "A4 0B 04 02 63 6E 30 05 80 03 61 2A 62"},
        Compiled{"(cn=\\28x\\29)", "A3 09 04 02 63 6E 04 03 28 78 29"},
        // ordering and approximate values are never split at "*"
        Compiled{"(age>=5)", "A5 08 04 03 61 67 65 04 01 35"},
        Compiled{"(age<=5)", "A6 08 04 03 61 67 65 04 01 35"},
        Compiled{"(cn~=x)", "A8 07 04 02 63 6E 04 01 78"},
        Compiled{"(cn>=a*)", "A5 08 04 02 63 6E 04 02 61 2A"},
        // extensible match: rule, type, value, dnAttributes
        Compiled{"(:dn:2.4.6:=v)", "A9 0D 81 05 32 2E 34 2E 36 83 01 76 84 01 01"},
        Compiled{"(cn:=v)", "A9 07 82 02 63 6E 83 01 76"},
        Compiled{"(cn:dn:=v)", "A9 0A 82 02 63 6E 83 01 76 84 01 01"},
        Compiled{"(cn:1.2:=v)", "A9 0C 81 03 31 2E 32 82 02 63 6E 83 01 76"},
        // NOT with and without its own parentheses, redundant parentheses
        Compiled{"(!(cn=a))", "A2 09 A3 07 04 02 63 6E 04 01 61"},
        Compiled{"(!cn=a)", "A2 09 A3 07 04 02 63 6E 04 01 61"},
        Compiled{"((cn=a))", "A3 07 04 02 63 6E 04 01 61"},
        // values keep "=", "(" and non-ASCII characters as written
        Compiled{"(cn=a=(b)", "A3 0A 04 02 63 6E 04 04 61 3D 28 62"},
        Compiled{"(cn=\xC3\xA9)", "A3 08 04 02 63 6E 04 02 C3 A9"}));

// One row of the failure table. The message is compared whole, so a change of wording or of a
// reported position shows up here.
struct Failing {
  std::string filter;
  const char* message;
};

class CompileFilterError : public testing::TestWithParam<Failing> {};

TEST_P(CompileFilterError, Reports201WithText) {
  const Failing& c = GetParam();
  FilterResult r = CompileFilter(c.filter);
  ASSERT_FALSE(r.ok()) << c.filter;
  EXPECT_EQ(r.Err->ResultCode, ErrorFilterCompile) << c.filter;
  EXPECT_TRUE(r.Err->IsLDAPError());
  EXPECT_EQ(r.Err->Err, c.message) << c.filter;
}

// Positions count octets from zero: in "(cn=\xFF)" the bad octet has index 4, and a lone "("
// reports 1, the index just past its end. An escape cut short by the closing parenthesis is told
// apart from one whose two characters are not hex digits. U+FFFD is refused although its three
// octets are well-formed UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Table, CompileFilterError,
    testing::Values(Failing{"", "ldap: filter does not start with an '('"},
                    Failing{"cn=a", "ldap: filter does not start with an '('"},
                    Failing{"()", "ldap: error parsing filter"},
                    Failing{"(cn)", "ldap: error parsing filter"},
                    Failing{"(cn=a))", "ldap: finished compiling filter with extra at end: )"},
                    Failing{"(cn=a)(x=y)", "ldap: finished compiling filter with extra at end: (x=y)"},
                    Failing{"(cn=a", "ldap: unexpected end of filter"},
                    Failing{"(&(cn=a)", "ldap: unexpected end of filter"},
                    Failing{"((cn=a)", "ldap: unexpected end of filter"},
                    Failing{"(cn=a\\2)", "ldap: missing characters for escape in filter"},
                    Failing{"(cn=a\\)", "ldap: missing characters for escape in filter"},
                    Failing{"(cn=\\zz)", "ldap: invalid characters for escape in filter"},
                    Failing{"(cn=x*\\g1)", "ldap: invalid characters for escape in filter"},
                    Failing{"(", "ldap: error reading rune at position 1"},
                    Failing{"(!", "ldap: error reading rune at position 2"},
                    Failing{"(cn=\xFF)", "ldap: error reading rune at position 4"},
                    Failing{"(cn=\xC0\xAF)", "ldap: error reading rune at position 4"},       // overlong "/"
                    Failing{"(cn=\xEF\xBF\xBD)", "ldap: error reading rune at position 4"},   // U+FFFD
                    Failing{"(\xED\xA0\x80=a)", "ldap: error reading rune at position 1"}));  // surrogate

// Recursion without a depth limit would crash the whole test process here rather than fail one
// assertion. The refusal carries a general text with no position.
TEST(CompileFilter, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
  std::string deep = "(";
  // Each "!" adds one level, using the form of NOT without its own parentheses, which is why a
  // single closing parenthesis is enough for all 200,000.
  for (int i = 0; i < 200000; ++i) deep += "!";
  deep += "cn=a)";
  FilterResult r = CompileFilter(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->ResultCode, ErrorFilterCompile);
  EXPECT_EQ(r.Err->Err, "ldap: error compiling filter");

  // A modest depth still compiles.
  std::string nested = "(";
  // Each round opens an And and the parenthesis of its only child. With the first "(" that makes
  // 101 open parentheses, closed by the one after "cn=a" and the 100 added below.
  for (int i = 0; i < 100; ++i) nested += "&(";
  nested += "cn=a)";
  for (int i = 0; i < 100; ++i) nested += ")";
  EXPECT_TRUE(CompileFilter(nested).ok());
}

// The child indexes follow the encoding: a substrings filter holds the attribute at 0 and the list
// of pieces at 1, so the initial piece is children[1].children[0].
TEST(CompileFilter, LabelsElementsForDumps) {
  FilterResult r = CompileFilter("(&(cn=a*)(x=y))");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.Packet.description, "And");
  EXPECT_EQ(r.Packet.children[0].description, "Substrings");
  EXPECT_EQ(r.Packet.children[0].children[1].children[0].description, "Substrings Initial");
  EXPECT_EQ(r.Packet.children[1].children[0].description, "Attribute");
  EXPECT_EQ(r.Packet.children[1].children[1].description, "Condition");
  EXPECT_EQ(FilterMap().at(FilterExtensibleMatch), "Extensible Match");
  EXPECT_EQ(FilterSubstringsMap().at(FilterSubstringsFinal), "Substrings Final");
  EXPECT_EQ(MatchingRuleAssertionMap().at(MatchingRuleAssertionDNAttributes),
            "Matching Rule Assertion DN Attributes");
  // The exact size makes an entry added to or dropped from the map fail here.
  EXPECT_EQ(MatchingRuleAssertionMap().size(), 4u);
}

// EscapeFilter writes its hex digits in lower case, "\5c" for a backslash; the compiler takes
// either case, as the rows with "\2a" and "\2Ab" show.
TEST(EscapeFilter, EscapesTheFilterSyntaxOfAnAssertionValue) {
  const struct {
    std::string value, escaped;
  } cases[] = {
      {"cn", "cn"},
      {"a*", "a\\2a"},
      {"(x)", "\\28x\\29"},
      {"back\\slash", "back\\5cslash"},
      {std::string("n\0ul", 4), "n\\00ul"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeFilter(c.value), c.escaped) << c.value;
    // The escaped value compiles as one equality match on the whole value, never as a pattern.
    const auto compiled = CompileFilter("(cn=" + EscapeFilter(c.value) + ")");
    // For the empty value only the escaped form is checked; nothing is asserted about the filter
    // built from it.
    if (c.value.empty()) continue;
    ASSERT_TRUE(compiled.ok()) << c.value;
    // The tag is what tells the two readings apart: "a*" left unescaped would compile to a
    // substrings filter instead.
    EXPECT_EQ(compiled.Packet.tag, FilterEqualityMatch) << c.value;
  }
}

}  // namespace
}  // namespace quellis::ldapclient
