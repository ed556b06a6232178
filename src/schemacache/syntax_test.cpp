/*
 * Checks the reading of syntax descriptions from the outside: the exact JSON, the accepted number
 * forms, tolerance of layout, and the log records that unreadable numbers leave. The tables pair
 * each input with its expected result and, where it matters, with the number of log lines, since a
 * value can be accepted and still be logged. Log output is captured per case so that records
 * cannot leak from one to the next.
 */
#include "schemacache/syntax.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ldapclient/error.hpp"
#include "logger/logger.hpp"
#include "support/log_capture.hpp"

namespace quellis::schemacache {
namespace {

using LogCapture = testsupport::StderrCapture;

// Compares the whole text, which pins the field order and the link encoding as well as the values.
// The last part of the link is the OID without its dots.
TEST(ParseSyntaxToJsonTest, DirectoryFormToJson) {
  const auto s = ParseSyntaxToJson("( 1.3.6.1.4.1.1466.115.121.1.27 X-SKARN_SYNTAX '8' )", "/Quellis/v1/t1");
  ASSERT_TRUE(s);
  EXPECT_EQ(
      SchemaSyntaxToJson(*s),
      R"({"id":"/Quellis%2Fv1%2Ft1%2Fschema%2Fsyntaxes%2F1361411466115121127",)"
      R"("oid":"1.3.6.1.4.1.1466.115.121.1.27","desc":"","extensions":{"X-SKARN_SYNTAX":"8"},)"
      R"("jsonSchema":{"id":"/Quellis%2Fv1%2Ft1%2Fschema%2Fsyntaxes%2F1361411466115121127","type":"object",)"
      R"("description":"Integer","$schema":"http://json-schema.org/draft-06/schema#",)"
      R"("properties":{"data":{"type":"number"}}}})");
  EXPECT_EQ(s->Number, 8);
  EXPECT_EQ(JsonSchemaDraft06.size(), 39u);

  // An empty prefix still gives a link with a leading slash.
  const auto bare = ParseSyntaxToJson("( 1.2.3 X-SKARN_SYNTAX '1' )", "");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->Id, "/schema%2Fsyntaxes%2F123");
}

// Refusal and logging are independent: '31' is refused silently, 'abc' is accepted as 0 with a
// record, and a number beyond 64 bits is both refused and logged. `token` carries its own quotes.
struct NumberCase {
  std::string token;
  std::optional<int64_t> number;  // none: the value is refused
  bool logged;
  std::string description;
};

// The prefixes trace as 0x1A = 1 * 16 + 10 = 26, 0b101 = 4 + 1 = 5, and 017 = 1 * 8 + 7 = 15. '08'
// fails because 8 is no octal digit, and '-0x8000000000000001' lies one below the lowest 64-bit
// value.
TEST(ParseSyntaxToJsonTest, SyntaxNumberTokens) {
  const std::vector<NumberCase> cases = {
      {"'8'", 8, false, "Integer"},
      {"'0x1A'", 26, false, "Hold"},
      {"'0X1a'", 26, false, "Hold"},
      {"'0b101'", 5, false, "Numeric string"},
      {"'0o17'", 15, false, "Path"},
      {"'017'", 15, false, "Path"},
      {"'0'", 0, false, "Unknown"},
      {"'+7'", 7, false, "Boolean"},
      {"'-0'", 0, false, "Unknown"},
      {"'30'", 30, false, "Count"},
      {"'abc'", 0, true, "Unknown"},
      {"'08'", 0, true, "Unknown"},  // a leading 0 reads octal
      {"'0x'", 0, true, "Unknown"},
      {"''", 0, true, "Unknown"},
      {"'1_0'", 0, true, "Unknown"},
      {"'31'", std::nullopt, false, ""},  // no description for numbers beyond 30
      {"'-1'", std::nullopt, false, ""},
      {"'99999999999999999999'", std::nullopt, true, ""},  // out of range: held at the limit
      {"'-0x8000000000000001'", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const auto s = ParseSyntaxToJson("( 1.2.3 X-SKARN_SYNTAX " + c.token + " )", "");
    // An assertion rather than an expectation, because the checks below dereference `c.number`
    // whenever a syntax was read.
    ASSERT_EQ(s.has_value(), c.number.has_value()) << c.token;
    if (s) {
      EXPECT_EQ(s->Number, *c.number) << c.token;
      EXPECT_EQ(s->Extensions.at("X-SKARN_SYNTAX"), std::to_string(*c.number)) << c.token;
      EXPECT_EQ(s->JsonSchema.Description, c.description) << c.token;
      EXPECT_EQ(s->JsonSchema.Properties, getSchemaProperties(*c.number)) << c.token;
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.token;
    if (c.logged) {
      EXPECT_NE(lines[0].find("level=error"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("error parsing int value:parsing "), std::string::npos) << lines[0];
    }
  }
}

// The quoted DESC text holds a closing parenthesis and the keyword itself, followed by a 9. A
// plain text search would stop there or take the wrong number; the expected 8 shows that quoted
// text is skipped as one value.
TEST(ParseSyntaxToJsonTest, ReadByTheGrammarNotByPosition) {
  // Any blanks between the parts, another keyword before the number, a description in between.
  for (const char* value :
       {"(  1.2.3   X-SKARN_SYNTAX '8' )", "(1.2.3 DESC 'x) X-SKARN_SYNTAX (9' X-SKARN_SYNTAX '8')",
        "( 1.2.3 X-ORIGIN 'a' X-SKARN_SYNTAX '8' )"}) {
    const auto s = ParseSyntaxToJson(value, "");
    ASSERT_TRUE(s) << value;
    EXPECT_EQ(s->Oid, "1.2.3") << value;
    EXPECT_EQ(s->Number, 8) << value;
  }
  // Without a number (the directory's own syntaxes): number 0, logged as an unreadable number.
  for (const char* value : {"( 1.2.3 )", "( 1.2.3 DESC 'X-SKARN_SYNTAX 8' )"}) {
    LogCapture log;
    const auto s = ParseSyntaxToJson(value, "");
    ASSERT_TRUE(s) << value;
    EXPECT_EQ(s->Number, 0) << value;
    EXPECT_EQ(log.Lines().size(), 1u) << value;
  }
  // Nothing in a text off the grammar.
  for (const char* value : {"", "( 1.2.3 X-SKARN_SYNTAX '8'", "( 1.2.3 X-SKARN_SYNTAX ( '8' '9' ) )",
                            "( 1.2.3 X-SKARN_SYNTAX ' )"}) {
    EXPECT_FALSE(ParseSyntaxToJson(value, "")) << value;
  }
}

// A server's number token is logged cut, and while a tally lives a read's unreadable numbers make one
// record with their count: a listing of twenty megabyte tokens logs about a kilobyte, not twenty megabytes.
TEST(ParseSyntaxToJsonTest, UnreadableNumbersAreLoggedCutAndCountedOncePerRead) {
  // 'z' is no decimal digit, so the token fails as invalid syntax at its first character, however
  // long it is.
  const std::string huge = "( 1.2.3 X-SKARN_SYNTAX '" + std::string(1 << 20, 'z') + "' )";
  // The reader's text names the whole token: parsing "zz...z": invalid syntax.
  const size_t errorSize = std::string("parsing \"\": invalid syntax").size() + (1 << 20);
  struct Case {
    std::string name;
    bool tally;
    int unreadable;  // values with the megabyte token, after one readable value
    size_t records;
    std::string text;  // in the one record
  } cases[] = {
      {"one value without a tally", false, 1, 1, "error parsing int value:parsing "},
      {"twenty values under a tally", true, 20, 1,
       "listing: 20 unreadable syntax numbers; the first: error parsing int value:parsing "},
      {"readable values under a tally", true, 0, 0, ""},
  };
  for (const auto& c : cases) {
    LogCapture log;
    {
      // Optional, so that one loop body serves the cases with and without a tally. The inner scope
      // matters: the tally writes its record when it is destroyed, which must happen before the
      // lines are read.
      std::optional<UnreadableSyntaxTally> tally;
      if (c.tally) tally.emplace("listing");
      // A readable value comes first in each case to show that it adds nothing to the count.
      EXPECT_TRUE(ParseSyntaxToJson("( 1.2.4 X-SKARN_SYNTAX '8' )", "")) << c.name;
      for (int i = 0; i < c.unreadable; ++i) ParseSyntaxToJson(huge, "");
    }
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.records) << c.name;
    if (c.records == 0) continue;
    EXPECT_NE(lines[0].find(c.text), std::string::npos) << c.name << ": " << lines[0].substr(0, 300);
    // The size given is that of the parse error alone, because the "error parsing int value:"
    // prefix is added after the cut.
    EXPECT_NE(lines[0].find(" ... (" + std::to_string(errorSize) + " bytes)"), std::string::npos)
        << c.name << ": " << lines[0].substr(0, 300);
    // Twice the limit leaves room for the prefix and the logger's own fields around the cut text.
    EXPECT_LE(lines[0].size(), 2 * ldapclient::kServerTextLimit) << c.name;
  }
}

// The expected texts list the properties by name, not in the order the code gives them, because
// the JSON object sorts its keys.
TEST(GetSchemaPropertiesTest, PropertiesByNumber) {
  EXPECT_EQ(getSchemaProperties(14).dump(), R"({"address":{"type":"string"},"type":{"type":"number"}})");
  EXPECT_EQ(getSchemaProperties(26).dump(), R"({"amount":{"type":"number"},"entryDN":{"type":"string"}})");
  EXPECT_EQ(getSchemaProperties(6).dump(), R"({"list":{"type":"array of string"}})");
  EXPECT_EQ(getSchemaProperties(13).dump(), R"({"list":{"type":"Array of base64"}})");
  EXPECT_EQ(getSchemaProperties(0).size(), 4u);
  EXPECT_EQ(getSchemaProperties(11).size(), 4u);
  EXPECT_EQ(getSchemaProperties(17).size(), 4u);
  // 2, 18 and 28 are valid numbers without properties of their own; 31, -1 and 1000 lie outside
  // the range. Both kinds get the same default and raise no error.
  for (int64_t n : {2, 18, 28, 31, -1, 1000}) {
    EXPECT_EQ(getSchemaProperties(n).dump(), R"({"data":{"type":"string"}})") << n;
  }
  // One entry from the middle and the last one would show an entry added or lost before them.
  EXPECT_EQ(SchemaDescriptions()[17], "Object acl");
  EXPECT_EQ(SchemaDescriptions()[30], "Count");
}

}  // namespace
}  // namespace quellis::schemacache
