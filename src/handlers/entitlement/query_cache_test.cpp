// The engine answer of an application query and the cache document made of it, without a directory.
#include "handlers/entitlement/query_cache.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/xml_faults.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {
namespace {

// Ends the error text of a refused query, so the failure cases below append it to the message they
// expect.
const std::string kEntitlement = "cn=Group,cn=Drv,cn=Set,o=system";

// The tokens of the fake tree's Group: cn for the name, the association for the description, src-dn
// for the value.
const std::map<std::string, TokenQueryResult> kTokens = {
    {"DisplayName", {"cn", "attr"}}, {"Description", {"", "association"}}, {"Value", {"", "src-dn"}}};

using Values = std::vector<ExternalQueryValue>;
using Flat = std::vector<std::vector<std::string>>;

// name, description, uniqueID of each value, for comparing and printing.
Flat F(const Values& values) {
  Flat out;
  for (const auto& v : values) out.push_back({v.name, v.description, v.uniqueID});
  return out;
}

// Runs whole answers through ReadQueryAnswer and checks which output, instance and attr each field
// is taken from, and which answers without instances count as an empty result.
TEST(QueryAnswerTest, ItemsComeFromTheFirstOutputByTheTokens) {
  struct Case {
    std::string name;
    std::string answer;
    Values want;
  };
  // In the first case g2 has four attr elements: "old" is replaced by "G2", the first value of the
  // next one; the attr without a value changes nothing, and "CN" does not match because names are
  // compared with case. g1 has no association, so its description is empty.
  const std::vector<Case> cases = {
      {"two instances; the later attr of a name wins, an attr without value does not count",
       R"(<skarn><output><instance src-dn="g1"><attr attr-name="cn"><value>G1</value></attr></instance>)"
       R"(<instance src-dn="g2"><association>a2</association><attr attr-name="cn"><value>old</value></attr>)"
       R"(<attr attr-name="cn"><value>G2</value><value>second</value></attr><attr attr-name="cn"/>)"
       R"(<attr attr-name="CN"><value>case</value></attr></instance></output></skarn>)",
       {{"G1", "", "g1"}, {"G2", "a2", "g2"}}},
      {"the first output anywhere; a later one is not read",
       R"(<skarn><a><output><instance src-dn="x"/></output></a><output><instance src-dn="y"/></output></skarn>)",
       {{"", "", "x"}}},
      {"status success only: no values", R"(<skarn><output><status level="success"/></output></skarn>)", {}},
      {"a status without level is no failure", R"(<skarn><output><status>odd</status></output></skarn>)", {}},
      {"instances win over a failed status",
       R"(<skarn><output><status level="error">x</status><instance src-dn="z"/></output></skarn>)",
       {{"", "", "z"}}},
  };
  for (const auto& c : cases) {
    auto got = ReadQueryAnswer(kTokens, c.answer, kEntitlement);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(F(*got), F(c.want)) << c.name;
  }
}

// Covers a refusal with and without a reason, an answer without output, and two texts that are not
// one well-formed document.
TEST(QueryAnswerTest, FailedQueriesAndNonXmlAnswersAreErrors) {
  struct Case {
    std::string answer;
    std::string message;  // empty: only the code is checked
  };
  // The last two cases fail in the XML parser, so their message stays empty and the parser's
  // wording is not tied down here.
  const std::vector<Case> cases = {
      {R"(<skarn><output><status level="error">down</status></output></skarn>)",
       "SharedProfiles.Error.QueryAppFailed down " + kEntitlement},
      {R"(<skarn><output><status level="fatal"/></output></skarn>)",
       "SharedProfiles.Error.QueryAppFailed.NoReason " + kEntitlement},
      {"<skarn><input/></skarn>", "invalid application query answer: no output"},
      {"<skarn><output>", ""},
      {"<skarn/><skarn/>", ""},
  };
  for (const auto& c : cases) {
    auto got = ReadQueryAnswer(kTokens, c.answer, kEntitlement);
    ASSERT_FALSE(got) << c.answer;
    // 80 is LDAP's result code "other".
    EXPECT_EQ(got.error().ResultCode, 80) << c.answer;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().Err, c.message) << c.answer;
    }
  }
}

