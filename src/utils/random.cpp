#include "utils/random.hpp"

#include <string_view>

#include "seam/seam.hpp"

namespace quellis::utils {

std::expected<std::string, std::string> GenerateRandomBytes(size_t n) { return seam::RandomBytes(n); }

std::expected<std::string, std::string> GenerateRandomString(size_t n) {
  constexpr size_t kAlphabet = RandomStringAlphabet.size();
  // Bytes at or above the largest multiple of 63 are drawn again: taking them modulo 63 would make the
  // first characters of the alphabet more likely than the others.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet;
  static_assert(kAlphabet == 63 && kLimit == 252);
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    // A little more than needed, so one draw usually suffices despite the rejected bytes.
    size_t want = n - out.size();
    auto bytes = GenerateRandomBytes(want + want / 16 + 1);
    if (!bytes) return std::unexpected(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= kLimit) continue;
      out.push_back(RandomStringAlphabet[b % kAlphabet]);
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace quellis::utils
