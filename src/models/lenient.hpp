#pragma once
// The lenient reading of the value records that clients send inside attribute values (e-mail address,
// path, time stamp, back link, typed name, hold, ACL): unlike a request body, a record element never
// fails. Keys match in any letter case, unknown keys are ignored, and a field whose value has the wrong
// kind keeps its zero value, so every element yields a stored value.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quellis::models::lenient {

// The value of `key` in `object` (exact key first, else any letter case); null when `object` is not an
// object or has no such key.
const nlohmann::json* Field(const nlohmann::json& object, std::string_view key);

// A JSON number with its fraction dropped, only the low 32 (16) bits kept; 0 for anything else,
// negative numbers included.
uint32_t Uint32(const nlohmann::json* value);
uint16_t Uint16(const nlohmann::json* value);
// A JSON number with its fraction dropped when it lies within 0 to `max`; 0 for anything that is no
// number; none for a number outside that range (a record field cannot carry it).
std::optional<uint64_t> Bounded(const nlohmann::json* value, uint64_t max);
// A JSON string; "" for anything else.
std::string String(const nlohmann::json* value);

}  // namespace quellis::models::lenient
