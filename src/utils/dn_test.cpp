/*
 * Runs the name conversions, the link functions and the DN reader over tables of inputs and
 * expected outputs. Most tables stream the input into the expectation, so a failure shows which
 * row broke. Several tests also chain functions, to prove that a DN with escapes comes back
 * unchanged from its path or link. The backslashes are doubled for C++, so "a\\,b" is the DN text
 * a\,b.
 */
#include "utils/dn.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logger/logger.hpp"

namespace quellis::utils {
namespace {

// One row of a conversion table, shared by the tests whose function takes a text and gives a text.
struct Case {
  std::string in;
  std::string out;
};

TEST(RestToTarnRdn, JoinsNonEmptyPiecesLeafFirst) {
  const Case cases[] = {
      {"o=org/cn=admin", "cn=admin,o=org"},
      {"/o=org/cn=admin/", "cn=admin,o=org"},
      {"//o=org///cn=admin", "cn=admin,o=org"},
      {"o=org", "o=org"},
      {"", ""},
      {"/", ""},
      {"o=org/cn=a\\,b", "cn=a\\,b,o=org"},  // escapes pass untouched
  };
  for (const auto& c : cases) EXPECT_EQ(RestToTarnRdn(c.in), c.out) << c.in;
  EXPECT_EQ(RestToTarnSkarn("/o=org/cn=admin"), "cn=admin.o=org");
}

TEST(TarnToRestRdn, ConvertsAndKeepsEscapes) {
  const Case cases[] = {
      {"cn=admin,o=org", "/o=org/cn=admin"},
      {"", ""},
      {"o=org", "/o=org"},
      {"cn=a\\,b,o=org", "/o=org/cn=a\\,b"},
      {"cn=a\\\\,o=org", "/o=org/cn=a\\\\"},    // an escaped backslash does not escape the comma
      {"cn=admin, o=org", "/ o=org/cn=admin"},  // blanks after a comma stay in the next RDN
      {"cn=admin,,o=org", "/o=org/cn=admin"},
      {"cn=a/b,o=org", "/o=org/cn=a\\2Fb"},  // "/" would split the path: hex escape
      {"cn=a\\/b,o=org", "/o=org/cn=a\\2Fb"},
      {"cn=J\xC3\xBCrgen,o=org", "/o=org/cn=J\xC3\xBCrgen"},
      // more RDNs than a DN ordinarily has
      {"a=1,a=2,a=3,a=4,a=5,a=6,a=7,a=8,a=9,a=10,a=11,a=12,a=13,a=14,a=15,a=16,a=17,a\\,=18",
       "/a\\,=18/a=17/a=16/a=15/a=14/a=13/a=12/a=11/a=10/a=9/a=8/a=7/a=6/a=5/a=4/a=3/a=2/a=1"},
  };
  // The longest row has 18 RDNs, more than the sixteen that AppendRestPath keeps in place, so it
  // also covers the move to the heap. Its last RDN holds an escaped comma, which must not count as
  // a cut there either.
  for (const auto& c : cases) EXPECT_EQ(TarnToRestRdn(c.in), c.out) << c.in;
}

// The DNs here have no slash and no empty RDN. Those would not come back letter for letter:
// "cn=a/b" returns as "cn=a\2Fb", and an empty RDN is dropped.
TEST(TarnToRestRdn, RoundTripNamesTheSameEntry) {
  for (std::string dn :
       {"cn=a\\,b,o=org", "cn=admin,ou=people,o=org", "cn=x\\+y\\\\z,o=org", "cn=\\#1,o=org"}) {
    EXPECT_EQ(RestToTarnRdn(TarnToRestRdn(dn)), dn);
  }
}

TEST(TarnToRestRdn, TerminalEscapeIsDroppedAndLogged) {
  logger::ResetForTest();
  std::string logged;
  // The callback holds `logged` by reference, so it must not be called once this test has
  // returned.
  logger::SetStderrForTest([&](std::string_view s) { logged.append(s); });
  EXPECT_EQ(TarnToRestRdn("cn=a,o=org\\"), "/o=org/cn=a");
  logger::ResetForTest();
  // Searches for the message instead of comparing the whole text, so anything the logger puts
  // around it does not matter.
  EXPECT_NE(logged.find("error scanning value: invalid terminal escape"), std::string::npos) << logged;
}

TEST(CommaToDotRdn, TakesTheRdnValues) {
  const Case cases[] = {
      {"cn=admin,o=org", "admin,org"},
      {"cn=quellis-service,ou=services,o=org", "quellis-service,services,org"},
      {"CN= Admin,O=Org ", " Admin,Org "},  // no trimming, no case change
      {"cn=a=b,o=org", "a,org"},            // up to the next "="
      {"admin,o=org", "org"},               // pieces without "=" are passed over
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CommaToDotRdn(c.in), c.out) << c.in;
}

TEST(UrlPathDecode, DecodesOrGivesBackMalformedText) {
  const Case cases[] = {
      {"o=org%2Fcn=admin", "o=org/cn=admin"},
      {"a+b%20c", "a+b c"},
      {"%e2%82%ac", "\xE2\x82\xAC"},
      {"bad%2", "bad%2"},
      {"bad%zz/x", "bad%zz/x"},
      {"%", "%"},
      {"", ""},
  };
  // A malformed sequence gives back the whole input, including parts before it: "bad%2" is too
  // short for two digits, and "bad%zz/x" has letters that are no hex digits.
  for (const auto& c : cases) EXPECT_EQ(UrlPathDecode(c.in), c.out) << c.in;
  EXPECT_EQ(GetNameFromUrl("/Quellis%2Fv1%2Ft1%2Fschema%2Fattributes%2Fcn"), "cn");
  EXPECT_EQ(GetNameFromUrl("cn"), "cn");
}

TEST(EntryLink, EncodesEverythingAfterTheFirstCharacterAsOneSegment) {
  EXPECT_EQ(EncodeLink("/Quellis/v1/t1/o=org/cn=admin"), "/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=admin");
  // The expected link also pins the base path from the settings, since LinkPrefix builds on it.
  EXPECT_EQ(EntryLink("t1", "cn=admin,o=org"), "/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=admin");
  EXPECT_EQ(EncodeLink(""), "");
  EXPECT_EQ(PathSegmentEscape("aZ09@-_.~$&+:="), "aZ09@-_.~$&+:=");
  EXPECT_EQ(PathSegmentEscape("/;,? !*'()[]\\#%\""), "%2F%3B%2C%3F%20%21%2A%27%28%29%5B%5D%5C%23%25%22");
  EXPECT_EQ(PathSegmentEscape("\xC3\xBC"), "%C3%BC");
  // The escaped comma of a DN survives the link and the decoding of the path.
  std::string link = EntryLink("t1", "cn=a\\,b,o=org");
  EXPECT_EQ(link, "/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=a%5C%2Cb");
  // Undoes the link by hand: decode, cut the prefix by its length, reverse the pieces. "%5C%2C"
  // decodes to "\,", so the comma is still escaped when the DN is put together again.
  EXPECT_EQ(RestToTarnRdn(UrlPathDecode(link).substr(LinkPrefix("t1").size())), "cn=a\\,b,o=org");
}

TEST(LinkToDN, ReadsLinksRestPathsAndDNs) {
  const std::string prefix = LinkPrefix("t1");
  const Case cases[] = {
      {"/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=a", "cn=a,o=org"},
      {"/Quellis/v1/t1/o=org/cn=a", "cn=a,o=org"},
      {"o=org/cn=a", "cn=a,o=org"},
      {"cn=a,o=org", "cn=a,o=org"},
      {"/Quellis%2Fv1%2Ft2%2Fo=org", "o=org,t2,v1,Quellis"},  // another tree's prefix is not dropped
      {"o=org/cn=100%", "cn=100%,o=org"},                     // does not decode: used as it stands
      {"", ""},
  };
  // The row for tree t2 shows what a prefix that does not match leads to: its pieces are treated
  // as RDNs and end up behind the real one.
  for (const auto& c : cases) EXPECT_EQ(LinkToDN(c.in, prefix), c.out) << c.in;
  EXPECT_EQ(LinkToDN(EntryLink("t1", "cn=a\\,b,o=org"), prefix), "cn=a\\,b,o=org");
}

TEST(SplitRDNs, CutsAtUnescapedSeparatorsAndKeepsEachRdnAsWritten) {
  using Rdns = std::vector<std::string>;
  const struct {
    std::string_view in;
    Rdns out;
  } cases[] = {
      {"cn=Help\\, Desk, cn=C2,o=org", {"cn=Help\\, Desk", "cn=C2", "o=org"}},
      {"cn=a\\2Cb;OU=X , o=org", {"cn=a\\2Cb", "OU=X", "o=org"}},
      {"cn=x+sn=y,o=org", {"cn=x+sn=y", "o=org"}},
      {"cn=a\\ ,o=org", {"cn=a\\ ", "o=org"}},     // an escaped trailing blank is the value's own
      {"cn=a\\\\ ,o=org", {"cn=a\\\\", "o=org"}},  // after an escaped backslash it is not
      {"cn=a\\\\,o=org", {"cn=a\\\\", "o=org"}},
      {"o=org", {"o=org"}},
      {"", {}},
  };
  // Wrapping the expected list in an optional lets one comparison check both that the text was
  // read and what it gave. For "" that is a list without elements, not an absent one.
  for (const auto& c : cases) EXPECT_EQ(SplitRDNs(c.in), std::optional<Rdns>(c.out)) << c.in;
  // The reader is stricter than the path conversion: "cn=a,,o=org" is refused here, while
  // TarnToRestRdn passes over the empty RDN.
  for (std::string_view bad : {"cn", "cn=a,", "cn=a,,o=org", "cn=a\\"}) EXPECT_FALSE(SplitRDNs(bad)) << bad;
}

TEST(ReadDN, ReadsTypesValuesAndRefusesWhatIsNoDN) {
  // Holds the fields of a DNAva in a form that can be compared, as DNAva declares no equality of
  // its own. The defaulted operator makes the nested vectors comparable too.
  struct Read {
    std::string type, options, value;
    bool hex;
    bool operator==(const Read&) const = default;
  };
  using Rdns = std::vector<std::vector<Read>>;
  // In the row with "a  b", the blanks after "=" are skipped, and the two before the escaped blank
  // stay because the escape follows them, so the value ends in three blanks.
  const struct {
    std::string_view in;
    Rdns out;
  } cases[] = {
      {"cn=Help\\, Desk,O=Org", {{{"cn", "", "Help, Desk", false}}, {{"O", "", "Org", false}}}},
      {"CN = \"a,b\" ; o=org", {{{"CN", "", "a,b", false}}, {{"o", "", "org", false}}}},
      {"cn;lang-en=x+2.5.4.4=#0A1b", {{{"cn", ";lang-en", "x", false}, {"2.5.4.4", "", "0a1b", true}}}},
      {"cn=  a  b  \\ ,o=org", {{{"cn", "", "a  b   ", false}}, {{"o", "", "org", false}}}},
      {"cn=plus\\2bsign", {{{"cn", "", "plus+sign", false}}}},
      {"  ", {}},
  };
  for (const auto& c : cases) {
    auto read = ReadDN(c.in);
    // Stops the test at a failure, because the loop below dereferences `read`, which holds no list
    // when reading failed.
    ASSERT_TRUE(read) << c.in << ": " << read.error();
    Rdns got;
    for (const auto& rdn : *read) {
      got.emplace_back();
      for (const auto& a : rdn.avas) got.back().push_back({a.type, a.options, a.value, a.hex});
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
  // Each text breaks one rule. "c n=a" has the type "c" with no "=" after the blank, and "cn=a\4"
  // has one hex digit where two are needed, with "4" not allowed as an escape by itself.
  for (std::string_view bad : {"cn=plu\\s", "OID.2.5.4.3=a", "=a", "c n=a", "cn=#123", "cn=\"open",
                               "cn=\"a\"b", "cn;=a", "cn=a,", "cn=a\\4"}) {
    EXPECT_FALSE(ReadDN(bad)) << bad;
  }
}

}  // namespace
}  // namespace quellis::utils
