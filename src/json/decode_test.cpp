#include "json/decode.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quellis::json {
namespace {

nlohmann::json MustParse(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nlohmann::json());
}

TEST(Parse, LastDuplicateKeyWins) {
  auto v = MustParse(R"({"message":"first","loglevel":"info","message":"last"})");
  std::string msg;
  ASSERT_TRUE(ReadString(v, "message", msg));
  EXPECT_EQ(msg, "last");
}

TEST(Parse, RefusesBrokenBodiesNamingOnlyTheByte) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "json: syntax error at byte 1"},
      {"{", "json: syntax error at byte 2"},
      {"{'a':1}", "json: syntax error at byte 2"},
      {"[1,]", "json: syntax error at byte 4"},
      // A control character inside a password value: the library's own message would quote the
      // password read so far.
      {"{\"dn\":\"cn=a\",\"password\":\"hunter\x01two\"}", "json: syntax error at byte 32"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().message, c.error) << c.text;
  }
}

TEST(Parse, ReadsOnlyTheFirstValue) {
  struct Case {
    std::string_view text;
    nlohmann::json value;
  };
  const Case cases[] = {
      {R"({"a":1} x)", {{"a", 1}}},
      {R"({"a":1}{"a":2})", {{"a", 1}}},
      {R"( [1,2] ,])", {1, 2}},
      {"7 8", 7},
      {R"("s" {)", "s"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message;
    EXPECT_EQ(*v, c.value) << c.text;
  }
}

TEST(Parse, RefusesNestingPastTheLimit) {
  const auto nested = [](size_t depth, char open, std::string_view inner, char close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open == '{' ? std::string(R"({"k":)") : std::string(1, open);
    s += inner;
    s.append(depth, close);
    return s;
  };
  auto deepest = Parse(nested(kMaxNestingDepth, '[', "1", ']'));
  ASSERT_TRUE(deepest.has_value()) << deepest.error().message;
  ASSERT_TRUE(Parse(nested(kMaxNestingDepth, '{', "1", '}')).has_value());

  auto arrays = Parse(nested(kMaxNestingDepth + 1, '[', "1", ']'));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_EQ(arrays.error().message, "json: nesting deeper than 512 at byte 513");
  // Brackets inside a string do not count; the object opens one level, so the 512th bracket
  // after `{"[{":` (6 bytes) goes past the limit.
  auto mixed = Parse(R"({"[{":)" + nested(kMaxNestingDepth, '[', "1", ']') + "}");
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message, "json: nesting deeper than 512 at byte 518");
  // Megabytes of brackets never close: refused all the same, not a syntax error at the end.
  auto huge = Parse(std::string(6 << 20, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "json: nesting deeper than 512 at byte 513");
}

TEST(Parse, RefusesBodiesWhoseTreeWouldBeManyTimesTheirSize) {
  const auto list = [](std::string_view item, size_t bytes) {
    std::string s = "[";
    while (s.size() < bytes) s.append(item).push_back(',');
    s.back() = ']';
    return s;
  };
  // Empty arrays: 3 bytes of body, 48 bytes of tree each.
  const std::string empties = list("[]", 2 << 20);
  auto refused = Parse(empties);
  ASSERT_FALSE(refused.has_value());
  const std::string prefix = "json: value tree over 8 times the body size at byte ";
  ASSERT_EQ(refused.error().message.rfind(prefix, 0), 0u) << refused.error().message;
  const size_t at = std::stoul(refused.error().message.substr(prefix.size()));
  EXPECT_GT(at, 1u << 20);
  EXPECT_LT(at, empties.size());
  // The same shape below the fixed allowance, and a large body of ordinary values, are read.
  EXPECT_TRUE(Parse(list("[]", 256 << 10)).has_value());
  auto names =
      Parse(list(R"({"dn":"cn=user0000001,ou=people,o=org","mail":"user0000001@example.com"})", 4 << 20));
  ASSERT_TRUE(names.has_value()) << names.error().message;
  EXPECT_EQ((*names)[0]["dn"], "cn=user0000001,ou=people,o=org");
}

// Where an object is expected, a body whose first value starts as anything else is refused at its
// first byte: a broken or deeply nested array gets the same answer as a whole one, so nothing after
// that byte was read. Text that starts no value at all stays a syntax error.
TEST(Parse, AnExpectedObjectRefusesOtherValuesAtTheirFirstByte) {
  struct Case {
    std::string text;
    std::string_view error;  // empty: parsed
  };
  const Case cases[] = {
      {"[1,2]", kObjectExpected},
      {"[1,", kObjectExpected},
      {"[" + std::string(kMaxNestingDepth + 8, '[') + "x", kObjectExpected},
      {" \r\n\t\"text\"", kObjectExpected},
      {"-1", kObjectExpected},
      {"7", kObjectExpected},
      {"true", kObjectExpected},
      {"fals", kObjectExpected},
      {"\xEF\xBB\xBF[1]", kObjectExpected},
      {"", "json: syntax error at byte 1"},
      {"  x", "json: syntax error at byte 3"},
      {"nul", "json: syntax error at byte 4"},
      {"{\"a\":[1]}", ""},
      {" null", ""},
      {"\xEF\xBB\xBF{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 16));
    auto v = Parse(c.text, Expect::ObjectOrNull);
    if (c.error.empty()) {
      EXPECT_TRUE(v.has_value()) << v.error().message;
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message, c.error);
    }
    Prefix prefix = ParsePrefix(c.text, Expect::ObjectOrNull);
    EXPECT_EQ(prefix.fault.has_value(), !c.error.empty());
    if (c.error == kObjectExpected) {
      EXPECT_TRUE(prefix.value.is_null());
      EXPECT_EQ(prefix.fault->message, c.error);
    }
  }
  // Without the expectation every value is read as before.
  EXPECT_EQ(MustParse("[1,2]"), nlohmann::json({1, 2}));
}

// A search-like record: a string, a list of strings, a whole number, a nested record, a list of
// records, a member kept as it is and a number.
Shape SearchShape(bool strict = false) {
  auto sort = std::make_shared<Shape>();
  sort->members = {{"order", Shape::Kind::String, nullptr, "bad order"}};
  sort->strict = strict;
  sort->unknownFault = "unknown";
  Shape s;
  s.members = {{"filter", Shape::Kind::String, nullptr, "bad filter"},
               {"attributes", Shape::Kind::StringList, nullptr, "bad attributes"},
               {"page_size", Shape::Kind::WholeNumber, nullptr, "bad page_size"},
               {"Sort", Shape::Kind::Record, sort, "bad Sort"},
               {"items", Shape::Kind::RecordList, sort, "bad items"},
               {"pageSize", Shape::Kind::Any, nullptr, ""},
               {"size", Shape::Kind::Number, nullptr, "bad size"}};
  s.strict = strict;
  s.unknownFault = "unknown";
  return s;
}

// `text` read by `shape` is refused with `error`, or (`error` empty) parsed to `built`.
void ExpectShaped(const std::string& text, const Shape& shape, const std::string& error,
                  const std::string& built) {
  auto v = Parse(text, Expect::AnyValue, Buffers::Plain, &shape);
  if (error.empty()) {
    ASSERT_TRUE(v.has_value()) << v.error().message;
    EXPECT_EQ(v->dump(), built);
  } else {
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message, error);
  }
}

TEST(Parse, AShapeRefusesAValueOfTheWrongKindAtItsFirstByteAndBuildsOnlyItsFields) {
  struct Case {
    std::string text;
    bool strict;
    std::string error;  // empty: parsed to `built`
    std::string built;
  };
  const std::vector<Case> cases = {
      {R"j({"filter":"(cn=x)","attributes":["cn",null],"page_size":2,"Sort":{"order":"a"},"pageSize":[1,{}]})j",
       false, "",
       R"j({"Sort":{"order":"a"},"attributes":["cn",null],"filter":"(cn=x)","pageSize":[1,{}],"page_size":2})j"},
      // Members that no field names are not built, however large or deep.
      {R"({"junk":[[],[[]],{"a":[1]}],"FILTER":"f","Sort":{"more":[1,2],"order":"o"},"items":[null,{"x":1}]})",
       false, "", R"({"FILTER":"f","Sort":{"order":"o"},"items":[null,{}]})"},
      {R"({"filter":null,"attributes":null})", false, "", R"({"attributes":null,"filter":null})"},
      // The body breaks after the refused value's first byte: it was never read that far.
      {R"({"filter":"f","attributes":[0,0,)", false, "bad attributes", ""},
      {R"({"Attributes":["a",["b"]],)", false, "bad attributes", ""},
      {R"({"attributes":"cn",)", false, "bad attributes", ""},
      {R"({"page_size":2.0,)", false, "bad page_size", ""},
      {R"({"page_size":"2",)", false, "bad page_size", ""},
      {R"({"filter":{"x":1},)", false, "bad filter", ""},
      {R"({"Sort":[],)", false, "bad Sort", ""},
      {R"({"Sort":{"order":1},)", false, "bad order", ""},
      {R"({"items":{},)", false, "bad items", ""},
      {R"({"items":[{},"x"],)", false, std::string(kObjectExpected), ""},
      {R"({"size":2.5,"filter":"f"})", false, "", R"({"filter":"f","size":2.5})"},
      {R"({"SIZE":-3e2,"size":12})", false, "", R"({"SIZE":-300.0,"size":12})"},
      {R"({"size":null})", false, "", R"({"size":null})"},
      {R"({"size":[0,0,)", false, "bad size", ""},
      {R"({"size":"1",)", false, "bad size", ""},
      {R"({"Size":{"n":1},)", false, "bad size", ""},
      {R"({"size":false,)", false, "bad size", ""},
      {R"({"size":1,"size":[)", false, "bad size", ""},
      {R"({"filter":"f","other":1,)", true, "unknown", ""},
      {R"({"Sort":{"other":1},)", true, "unknown", ""},
      // A first value that is no object is read as without a shape.
      {R"([0,"a"])", false, "", R"([0,"a"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectShaped(c.text, SearchShape(c.strict), c.error, c.built);
  }
}

TEST(Parse, AListShapeRefusesWhatIsNoListOfItsRecordsAtItsFirstByte) {
  Shape shape;
  shape.members = {{"op", Shape::Kind::String, nullptr, "bad op"}, {"value", Shape::Kind::Any, nullptr, ""}};
  shape.list = true;
  struct Case {
    std::string text;
    std::string error;  // empty: parsed to `built`
    std::string built;
  };
  const std::vector<Case> cases = {
      {R"([{"op":"a","value":[1,{}],"junk":[[]]},null,{"OP":"b"}])", "",
       R"([{"op":"a","value":[1,{}]},null,{"OP":"b"}])"},
      {R"([])", "", R"([])"},
      {R"(null)", "", R"(null)"},
      {R"("text")", "", R"("text")"},
      // The body breaks after the refused value's first byte: it was never read that far.
      {R"({"op":"a",)", std::string(kArrayExpected), ""},
      {R"([0,0,)", std::string(kObjectExpected), ""},
      {R"([{"op":"a"},[{},)", std::string(kObjectExpected), ""},
      {R"([{"op":"a"},"x",)", std::string(kObjectExpected), ""},
      {R"([{"Op":[1,)", "bad op", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectShaped(c.text, shape, c.error, c.built);
  }
}

TEST(Parse, AShapeCountsOnlyWhatItBuildsAgainstTheTreeLimit) {
  // Refused without a shape (an empty array costs 16 times its three bytes), read with one that
  // skips the member.
  std::string body = R"({"filter":"f","junk":[)";
  for (size_t i = 0; i < (size_t{1} << 19); ++i) body += "[],";
  body += R"([]]})";
  EXPECT_FALSE(Parse(body).has_value());
  const Shape shape = SearchShape();
  auto v = Parse(body, Expect::AnyValue, Buffers::Plain, &shape);
  ASSERT_TRUE(v.has_value()) << v.error().message;
  EXPECT_EQ(v->dump(), R"({"filter":"f"})");
}

TEST(FindKey, ExactFirstThenCaseInsensitive) {
  auto v = MustParse(R"({"Message":"upper","message":"exact","LOGLEVEL":"warn","other":1})");
  std::string msg, level;
  ASSERT_TRUE(ReadString(v, "message", msg));
  ASSERT_TRUE(ReadString(v, "logLevel", level));
  EXPECT_EQ(msg, "exact");
  EXPECT_EQ(level, "warn");
  EXPECT_EQ(FindKey(v, "absent"), nullptr);
  EXPECT_EQ(FindKey(nlohmann::json::array(), "message"), nullptr);
}

TEST(ReadFields, AbsentAndNullLeaveTheTarget) {
  auto v = MustParse(R"({"s":null,"n":null})");
  std::string s = "keep";
  int64_t n = 42;
  EXPECT_TRUE(ReadString(v, "s", s));
  EXPECT_TRUE(ReadInt(v, "n", n));
  EXPECT_TRUE(ReadString(v, "missing", s));
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(n, 42);
}

TEST(ReadInt, RefusesFloatsStringsAndOutOfRange) {
  struct Case {
    const char* body;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {R"({"n":5})", true, 5},
      {R"({"n":-9223372036854775808})", true, INT64_MIN},
      {R"({"n":9223372036854775807})", true, INT64_MAX},
      {R"({"n":9223372036854775808})", false, 0},
      {R"({"n":1.0})", false, 0},
      {R"({"n":1.5})", false, 0},
      {R"({"n":1e3})", false, 0},
      {R"({"n":"5"})", false, 0},
      {R"({"n":true})", false, 0},
      {R"({"n":[5]})", false, 0},
  };
  for (const auto& c : cases) {
    int64_t n = 0;
    auto r = ReadInt(MustParse(c.body), "n", n);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(n, c.value) << c.body;
    } else {
      EXPECT_NE(r.error().message.find("field n"), std::string::npos) << r.error().message;
    }
  }
  int narrow = 0;
  EXPECT_FALSE(ReadInt(MustParse(R"({"n":2147483648})"), "n", narrow));
  EXPECT_TRUE(ReadInt(MustParse(R"({"n":-2147483648})"), "n", narrow));
  EXPECT_EQ(narrow, INT32_MIN);
}

TEST(ReadUint32, TakesZeroToMaxAndRefusesTheRest) {
  struct Case {
    const char* body;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {R"({"n":0})", true, 0},           {R"({"n":4294967295})", true, UINT32_MAX},
      {R"({"n":4294967296})", false, 0}, {R"({"n":-1})", false, 0},
      {R"({"n":2.0})", false, 0},        {R"({"n":"10"})", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t n = 7;
    auto r = ReadUint32(MustParse(c.body), "n", n);
    EXPECT_EQ(r.has_value(), c.ok) << c.body;
    EXPECT_EQ(n, c.ok ? c.value : 7u) << c.body;
  }
}

TEST(IntegerPartAtLeastOne, CutsTheFractionTowardsZero) {
  struct Case {
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"1", true},       {"1.0", true},   {"1.9", true},    {"1e3", true},   {"18446744073709551615", true},
      {"0", false},      {"0.5", false},  {"0.999", false}, {"-1.5", false}, {"-3", false},
      {"\"10\"", false}, {"true", false}, {"null", false},  {"[2]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IntegerPartAtLeastOne(MustParse(c.value)), c.ok) << c.value;
}

TEST(ReadFields, TypeMismatchesAreErrors) {
  auto v = MustParse(R"({"message":5,"flag":"true","list":["a",null,"c"],"bad":["a",1],"d":2})");
  std::string s;
  bool b = false;
  double d = 0;
  std::vector<std::string> list, bad;
  auto r = ReadString(v, "message", s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "json: cannot unmarshal into field message of type string");
  // The value refused is never quoted: it may be a password.
  auto secret = ReadString(MustParse(R"({"password":12345678})"), "password", s);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message.find("12345678"), std::string::npos) << secret.error().message;
  EXPECT_FALSE(ReadBool(v, "flag", b));
  ASSERT_TRUE(ReadStringList(v, "list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(ReadStringList(v, "bad", bad));
  ASSERT_TRUE(ReadDouble(v, "d", d));
  EXPECT_EQ(d, 2.0);
}

}  // namespace
}  // namespace quellis::json
