#pragma once
// The JSON answer writer of the service: every answer body and every log record is written with it.
// Output rules: records keep their declared field order, generic maps (nlohmann objects) come out
// with keys in byte order, "<", ">" and "&" inside strings become \u003c, \u003e and \u0026, bytes
// that are not valid UTF-8 become \ufffd, and floating values take the shortest text that reads back
// to the same value (no trailing ".0"). Everything appends into one caller-owned std::string.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quellis::json {

// Appends `s` as a quoted JSON string with the escaping rules above.
void AppendString(std::string& out, std::string_view s);
// Appends `s` escaped as inside a JSON string, without the surrounding quotes.
void AppendEscaped(std::string& out, std::string_view s);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Shortest round-trip text; exponent form below 1e-6 and from 1e21 on ("1e-7", "1e+21").
// NaN and the infinities, which JSON cannot carry, are written as null.
void AppendDouble(std::string& out, double v);
// Any parsed or built value; object keys in byte order. Binary values are written as null.
void AppendValue(std::string& out, const nlohmann::json& v);

// `v` as JSON text.
std::string Serialize(const nlohmann::json& v);
// `v` as an answer body: JSON text followed by a line feed.
std::string Answer(const nlohmann::json& v);
// A message as a JSON string answer: the quoted text followed by a line feed.
std::string StringAnswer(std::string_view message);

// Streaming writer for records with declared field order. Commas and colons are placed by the
// writer; the caller only says what comes next. Appends into `out` (or an internal buffer), so a
// record costs no allocation beyond the growth of that one string.
//
//   std::string body;
//   json::Writer w(body);
//   w.BeginObject().StringField("dn", dn).IntField("code", 32).EndObject().Finish();
class Writer {
 public:
  Writer() : out_(&own_) {}
  explicit Writer(std::string& out) : out_(&out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // Object key; the next call writes its value.
  Writer& Key(std::string_view key);
  // Object key already written as a JSON string (quotes included), as a key of many records is kept;
  // counted against the answer budget as Key counts it.
  Writer& QuotedKey(std::string_view quoted);

  Writer& String(std::string_view v);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A generic value (maps in byte order).
  Writer& Value(const nlohmann::json& v);
  // Text that already is valid JSON (for example a record serialized earlier).
  Writer& Raw(std::string_view jsonText);

  Writer& StringField(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& IntField(std::string_view key, int64_t v) { return Key(key).Int(v); }
  Writer& UintField(std::string_view key, uint64_t v) { return Key(key).Uint(v); }
  Writer& DoubleField(std::string_view key, double v) { return Key(key).Double(v); }
  Writer& BoolField(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& NullField(std::string_view key) { return Key(key).Null(); }
  Writer& ValueField(std::string_view key, const nlohmann::json& v) { return Key(key).Value(v); }
  Writer& RawField(std::string_view key, std::string_view jsonText) { return Key(key).Raw(jsonText); }

  // Room for `bytes` more of text, so that what follows does not grow the text by copies of itself;
  // never more than what the request's answer budget has left.
  void Reserve(size_t bytes);

  // Ends an answer: appends the line feed.
  Writer& Finish();

  // The text written so far (the caller's string when one was given).
  const std::string& Text() const { return *out_; }
  // Moves the internal buffer out (only for a writer made without a caller's string).
  std::string Take() { return std::move(own_); }

 private:
  void BeforeValue();

  std::string own_;
  std::string* out_;
  // One byte per open container: '0' before its first element, '1' after. Short enough for the
  // string's inline storage at ordinary depths.
  std::string stack_;
  bool afterKey_ = false;
};

}  // namespace quellis::json
