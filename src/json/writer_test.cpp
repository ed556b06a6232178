/*
 * Pins, byte for byte, the text the JSON writer produces and what it charges to a request's answer
 * budget. Most tests run a table of inputs, each into a fresh string, since the append functions
 * add to whatever the string already holds. The budget tests put an AnswerBudget in force for a
 * block through ScopedAnswerBudget, write inside that block, and inspect the budget afterwards.
 * The Writer tests chain calls and compare the finished text, so a misplaced comma or colon shows
 * up as a plain difference.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/budget.hpp"

namespace quellis::json {
namespace {

// Both sides are std::string rather than char pointers so that an input can contain a NUL byte;
// `out` includes the surrounding quotes.
struct StringCase {
  std::string in;
  std::string out;
};

TEST(AppendString, EscapesHtmlControlAndInvalidUtf8) {
  // Some literals are split in two because a hex escape takes every hex digit after it: "\xFFb"
  // would be a single oversized escape, not the byte FF followed by the letter b.
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      // Each byte that does not start a valid sequence becomes one replacement character.
      {"a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"\xC3", R"("\ufffd")"},  // truncated at the end
      {"\xE2\x82"
       "A",
       R"("\ufffd\ufffdA")"},                                 // truncated in the middle
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},                   // a real U+FFFD stays as it is
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

// Under a request's budget, text is counted as it is written, escapes included: what fits is written as
// without a budget (a text longer than one counting slice keeps its UTF-8 sequences whole), and a text
// beyond it stops the writing and leaves the budget exceeded.
TEST(AppendString, CountsWhatItWritesAgainstTheRequestsBudget) {
  const std::string euros = [] {
    std::string s;
    for (int i = 0; i < 30000; ++i) s += "\xE2\x82\xAC";  // 90,000 octets: more than one slice
    return s;
  }();
  // `limit` counts octets between the quotes, after escaping: 1000 times "<" becomes 6 * 1000 =
  // 6000 octets, so 6000 fits and 5999 does not. A limit of 0 means unlimited, which is why
  // 100,000 ampersands pass.
  struct Case {
    std::string name;
    std::string in;
    uint64_t limit;
    bool fits;
  } cases[] = {
      {"plain text within", std::string(1000, 'a'), 1000, true},
      {"plain text one over", std::string(1000, 'a'), 999, false},
      {"escapes counted six times", std::string(1000, '<'), 5999, false},
      {"escapes within", std::string(1000, '<'), 6000, true},
      {"multi-slice UTF-8 within", euros, 90000, true},
      {"no limit", std::string(100000, '&'), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before any budget is in force, so it serves as the reference text.
    std::string unbounded;
    AppendString(unbounded, c.in);
    AnswerBudget budget(c.limit);
    std::string out;
    {
      // The budget applies until the closing brace; the checks below read it once it is out of
      // force.
      ScopedAnswerBudget scope(&budget);
      AppendString(out, c.in);
      Writer(out).Raw("[1]");
    }
    EXPECT_EQ(budget.Exceeded(), !c.fits);
    if (c.fits) {
      // With a limit of 1000 already used up by 1000 letters, the raw text still appears and the
      // budget stays unexceeded, so Raw itself is not charged.
      EXPECT_EQ(out, unbounded + "[1]");
    } else {
      // Nothing of an oversized text is kept, not even the 999 octets that would have fitted; the
      // quotes remain, and the later Raw call adds nothing.
      EXPECT_EQ(out, "\"\"");
      EXPECT_EQ(out.find("[1]"), std::string::npos);
    }
  }
  // Outside the scope nothing is counted.
  AnswerBudget budget(10);
  {
    // The inner null scope suspends the outer one: 100 letters pass a limit of 10, giving 102
    // octets with the quotes.
    ScopedAnswerBudget scope(&budget);
    ScopedAnswerBudget none(nullptr);
    std::string out;
    AppendString(out, std::string(100, 'x'));
    EXPECT_EQ(out.size(), 102u);
  }
  EXPECT_FALSE(budget.Exceeded());
  EXPECT_EQ(budget.Used(), 0u);
}

TEST(Writer, QuotedKeysCountAsKeysAndReservedRoomStaysWithinTheBudget) {
  // "<a>" escapes to 13 octets; its quoted form, made once and written many times, counts the same.
  const std::string quoted = [] {
    // Six octets for each escaped bracket and one for the letter make 13; the two quotes in this
    // string are not charged.
    std::string q;
    AppendString(q, "<a>");
    return q;
  }();
  // 13 is an exact fit and 12 is one short. The fit at 13 also shows that braces, the colon and
  // the number 1 take nothing from the budget.
  for (uint64_t limit : {uint64_t{13}, uint64_t{12}}) {
    SCOPED_TRACE(limit);
    AnswerBudget byKey(limit), byQuoted(limit);
    std::string keyText, quotedText;
    {
      ScopedAnswerBudget scope(&byKey);
      Writer(keyText).BeginObject().Key("<a>").Int(1).EndObject();
    }
    {
      ScopedAnswerBudget scope(&byQuoted);
      Writer(quotedText).BeginObject().QuotedKey(quoted).Int(1).EndObject();
    }
    EXPECT_EQ(byQuoted.Exceeded(), limit < 13);
    EXPECT_EQ(byQuoted.Exceeded(), byKey.Exceeded());
    EXPECT_EQ(byQuoted.Used(), byKey.Used());
    // The texts are compared only when the key fits; beyond the limit, just the accounting has to
    // agree.
    if (limit >= 13) {
      EXPECT_EQ(quotedText, keyText);
    }
  }
  // Room is taken for no more than the answer may still hold.
  AnswerBudget budget(4096);
  ScopedAnswerBudget scope(&budget);
  std::string out;
  Writer(out).Reserve(size_t{1} << 30);
  // The bound is far looser than 4096 so that the string's own growth policy cannot fail the test,
  // yet far below the 1 GiB asked for.
  EXPECT_LT(out.capacity(), size_t{1} << 20);
}

TEST(AppendDouble, ShortestRoundTripWithoutTrailingZero) {
  const std::pair<double, std::string> cases[] = {
      {3.0, "3"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    AppendDouble(out, v);
    EXPECT_EQ(out, text);
    // NaN and the infinities come out as null, which std::stod would reject with an exception.
    if (std::isfinite(v)) {
      // Negative zero compares equal to zero, so its sign is checked by the text comparison alone.
      EXPECT_EQ(std::stod(out), v) << out;
    }
  }
}

TEST(Serialize, MapsInByteOrderAtEveryDepth) {
  nlohmann::json v = nlohmann::json::parse(
      R"({"b":1,"a":{"z":true,"Z":null,"\u00e9":"x","y":[3,2.5,{"k2":1,"k1":-7}]},"B":"<"})");
  EXPECT_EQ(Serialize(v),
            R"({"B":"\u003c","a":{"Z":null,"y":[3,2.5,{"k1":-7,"k2":1}],"z":true,"é":"x"},"b":1})");
  EXPECT_EQ(Answer(nlohmann::json::array()), "[]\n");
  EXPECT_EQ(Answer(nullptr), "null\n");
  // The largest uint64_t fits neither int64_t nor a double exactly, so this fails if unsigned
  // values take either route.
  EXPECT_EQ(Answer(nlohmann::json(std::numeric_limits<uint64_t>::max())), "18446744073709551615\n");
  EXPECT_EQ(StringAnswer("log success"), "\"log success\"\n");
  EXPECT_EQ(StringAnswer("a<b"), "\"a\\u003cb\"\n");
}

TEST(Writer, DeclaredOrderWithNestingAndCommas) {
  // The existing prefix shows that the writer appends, and that its comma decisions do not depend
  // on text already in the string.
  std::string out = "prefix:";
  Writer w(out);
  w.BeginObject()
      .StringField("zeta", "z")
      .IntField("alpha", -3)
      .Key("list")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .String("s")
      .EndArray()
      .Key("rec")
      .BeginObject()
      .BoolField("ok", false)
      .NullField("none")
      .DoubleField("d", 2.0)
      .UintField("u", 7)
      .EndObject()
      .ValueField("map", {{"y", 1}, {"x", 2}})
      .RawField("raw", R"({"pre":"done"})")
      .EndObject()
      .Finish();
  EXPECT_EQ(out,
            "prefix:{\"zeta\":\"z\",\"alpha\":-3,\"list\":[1,{},[],\"s\"],"
            "\"rec\":{\"ok\":false,\"none\":null,\"d\":2,\"u\":7},"
            "\"map\":{\"x\":2,\"y\":1},\"raw\":{\"pre\":\"done\"}}\n");
}

TEST(Writer, OwnBufferAndDeepNesting) {
  Writer w;
  // Forty levels exceed the inline storage of std::string in the common standard libraries, so the
  // container stack has to grow onto the heap.
  for (int i = 0; i < 40; ++i) w.BeginArray();
  w.Int(1).Int(2);
  for (int i = 0; i < 40; ++i) w.EndArray();
  std::string text = w.Take();
  EXPECT_EQ(text, std::string(40, '[') + "1,2" + std::string(40, ']'));
  EXPECT_TRUE(nlohmann::json::accept(text));
}

}  // namespace
}  // namespace quellis::json
