/*
 * Checks the text helpers at the edges of their rules: bytes just outside the letters, signs and
 * limits of numbers, and malformed UTF-8. Number and UTF-8 cases run from tables, and a failure
 * prints its input. The tests share no state except errno, which its own test sets first.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

namespace quellis::text {
namespace {

TEST(TextTest, AsciiCase) {
  EXPECT_EQ(AsciiLower("AbC-Z\xC3\x89"), "abc-z\xC3\x89");  // bytes beyond ASCII stay
  EXPECT_TRUE(EqualFoldAscii("TreeName", "treename"));
  EXPECT_FALSE(EqualFoldAscii("tree", "trees"));
  // These bytes, 5B and 7B, differ by 20 hex just as a letter pair does.
  EXPECT_FALSE(EqualFoldAscii("[", "{"));  // no folding outside the letters
}

TEST(TextTest, WholeNumbers) {
  // "+-5" is refused by the parser's own sign check, since from_chars alone would accept the "-5"
  // left after the plus.
  struct Case {
    std::string_view text;
    std::expected<int64_t, NumberFault> want;
  } cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-7", -7},
      {"", std::unexpected(NumberFault::NotANumber)},
      {"+", std::unexpected(NumberFault::NotANumber)},
      {"+-5", std::unexpected(NumberFault::NotANumber)},
      {"++5", std::unexpected(NumberFault::NotANumber)},
      {" 5", std::unexpected(NumberFault::NotANumber)},
      {"5 ", std::unexpected(NumberFault::NotANumber)},
      {"2.5", std::unexpected(NumberFault::NotANumber)},
      {"1e3", std::unexpected(NumberFault::NotANumber)},
      {"99999999999999999999", std::unexpected(NumberFault::OutOfRange)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseWholeNumber<int64_t>(c.text), c.want) << c.text;
  // A minus sign is no part of an unsigned number, so this is not a range fault.
  EXPECT_EQ(ParseWholeNumber<uint64_t>("-1"), std::unexpected(NumberFault::NotANumber));
  EXPECT_EQ(ParseWholeNumber<uint8_t>("256"), std::unexpected(NumberFault::OutOfRange));
}

TEST(TextTest, ErrnoText) {
  errno = ENOENT;
  EXPECT_EQ(ErrnoText("open /x"), "open /x: No such file or directory");
}

}  // namespace
TEST(TextTest, Utf8SequenceLength) {
  // ED A0 80 would be U+D800 and F4 90 80 80 would be U+110000. The trailing x shows that only the
  // first sequence is measured.
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xC0\x80", 0},  // overlong
      {"\xE2\x82\xAC", 3},
      {"\xED\xA0\x80", 0},
      {"\xF4\x90\x80\x80", 0},  // surrogate, past U+10FFFF
      {"\xF0\x9F\x98\x80x", 4},
      {"\xE2\x82", 0},  // cut short
  };
  for (const auto& [in, length] : cases) EXPECT_EQ(Utf8SequenceLength(in), length) << in;
}

}  // namespace quellis::text
