#pragma once
// Request bodies decoded by field tables. A table lists a record's JSON keys and where each value
// goes; the rules are the service's one way of reading a body:
// - only the body's first JSON value is read (text after it is not);
// - the body is an object, or null (nothing set);
// - a key matches a field exactly, else in any ASCII letter case; a repeated key keeps its last value;
// - an absent key or null leaves the field as it was, except that an optional integer becomes unset
//   on null;
// - integer fields refuse floats ("2.5", "1e3") and strings ("2");
// - Keys::Lenient ignores keys that match no field; Keys::Strict refuses them, in nested records too.
//
//   Credential c;
//   auto ok = frame::DecodeBody(request, {{"dn", &c.DN}, {"password", &c.Password}});
//
// Errors name the fault's kind (and the field), never the body's text.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "json/decode.hpp"

namespace quellis::frame {

enum class Keys { Lenient, Strict };

class Field {
 public:
  // Reads one present, non-null value into its target.
  using Reader = std::function<std::expected<void, json::DecodeError>(const nlohmann::json&, Keys)>;

  Field(std::string_view key, std::string* out);
  Field(std::string_view key, bool* out);
  Field(std::string_view key, int64_t* out);
  Field(std::string_view key, int* out);
  Field(std::string_view key, std::vector<std::string>* out);
  // Null makes it unset.
  Field(std::string_view key, std::optional<int64_t>* out);
  // Any value, kept as it is (values that a later step interprets, such as attribute values).
  Field(std::string_view key, nlohmann::json* out);
  // A nested record.
  Field(std::string_view key, std::vector<Field> nested);
  // A list of records: each element decoded with the table that `fields` gives for it.
  template <class T>
  static Field List(std::string_view key, std::vector<T>* out, std::function<std::vector<Field>(T&)> fields);

  // A field read by `read`; `onNull` (when given) runs for a null value.
  Field(std::string_view key, Reader read, std::function<void()> onNull = {})
      : key_(key), read_(std::move(read)), onNull_(std::move(onNull)) {}

  // For a field kept as it is or read by its own reader that takes numbers only: a body read by its
  // table refuses a value of another kind (null aside) at its first byte, with WrongKind(key,
  // "number"), so that what it is not is never built.
  Field&& Numbers() &&;

  const std::string& Key() const { return key_; }
  const Reader& Read() const { return read_; }
  const std::function<void()>& OnNull() const { return onNull_; }
  // What the field can hold, for reading a body by its table (json::Shape).
  json::Shape::Member ShapeMember(Keys keys) const;

 private:
  // The kind of value the field holds, the error of another kind, and for a record or a list of
  // records the shape of its members when read leniently and strictly.
  void Holds(json::Shape::Kind kind, std::string fault, const std::vector<Field>* record = nullptr);

  std::string key_;
  Reader read_;
  std::function<void()> onNull_;
  json::Shape::Kind kind_ = json::Shape::Kind::Any;
  std::string fault_;
  std::shared_ptr<const json::Shape> lenient_;
  std::shared_ptr<const json::Shape> strict_;
};

// What a table's fields can hold: a body read by it is refused at the first byte of a value of the
// wrong kind, and members that match no field are not built.
json::Shape ShapeOf(const std::vector<Field>& fields, Keys keys);

// The error of a field whose value is of another kind: names the field and the kind expected.
json::DecodeError WrongKind(std::string_view key, std::string_view expected);

// Decodes a parsed value (an object, or null) by a table.
std::expected<void, json::DecodeError> DecodeValue(const nlohmann::json& value,
                                                   const std::vector<Field>& fields,
                                                   Keys keys = Keys::Lenient);
// The first JSON value of a body, for resources that look at its shape before they decode it;
// `expect` as in json::Parse.
json::Parsed ParseBody(const http::Request& request, json::Expect expect = json::Expect::AnyValue);
// The same for a body that carries secrets and is not read by a table: the parser's buffers are wiped
// as they are freed (json::Buffers::Wiped); the caller wipes the value's strings (WipeStrings) and the
// body (WipeBody) once they served.
json::Parsed ParseBodyWithSecrets(const http::Request& request);
// The same for a body that is then decoded by `fields`: where it is an object, only what the fields
// can hold is built, and a value of the wrong kind for a field is refused at its first byte with the
// error DecodeValue would give it.
json::Parsed ParseBody(const http::Request& request, const std::vector<Field>& fields, Keys keys);
// Decodes the first JSON value of a body by a table. An empty or oversized body, malformed JSON, a
// value that is not an object (refused from its first byte, before any parsing), or a field of the
// wrong kind fails the whole decoding.
std::expected<void, json::DecodeError> DecodeBody(const http::Request& request,
                                                  const std::vector<Field>& fields,
                                                  Keys keys = Keys::Lenient);
// For bodies that carry passwords: decodes as DecodeBody, then, whatever the outcome, overwrites every
// string of the parsed value and the body's own text (which keeps its length, all zero bytes); the
// parser's own buffers are wiped as they are freed (json::Buffers::Wiped), so that the decoded fields
// hold the only copies of the secrets; the handler wipes those once they served. Not covered: a body
// that is not well-formed JSON, whose text near the fault the parser copies into its error message.
std::expected<void, json::DecodeError> DecodeBodyAndWipe(http::Request& request,
                                                         const std::vector<Field>& fields,
                                                         Keys keys = Keys::Lenient);
// Overwrites the body's text in place; it keeps its length, all zero bytes.
void WipeBody(http::Request& request);
// Overwrites every string of a value in place (member names stay), at any depth and without
// recursion; the value keeps its shape.
void WipeStrings(nlohmann::json& value);

// Runs `wipe` when it goes out of scope, whichever way the handler leaves: for decoded fields that
// hold a password.
class WipeAtExit {
 public:
  explicit WipeAtExit(std::function<void()> wipe) : wipe_(std::move(wipe)) {}
  ~WipeAtExit() {
    if (wipe_) wipe_();
  }
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;

 private:
  std::function<void()> wipe_;
};

// For the resources that go on with what a broken body held: the members whose values were whole
// before a syntax fault are decoded (none when the body is no object), and a field of the wrong kind
// is left as it was while the others are read. The first fault is returned for the caller's record.
std::optional<json::DecodeError> DecodeBodyPartial(const http::Request& request,
                                                   const std::vector<Field>& fields);

template <class T>
Field Field::List(std::string_view key, std::vector<T>* out, std::function<std::vector<Field>(T&)> fields) {
  T probe{};
  const std::vector<Field> table = fields(probe);  // read for its keys and kinds only
  Field f(key,
          [key = std::string(key), out, fields = std::move(fields)](
              const nlohmann::json& v, Keys keys) -> std::expected<void, json::DecodeError> {
            if (!v.is_array()) return std::unexpected(WrongKind(key, "list"));
            std::vector<T> items(v.size());
            for (size_t i = 0; i < v.size(); ++i) {
              if (auto r = DecodeValue(v[i], fields(items[i]), keys); !r) return r;
            }
            *out = std::move(items);
            return {};
          });
  f.Holds(json::Shape::Kind::RecordList, WrongKind(key, "list").message, &table);
  return f;
}

}  // namespace quellis::frame
