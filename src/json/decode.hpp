#pragma once
// Request-body decoding rules shared by every resource: a body is parsed into an nlohmann value
// (only its first JSON value: text after it is not read, whatever it is; arrays and objects nested
// deeper than kMaxNestingDepth, or whose tree would take more than kMaxTreeBytesPerBodyByte times the
// body, are refused before any tree is built; error texts give the kind of
// fault and its byte position, never text of the body, which may hold a password);
// a record field is looked up by its exact key first, else by a key equal to it in ASCII letter case
// (of several such keys the first in byte order); when a key occurs twice in a body the last one
// wins; keys that name no field are ignored; a field that is absent or null leaves the target as it
// was; integer fields refuse floats (also "1.0" and "1e3") and strings.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellis::json {

struct DecodeError {
  std::string message;
};

// Deepest nesting of arrays and objects a body may have.
inline constexpr size_t kMaxNestingDepth = 512;
// The heap a body's value tree may take: this many bytes per body byte, and kTreeBytesAlwaysAllowed
// whatever the body. A tree takes 16 bytes or more per value however short its text ("[[],[],..."
// 16 times its body, a list of one-letter strings 16 times), so a large body of tiny values is
// refused rather than allowed to take many times its size; no body below 400 KiB is refused for it.
inline constexpr size_t kMaxTreeBytesPerBodyByte = 8;
inline constexpr size_t kTreeBytesAlwaysAllowed = size_t{8} << 20;

// Bodies from this size on are large: their trees are big enough that the memory they held is
// given back to the system once they are gone.
inline constexpr size_t kLargeBody = size_t{1} << 20;

// What Parse gives: the value or the error, used as a std::expected. A value parsed from a large body
// has the memory of its tree given back to the system (ReleaseFreeMemory) after it is destroyed, so
// that a burst of large bodies does not leave the process holding what their trees took.
class Parsed {
 public:
  Parsed(nlohmann::json value, bool large) : result_(std::move(value)), large_(large) {}
  // Implicit, as for std::expected: `return std::unexpected(DecodeError{...});`.
  Parsed(std::unexpected<DecodeError> error) : result_(std::move(error)) {}
  Parsed(Parsed&& other) noexcept
      : result_(std::move(other.result_)), large_(std::exchange(other.large_, false)) {}
  Parsed& operator=(Parsed&& other) noexcept;
  ~Parsed();

  bool has_value() const { return result_.has_value(); }
  explicit operator bool() const { return result_.has_value(); }
  nlohmann::json& operator*() { return *result_; }
  const nlohmann::json& operator*() const { return *result_; }
  nlohmann::json* operator->() { return &*result_; }
  const nlohmann::json* operator->() const { return &*result_; }
  nlohmann::json& value() { return result_.value(); }
  const nlohmann::json& value() const { return result_.value(); }
  nlohmann::json value_or(nlohmann::json other) const { return result_.value_or(std::move(other)); }
  const DecodeError& error() const { return result_.error(); }

 private:
  void Release();

  std::expected<nlohmann::json, DecodeError> result_;
  bool large_ = false;
};

// What the first value of a body must be. ObjectOrNull: a body whose first value starts as
// anything else (an array, a string, a number, true or false) is refused with kObjectExpected from
// its first byte, before it is read any further; text that starts no JSON value at all is a syntax
// error as before.
enum class Expect { AnyValue, ObjectOrNull };

// The error of a body whose first value is not an object (nor null) where one is expected.
inline constexpr std::string_view kObjectExpected = "json: an object was expected";
// The error of a body read as a list of records whose first value is an object.
inline constexpr std::string_view kArrayExpected = "json: an array was expected";

// What becomes of the text the parser holds while it reads (each string and key as it is read, in
// buffers of its own). Plain: freed as it is. Wiped, for bodies with secrets: those buffers never
// grow while a string is read (a grown buffer would leave a copy behind) and are overwritten before
// they are freed, and each string of the value has its own block of its exact length (so that
// wiping the value's strings wipes every copy); a value that a repeated key replaces is wiped before
// it goes. With Wiped a body is best read with
// Expect::ObjectOrNull: a first value that is a string would be read before the buffers are sized.
// Not covered: the text of a syntax fault, which the library copies into its error message.
enum class Buffers { Plain, Wiped };

