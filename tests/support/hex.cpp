/*
 * Turns octets into hex digits and hex digits back into octets, for tests that compare encodings.
 */
#include "support/hex.hpp"

namespace quellis::testsupport {
namespace {

std::string Digits(std::string_view bytes, const char* digits, bool spaced) {
  std::string out;
  out.reserve(bytes.size() * 3);
  // Unsigned, so an octet such as 0xFF gives digit index 15 and not a negative one.
  for (unsigned char c : bytes) {
    if (spaced && !out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  return out;
}

}  // namespace

std::string Hex(std::string_view bytes) { return Digits(bytes, "0123456789ABCDEF", true); }

std::string CompactHex(std::string_view bytes) { return Digits(bytes, "0123456789abcdef", false); }

std::string Unhex(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (v < 0) continue;
    // hi holds the first digit of a pair, or -1 when none waits: 3 and then 0 give 0x30. A digit
    // left without a partner at the end is dropped.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace quellis::testsupport
