#pragma once
// Random bytes and random strings from the cryptographic random source (session ids, anti-CSRF
// tokens, OAuth states).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace quellis::utils {

// The 63 characters GenerateRandomString draws from.
inline constexpr std::string_view RandomStringAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

// `n` bytes from the service's random source (seam::RandomBytes), or the source's error text.
std::expected<std::string, std::string> GenerateRandomBytes(size_t n);

// `n` characters of RandomStringAlphabet, every character equally likely; on a failure of the random
// source, the error.
std::expected<std::string, std::string> GenerateRandomString(size_t n);

}  // namespace quellis::utils
