#pragma once
// Request-body decoding rules shared by every resource: a body is parsed into an nlohmann value
// (only its first JSON value: text after it is not read, whatever it is; arrays and objects nested
// deeper than kMaxNestingDepth are refused before any tree is built; error texts give the kind of
// fault and its byte position, never text of the body, which may hold a password);
// a record field is looked up by its exact key first, else by a key equal to it in ASCII letter case
// (of several such keys the first in byte order); when a key occurs twice in a body the last one
// wins; keys that name no field are ignored; a field that is absent or null leaves the target as it
// was; integer fields refuse floats (also "1.0" and "1e3") and strings.
#include <cstddef>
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

// Deepest nesting of arrays and objects a body may have.
inline constexpr size_t kMaxNestingDepth = 512;

// Parses the first JSON value of a body; text after it is not read. Errors read
// "json: syntax error at byte N" or "json: nesting deeper than 512 at byte N".
std::expected<nlohmann::json, DecodeError> Parse(std::string_view text);

// Allocator settings for a process that parses bodies on many threads: few malloc arenas, so memory
// freed after a burst of large bodies is not spread over one arena per thread. Called once at
// start-up, before threads.
void LimitAllocatorArenas();
// Gives memory that was freed (a large parsed body, say) back to the system.
void ReleaseFreeMemory();

// The value of `key` in `object` (exact match first, then ASCII case-insensitive), or nullptr when
// there is none or `object` is not an object.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view key);

// Field readers: store the value of `key` in `out`. An absent key or a null value leaves `out`
// unchanged and succeeds; a value of another JSON type is an error naming the key and the type
// wanted, never the value found.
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
