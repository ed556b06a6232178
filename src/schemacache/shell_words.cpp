/*
 * Squeezes the white space in UTF-8 text in one forward pass: plain ASCII is copied straight
 * through, and other bytes are decoded and tested against a list of code points. White space is
 * not written when met but remembered as one pending blank, which goes out just before the next
 * kept character. Bytes that do not decode are copied unchanged.
 */
#include "schemacache/shell_words.hpp"

#include <cstdint>

namespace quellis::schemacache {
namespace {

bool IsUnicodeSpace(uint32_t cp) {
  if (cp >= 0x09 && cp <= 0x0D) return true;
  switch (cp) {
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the UTF-8 sequence at s[i]: its code point and length, or length 1 and no code point when
// the bytes there are not a valid sequence. Never looks past the end of `s`.
struct Decoded {
  uint32_t cp;
  size_t len;
  bool valid;
};

Decoded DecodeAt(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  // Leads 0xC0 and 0xC1 could spell only code points below 0x80, so they end as invalid. 0xC2 0xA0
  // gives (2 << 6) | 0x20 = 0xA0, a space.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && cont(1)) return {((b0 & 0x1Fu) << 6) | byte(1), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && cont(1) && cont(2)) {
      const uint32_t cp = ((b0 & 0x0Fu) << 12) | (byte(1) << 6) | byte(2);
      // Overlong forms and UTF-16 surrogates have well-formed bytes but are still refused.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && cont(1) && cont(2) && cont(3)) {
      const uint32_t cp = ((b0 & 0x07u) << 18) | (byte(1) << 12) | (byte(2) << 6) | byte(3);
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
    }
  }
  return {0xFFFD, 1, false};
}

}  // namespace

std::string CollapseUnicodeSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pendingBlank = false;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) {  // the common case: plain ASCII
      if (pendingBlank) out.push_back(' ');
      pendingBlank = false;
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const Decoded d = DecodeAt(text, i);
    if (d.valid && IsUnicodeSpace(d.cp)) {
      // Stays false while nothing is written, which drops leading white space; a blank still
      // pending at the end is never written.
      pendingBlank = !out.empty();
    } else {
      if (pendingBlank) out.push_back(' ');
      pendingBlank = false;
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace quellis::schemacache