TEST(QueryAnswerTest, TokensPickTheirFields) {
  // The second attr has no attr-name, which getParsedValue reads as an empty name; an empty token
  // value therefore finds "unnamed".
  auto doc = xmldoc::Document::Parse(
      R"(<instance src-dn="s"><association>as<x/>tail</association><attr attr-name="cn"><value>one</value></attr>)"
      R"(<attr><value>unnamed</value></attr></instance>)");
  ASSERT_TRUE(doc);
  struct Case {
    std::string value, type, want;
  };
  // Only "src-dn" and "association" are special types; an empty or unknown type falls through to
  // the attr lookup. The association text ends at its first child element, so "tail" is not part
  // of it.
  const std::vector<Case> cases = {
      {"", "src-dn", "s"},        {"ignored", "association", "as"},
      {"cn", "attr", "one"},      {"cn", "", "one"},
      {"", "", "unnamed"},        {"mail", "attr", ""},
      {"", "no-such", "unnamed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(getParsedValue(c.value, c.type, doc->Root()), c.want) << c.value << "/" << c.type;
  }
  // A missing attribute or association child gives an empty string, not a failure.
  auto bare = xmldoc::Document::Parse("<instance/>");
  ASSERT_TRUE(bare);
  EXPECT_EQ(getParsedValue("", "src-dn", bare->Root()), "");
  EXPECT_EQ(getParsedValue("", "association", bare->Root()), "");
}

// Compares the exact bytes, because the line breaks, tabs and explicit end tags are part of the
// stored form.
TEST(QueryCacheTest, WrittenWithCrLfTabsEndTagsAndTextEscapes) {
  EXPECT_EQ(WriteQueryCache({{"G1", "", "g1"}, {"G2", "", "g2"}}),
            "<items>\r\n\t<item>\r\n\t\t<item-display-name>G1</item-display-name>\r\n"
            "\t\t<item-description></item-description>\r\n\t\t<item-value>g1</item-value>\r\n\t</item>\r\n"
            "\t<item>\r\n\t\t<item-display-name>G2</item-display-name>\r\n"
            "\t\t<item-description></item-description>\r\n\t\t<item-value>g2</item-value>\r\n\t</item>\r\n"
            "</items>\r\n");
  EXPECT_EQ(WriteQueryCache({}), "<items></items>\r\n");
  // Quotes, tabs and line feeds stay as they are. The carriage return must be written as a
  // reference, since an XML parser turns a literal CR LF into a single LF and the value would come
  // back changed.
  EXPECT_EQ(WriteQueryCache({{"a&b<c>d\"e'f", "line\r\nnext\ttab", "v"}}),
            "<items>\r\n\t<item>\r\n\t\t<item-display-name>a&amp;b&lt;c&gt;d\"e'f</item-display-name>\r\n"
            "\t\t<item-description>line&#xD;\nnext\ttab</item-description>\r\n"
            "\t\t<item-value>v</item-value>\r\n\t</item>\r\n</items>\r\n");
}

// Values read back; none when the cache does not read.
std::optional<Values> Read(std::string_view cache) {
  auto values = processQueryResults(cache);
  // Drops the fault text, leaving callers to tell an unreadable cache (nullopt) from a readable
  // one without items (an empty list).
  if (!values) return std::nullopt;
  return std::move(*values);
}

// Round trip through writer and reader: escapes, a carriage return, a trailing space, non-ASCII
// text and an item whose fields are all empty must survive.
TEST(QueryCacheTest, ReadBackAsWritten) {
  const Values values = {{"a&b<c>", "line\r\nnext\ttab ", "cn=x,o=y"}, {"", "", ""}, {"é", "d", "u"}};
  const auto back = Read(WriteQueryCache(values));
  ASSERT_TRUE(back);
  EXPECT_EQ(F(*back), F(values));
  // The fallback holds one item, so a failed read gives size 1 and cannot pass for an empty cache.
  EXPECT_EQ(Read(WriteQueryCache({})).value_or(Values{{"x", "", ""}}).size(), 0u);
}

// A cache that reads gives its items; one that breaks off or turns malformed gives no items at all.
TEST(QueryCacheTest, ReadingTakesWholeCachesOnly) {
  const std::string one = "<item><item-display-name>A</item-display-name><item-value>a</item-value></item>";
  struct Case {
    std::string name;
    std::string cache;
    std::optional<Values> want;  // none: the cache does not read
  };
  // An empty Values means the cache was read and offers nothing, as with a root other than items;
  // nullopt means it was not well formed.
  const std::vector<Case> cases = {
      {"empty", "", Values{}},
      {"another root", "<values>" + one + "</values>", Values{}},
      {"missing children read as empty", "<items><item><item-description>d</item-description></item></items>",
       Values{{"", "d", ""}}},
      {"children other than item are passed over", "<items><x/>" + one + "text</items>",
       Values{{"A", "", "a"}}},
      {"cut inside the second item", "<items>" + one + "<item><item-display-name>B</item-display-name>",
       std::nullopt},
      {"cut after the second item", "<items>" + one + "<item><item-value>b</item-value></item><broken",
       std::nullopt},
      {"a fault before any item", "<items attr=>" + one + "</items>", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = Read(c.cache);
    // Fatal on purpose: past this line a successful read implies that want holds a value, so it
    // can be dereferenced below.
    ASSERT_EQ(read.has_value(), c.want.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(F(*read), F(*c.want)) << c.name;
    }
  }
}

// The cache is read strictly and whole: wherever a fault stands, it is the answer, never the items
// before it.
TEST(QueryCacheTest, ACacheThatDoesNotReadWholeIsAFault) {
  // The fault goes into the second item, after a complete first one, so a reader that kept what it
  // had parsed would return "a" and be caught.
  const std::string document =
      "<items><item><item-value>a</item-value></item><item><item-value>b@FAULT@</item-value></item></items>";
  const Values both = {{"", "", "a"}, {"", "", "b"}};
  // Control run: the document reads whole without a fault, so the failures in the loop come from
  // the inserted faults.
  const auto whole = processQueryResults(testsupport::Unspoiled(document));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(F(*whole), F(both));
  for (const auto& fault : testsupport::XmlFaults()) {
    const auto read = processQueryResults(testsupport::Spoil(document, fault));
    ASSERT_FALSE(read) << fault.name;
    // Checks only the part processQueryResults adds itself; the parser's message before it differs
    // by fault.
    EXPECT_NE(read.error().find(" at offset "), std::string::npos) << fault.name;
  }
  // An empty cache is no fault: processQueryResults returns an empty list before the parser is
  // reached.
  const auto empty = processQueryResults("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace quellis::entitlement