// What the fields of a record can hold, for a body read by a field table. Where the body's first value
// is an object, a member whose key matches a field (in any ASCII letter case) and whose value is of
// another kind is refused at the value's first byte (also where a later duplicate key would have
// replaced it), with the member's `fault`; members that match no field are not built at all (or, with
// `strict`, are refused); so that what a body costs is bounded by what its fields can hold. With
// `list`, the body's first value is a list of such records: an array whose elements that are neither
// objects nor null are refused with kObjectExpected, and a first value that is an object is refused
// with kArrayExpected, each at its first byte. A first value of another kind is read as without a
// shape.
struct Shape {
  enum class Kind {
    Any,          // any value, built whole
    String,       // a string
    Bool,         // true or false
    WholeNumber,  // an integer (floats are refused)
    Number,       // any number, integer or not
    StringList,   // an array of strings and nulls
    Record,       // an object read by `record`
    RecordList,   // an array of objects (or nulls) read by `record`
  };
  struct Member {
    std::string key;
    Kind kind = Kind::Any;
    std::shared_ptr<const Shape> record;
    std::string fault;  // the error of a value of another kind
  };
  std::vector<Member> members;
  bool strict = false;
  std::string unknownFault;  // the error of an unknown key when strict
  bool list = false;
};

// Parses the first JSON value of a body; text after it is not read. Errors read
// "json: syntax error at byte N", "json: nesting deeper than 512 at byte N",
// "json: value tree over 8 times the body size at byte N" or kObjectExpected.
Parsed Parse(std::string_view text, Expect expect = Expect::AnyValue, Buffers buffers = Buffers::Plain,
             const Shape* shape = nullptr);

// The first JSON value of a body as far as it is whole, for the few resources that use what a broken
// body held: a whole value as Parse gives it; for an object that a syntax fault breaks, the members
// whose values were whole before the fault; nothing (null) for any other broken text or a body over a
// limit. `fault` is Parse's error for the same text.
struct Prefix {
  nlohmann::json value;
  std::optional<DecodeError> fault;
};
// With Expect::ObjectOrNull a body whose first value is of another kind gives nothing and
// kObjectExpected, as Parse does.
Prefix ParsePrefix(std::string_view text, Expect expect = Expect::AnyValue);

// Overwrites every string of a value in place (member names stay), at any depth and without
// recursion; the value keeps its shape.
void WipeStrings(nlohmann::json& value);

// Much memory was just freed (a large parsed body, say): it goes back to the system later, off the
// caller's path (memtrim::Hint).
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
// An integer from 0 to 4294967295; floats ("2.0", "1e3"), negative numbers and strings are refused.
std::expected<void, DecodeError> ReadUint32(const nlohmann::json& object, std::string_view key,
                                            uint32_t& out);
std::expected<void, DecodeError> ReadDouble(const nlohmann::json& object, std::string_view key, double& out);
// An array of strings; a null element becomes the empty string.
std::expected<void, DecodeError> ReadStringList(const nlohmann::json& object, std::string_view key,
                                                std::vector<std::string>& out);

// The same check on a value: the number when it is an integer from 0 to 4294967295, else none.
std::optional<uint32_t> AsUint32(const nlohmann::json& value);

// Whether `value` is a JSON number whose integer part (the fraction cut off towards zero) is 1 or
// more: 1, 1.5 and 1e3 pass; 0, 0.5, -2 and every non-number fail.
bool IntegerPartAtLeastOne(const nlohmann::json& value);

// A value read as a list of strings (a null element becomes the empty string); none when it is not
// an array of strings and nulls.
std::optional<std::vector<std::string>> AsStringList(const nlohmann::json& value);

}  // namespace quellis::json
