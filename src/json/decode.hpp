#pragma once
// Request-body decoding rules shared by every resource: a body is parsed into an nlohmann value;
// a record field is looked up by its exact key first, else by a key equal to it in ASCII letter case
// (of several such keys the first in byte order); when a key occurs twice in a body the last one
// wins; keys that name no field are ignored; a field that is absent or null leaves the target as it
// was; integer fields refuse floats (also "1.0" and "1e3") and strings.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::json {

struct DecodeError {
  std::string message;
};

// Parses a whole body; text after the value is an error.
std::expected<nlohmann::json, DecodeError> Parse(std::string_view text);

// The value of `key` in `object` (exact match first, then ASCII case-insensitive), or nullptr when
// there is none or `object` is not an object.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// Field readers: store the value of `key` in `out`. An absent key or a null value leaves `out`
// unchanged and succeeds; a value of another JSON type is an error naming the key.
std::expected<void, DecodeError> ReadString(const nlohmann::json& object, std::string_view key,
                                            std::string& out);
std::expected<void, DecodeError> ReadBool(const nlohmann::json& object, std::string_view key, bool& out);
std::expected<void, DecodeError> ReadInt(const nlohmann::json& object, std::string_view key, int64_t& out);
std::expected<void, DecodeError> ReadInt(const nlohmann::json& object, std::string_view key, int& out);
std::expected<void, DecodeError> ReadDouble(const nlohmann::json& object, std::string_view key, double& out);
// An array of strings; a null element becomes the empty string.
std::expected<void, DecodeError> ReadStringList(const nlohmann::json& object, std::string_view key,
                                                std::vector<std::string>& out);

}  // namespace quellis::json
