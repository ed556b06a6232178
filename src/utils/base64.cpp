/*
 * Turns bytes into base64 text and back by table lookup. The encoding functions all run through
 * Append and differ in the alphabet they pass and in whether the text goes to a new string or an
 * existing one. Decoding knows the standard alphabet alone: a table built at compile time gives
 * each byte a six-bit value or a special marker. A fast loop takes whole groups without markers,
 * and a slower one deals with line breaks, padding and faults from the place where the fast one
 * stopped.
 */
#include "utils/base64.hpp"

#include <array>
#include <cstdint>

namespace quellis::utils {
namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Grows `out` once to its final length and writes through a raw pointer behind the text already
// there. Each started group of three bytes takes four characters: 4 bytes need 4 * ((4 + 2) / 3) =
// 8.
void Append(std::string& out, std::string_view bytes, std::string_view alphabet) {
  const size_t start = out.size();
  out.resize(start + 4 * ((bytes.size() + 2) / 3));
  char* p = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *p++ = alphabet[v >> 18];
    *p++ = alphabet[(v >> 12) & 0x3F];
    *p++ = alphabet[(v >> 6) & 0x3F];
    *p++ = alphabet[v & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return;
  // One or two bytes are left, and the places of the absent ones stay zero. For "f" (0x66) `v` is
  // 0x660000, so the indexes are 25 and 32, "Zg", and two "=" follow.
  uint32_t v = uint32_t{in[i]} << 16;
  if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
  *p++ = alphabet[v >> 18];
  *p++ = alphabet[(v >> 12) & 0x3F];
  *p++ = rest == 2 ? alphabet[(v >> 6) & 0x3F] : '=';
  *p = '=';
}

constexpr uint8_t kInvalid = 0xFF;
constexpr uint8_t kPad = 0xFE;
constexpr uint8_t kSkip = 0xFD;

constexpr std::array<uint8_t, 256> DecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& t : table) t = kInvalid;
  for (size_t i = 0; i < kStandard.size(); ++i) table[static_cast<unsigned char>(kStandard[i])] = i;
  table['='] = kPad;
  table['\r'] = kSkip;
  table['\n'] = kSkip;
  return table;
}
constexpr std::array<uint8_t, 256> kDecode = DecodeTable();

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  Append(out, bytes, kStandard);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) { Append(out, bytes, kStandard); }

std::string Base64UrlEncode(std::string_view bytes) {
  std::string out;
  Append(out, bytes, kUrlSafe);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  // Room for the fast loop at its longest; the resize after it cuts what was not written. "Zg=="
  // gets 3 bytes here and the loop fills none of them.
  out.resize(text.size() / 4 * 3);
  // Groups of four alphabet characters, the bulk of any text, three bytes at a time; the first group
  // holding anything else (a line break, padding, a fault) and all that follows take the loop below.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const uint8_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) & 0xC0) break;  // every special value is 0xFD or above
    const uint32_t n = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    *o++ = static_cast<char>(n >> 16);
    *o++ = static_cast<char>((n >> 8) & 0xFF);
    *o++ = static_cast<char>(n & 0xFF);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  uint8_t quad[4];
  size_t filled = 0;
  size_t padding = 0;  // "=" seen in the current group
  bool ended = false;  // a padded group closed the text
  for (unsigned char c : text.substr(i)) {
    const uint8_t v = kDecode[c];
    if (v == kSkip) continue;
    // Line breaks have been passed over by now, so they may follow a padded group, but no other
    // character may.
    if (v == kInvalid || ended) return std::nullopt;
    if (v == kPad) {
      // Padding fills the last one or two places of a group.
      if (filled < 2) return std::nullopt;
      ++padding;
      quad[filled++] = 0;
    } else {
      if (padding > 0) return std::nullopt;
      quad[filled++] = v;
    }
    if (filled < 4) continue;
    const uint32_t n = uint32_t{quad[0]} << 18 | uint32_t{quad[1]} << 12 | uint32_t{quad[2]} << 6 | quad[3];
    out.push_back(static_cast<char>(n >> 16));
    // Each "=" takes one byte off the group's three: "Zm8=" gives two bytes, "Zg==" gives one.
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
    ended = padding > 0;
    filled = 0;
    padding = 0;
  }
  // The text ended inside a group, as "Zg=" does with three places filled.
  if (filled != 0) return std::nullopt;
  return out;
}

}  // namespace quellis::utils
