#include "utils/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>
#include <string_view>

namespace quellis::utils {
namespace {

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unable to read random bytes: the random source failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string("unable to read random bytes: ") + buf;
}

}  // namespace

std::expected<std::string, std::string> GenerateRandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > static_cast<size_t>(INT_MAX))
    return std::unexpected("unable to read random bytes: too many bytes requested");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(OpenSSLError());
  }
  return out;
}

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
