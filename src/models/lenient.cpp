/*
 * Reads single fields of a JSON record without throwing on a wrong kind. Callers pass the pointer
 * from Field straight to a reader, and each reader takes null as a missing field. Uint32 and
 * Uint16 wrap large numbers through LowBits, while Bounded reports them as out of range.
 */
#include "models/lenient.hpp"

#include <cmath>

#include "json/decode.hpp"

namespace quellis::models::lenient {
namespace {

// The low 64 bits of a non-negative JSON number with its fraction dropped; 0 for anything else.
uint64_t LowBits(const nlohmann::json* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<uint64_t>();
  // is_number_integer is also true for unsigned numbers, so the unsigned test has to come first;
  // otherwise values above the int64_t maximum would turn negative here and read as 0.
  if (value->is_number_integer()) {
    const int64_t v = value->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  if (value->is_number_float()) {
    const double v = value->get<double>();
    // Written as !(v >= 0) so that NaN is caught too. For a number that passes, 4294967298.5 is
    // cut to 4294967298 and leaves 2.
    if (!(v >= 0) || !std::isfinite(v)) return 0;
    // fmod is exact, so the low 32 bits survive even for numbers beyond 64 bits.
    return static_cast<uint64_t>(std::fmod(std::trunc(v), 4294967296.0));
  }
  return 0;
}

}  // namespace

const nlohmann::json* Field(const nlohmann::json& object, std::string_view key) {
  return json::FindKey(object, key);
}

uint32_t Uint32(const nlohmann::json* value) { return static_cast<uint32_t>(LowBits(value)); }
// The cast drops the upper bits: 65537 becomes 1.
uint16_t Uint16(const nlohmann::json* value) { return static_cast<uint16_t>(LowBits(value)); }

std::optional<uint64_t> Bounded(const nlohmann::json* value, uint64_t max) {
  if (value == nullptr || !value->is_number()) return 0;
  if (value->is_number_unsigned()) {
    const uint64_t v = value->get<uint64_t>();
    return v <= max ? std::optional<uint64_t>(v) : std::nullopt;
  }
  if (value->is_number_integer()) {
    const int64_t v = value->get<int64_t>();
    return v >= 0 && static_cast<uint64_t>(v) <= max ? std::optional<uint64_t>(v) : std::nullopt;
  }
  // The fraction goes before the range check, so with a max of 255 the number 255.9 is accepted as
  // 255, and -0.5 counts as 0.
  const double v = std::trunc(value->get<double>());
  if (!(v >= 0) || v > static_cast<double>(max)) return std::nullopt;
  return static_cast<uint64_t>(v);
}

std::string String(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return {};
  return value->get<std::string>();
}

}  // namespace quellis::models::lenient
