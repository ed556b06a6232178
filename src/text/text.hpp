#pragma once
// Small text helpers shared across the service, so each rule is written once.
#include <charconv>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace quellis::text {

// `c` in lower case when it is an ASCII letter; any other byte unchanged. The one letter-case rule for
// protocol text (names, types, keywords): no locale, nothing beyond ASCII.
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// `s` with ASCII letters in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view s);
// Whether `a` and `b` are equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// `what` + ": " + the text of the current errno.
std::string ErrnoText(std::string_view what);

enum class NumberFault { NotANumber, OutOfRange };

// A whole decimal number and nothing else: an optional "+" (or, for signed types, "-") and digits
// that fit T. Blanks, fractions, exponents and any other text are NotANumber.
template <class T>
std::expected<T, NumberFault> ParseWholeNumber(std::string_view s) {
  static_assert(std::is_integral_v<T>);
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  // One sign at most, and "-" only where T has negative values.
  if (s.empty() || ((plus || std::is_unsigned_v<T>)&&!(s.front() >= '0' && s.front() <= '9'))) {
    return std::unexpected(NumberFault::NotANumber);
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range && end == s.data() + s.size()) {
    return std::unexpected(NumberFault::OutOfRange);
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected(NumberFault::NotANumber);
  return value;
}

// The length of the well-formed UTF-8 sequence at the start of `s` (RFC 3629: no overlong forms, no
// surrogate halves, nothing above U+10FFFF): 1 for an ASCII byte, 0 when none starts there or `s` is
// empty.
size_t Utf8SequenceLength(std::string_view s);

// Appends the UTF-8 form of the code point `cp` (at most U+10FFFF; the caller has checked it).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace quellis::text
