/*
 * Turns a request body into a handler's variables by way of a table of Field entries. The table is
 * used twice: ShapeOf makes a shape from it that limits what the parser builds, then DecodeValue
 * looks up each field's key in the parsed value and calls its reader, which writes straight to the
 * target. Fields hold raw pointers to those targets, so the variables must outlive the decoding. A
 * failed decoding may leave some targets already written; DecodeBodyPartial relies on that and
 * reads on past faults.
 */
#include "handlers/frame/body.hpp"

#include <openssl/crypto.h>

#include <limits>

#include "text/text.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::frame {

namespace {

using Result = std::expected<void, json::DecodeError>;

constexpr std::string_view kUnknownField = "json: unknown field in a strict record";

// A whole number that fits T; floats ("2.0", "1e3") and strings are refused.
template <class T>
std::optional<T> WholeNumber(const nlohmann::json& v) {
  // is_number_integer() is also true for unsigned values, hence the second test: they go to the
  // branch below, because one above the int64_t maximum would not survive get<int64_t>().
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const int64_t n = v.get<int64_t>();
    if (n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  } else if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // The bound is checked before the cast, so nothing is cut off: with a 32-bit int, 3000000000
    // exceeds 2147483647 and is refused, while an int64_t field takes it.
    if (n <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
  }
  // Numbers out of range end here as well as floats and strings, so they too are reported as not
  // being a whole number.
  return std::nullopt;
}

template <class T>
Field::Reader IntegerReader(std::string key, T* out) {
  // The reader owns its copy of the key, since it may run long after the constructor's string_view
  // has gone. The target is written only once the number has passed, so a refused value leaves it
  // unchanged.
  return [key = std::move(key), out](const nlohmann::json& v, Keys) -> Result {
    auto n = WholeNumber<T>(v);
    if (!n) return std::unexpected(WrongKind(key, "whole number"));
    *out = *n;
    return {};
  };
}

}  // namespace

json::DecodeError WrongKind(std::string_view key, std::string_view expected) {
  return json::DecodeError{"json: field \"" + std::string(key) + "\" must be a " + std::string(expected)};
}

// Both shapes of a nested table are built now, because whether the body is read strictly is known
// only when it is decoded. Copies of the Field share them through the shared pointers.
void Field::Holds(json::Shape::Kind kind, std::string fault, const std::vector<Field>* record) {
  kind_ = kind;
  fault_ = std::move(fault);
  if (record != nullptr) {
    lenient_ = std::make_shared<const json::Shape>(ShapeOf(*record, Keys::Lenient));
    strict_ = std::make_shared<const json::Shape>(ShapeOf(*record, Keys::Strict));
  }
}

// Changes only what the shape tells the parser. The field's reader stays as it was, so DecodeValue
// on a value parsed without the table does not enforce the number.
Field&& Field::Numbers() && {
  Holds(json::Shape::Kind::Number, WrongKind(key_, "number").message);
  return std::move(*this);
}

// For a field without a nested table both pointers are null, so the choice matters only for
// records and lists of records.
json::Shape::Member Field::ShapeMember(Keys keys) const {
  return {key_, kind_, keys == Keys::Strict ? strict_ : lenient_, fault_};
}

json::Shape ShapeOf(const std::vector<Field>& fields, Keys keys) {
  json::Shape shape;
  shape.members.reserve(fields.size());
  for (const auto& f : fields) shape.members.push_back(f.ShapeMember(keys));
  shape.strict = keys == Keys::Strict;
  shape.unknownFault = std::string(kUnknownField);
  return shape;
}

Field::Field(std::string_view key, std::string* out)
    : Field(key, [key = std::string(key), out](const nlohmann::json& v, Keys) -> Result {
        if (!v.is_string()) return std::unexpected(WrongKind(key, "string"));
        *out = v.get<std::string>();
        return {};
      }) {
  Holds(json::Shape::Kind::String, WrongKind(key, "string").message);
}

Field::Field(std::string_view key, bool* out)
    : Field(key, [key = std::string(key), out](const nlohmann::json& v, Keys) -> Result {
        if (!v.is_boolean()) return std::unexpected(WrongKind(key, "boolean"));
        *out = v.get<bool>();
        return {};
      }) {
  Holds(json::Shape::Kind::Bool, WrongKind(key, "boolean").message);
}

Field::Field(std::string_view key, int64_t* out) : Field(key, IntegerReader(std::string(key), out)) {
  Holds(json::Shape::Kind::WholeNumber, WrongKind(key, "whole number").message);
}

Field::Field(std::string_view key, int* out) : Field(key, IntegerReader(std::string(key), out)) {
  Holds(json::Shape::Kind::WholeNumber, WrongKind(key, "whole number").message);
}

// The only constructor here that passes a null handler: {"n": null} resets the target, while a
// body without "n" leaves the earlier value.
Field::Field(std::string_view key, std::optional<int64_t>* out)
    : Field(
          key,
          [key = std::string(key), out](const nlohmann::json& v, Keys) -> Result {
            auto n = WholeNumber<int64_t>(v);
            if (!n) return std::unexpected(WrongKind(key, "whole number"));
            *out = *n;
            return {};
          },
          [out] { out->reset(); }) {
  Holds(json::Shape::Kind::WholeNumber, WrongKind(key, "whole number").message);
}

Field::Field(std::string_view key, std::vector<std::string>* out)
    : Field(key, [key = std::string(key), out](const nlohmann::json& v, Keys) -> Result {
        auto list = json::AsStringList(v);
        if (!list) return std::unexpected(WrongKind(key, "list of strings"));
        *out = std::move(*list);
        return {};
      }) {
  Holds(json::Shape::Kind::StringList, WrongKind(key, "list of strings").message);
}

// Holds is not called, so the kind stays Any and the parser accepts whatever comes, unless
// Numbers() narrows it.
Field::Field(std::string_view key, nlohmann::json* out)
    : Field(key, [out](const nlohmann::json& v, Keys) -> Result {
        *out = v;
        return {};
      }) {}

// The lambda copies the table instead of moving it, because the body below still needs it to build
// the shapes.
Field::Field(std::string_view key, std::vector<Field> nested)
    : Field(key,
            [nested](const nlohmann::json& v, Keys keys) -> Result { return DecodeValue(v, nested, keys); }) {
  Holds(json::Shape::Kind::Record, std::string(json::kObjectExpected), &nested);
}

std::expected<void, json::DecodeError> DecodeValue(const nlohmann::json& value,
                                                   const std::vector<Field>& fields, Keys keys) {
  if (value.is_null()) return {};
  if (!value.is_object()) return std::unexpected(json::DecodeError{std::string(json::kObjectExpected)});
  // Unknown keys are looked for before any field is read, so a stray key at this level leaves all
  // targets of this table untouched. A stray key inside a nested record is found only when that
  // record's turn comes.
  if (keys == Keys::Strict) {
    for (const auto& [key, unused] : value.items()) {
      bool known = false;
      for (const auto& f : fields) known = known || text::EqualFoldAscii(key, f.Key());
      if (!known) return std::unexpected(json::DecodeError{std::string(kUnknownField)});
    }
  }
  // Fields are read in table order, not in the order of the body, and the first fault ends the
  // loop. With dn before password in the table, {"password": 1, "dn": "a"} sets dn and then fails
  // on password.
  for (const auto& f : fields) {
    const nlohmann::json* v = json::FindKey(value, f.Key());
    if (v == nullptr) continue;
    if (v->is_null()) {
      if (f.OnNull()) f.OnNull()();
      continue;
    }
    if (auto r = f.Read()(*v, keys); !r) return r;
  }
  return {};
}

json::Parsed ParseBody(const http::Request& request, json::Expect expect) {
  auto body = request.Body();
  if (!body) return std::unexpected(json::DecodeError{body.error().message});
  return json::Parse(*body, expect);
}

json::Parsed ParseBodyWithSecrets(const http::Request& request) {
  auto body = request.Body();
  if (!body) return std::unexpected(json::DecodeError{body.error().message});
  return json::Parse(*body, json::Expect::AnyValue, json::Buffers::Wiped);
}

namespace {

// The body read along the shape of `fields`: only what they can hold is built, and a value of the
// wrong kind for one of them is refused at its first byte.
json::Parsed ParseShaped(const http::Request& request, const std::vector<Field>& fields, Keys keys,
                         json::Expect expect, json::Buffers buffers) {
  auto body = request.Body();
  if (!body) return std::unexpected(json::DecodeError{body.error().message});
  // The parser gets a pointer to this local, which lives until the parse has returned.
  const json::Shape shape = ShapeOf(fields, keys);
  return json::Parse(*body, expect, buffers, &shape);
}

}  // namespace

json::Parsed ParseBody(const http::Request& request, const std::vector<Field>& fields, Keys keys) {
  return ParseShaped(request, fields, keys, json::Expect::AnyValue, json::Buffers::Plain);
}

std::expected<void, json::DecodeError> DecodeBody(const http::Request& request,
                                                  const std::vector<Field>& fields, Keys keys) {
  // A table reads an object: a body of another kind is refused before any of it is parsed.
  auto parsed = ParseShaped(request, fields, keys, json::Expect::ObjectOrNull, json::Buffers::Plain);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // The shape has already refused wrong kinds while parsing; this pass stores the values and
  // applies the checks that readers make themselves.
  return DecodeValue(*parsed, fields, keys);
}

std::expected<void, json::DecodeError> DecodeBodyAndWipe(http::Request& request,
                                                         const std::vector<Field>& fields, Keys keys) {
  std::expected<void, json::DecodeError> decoded;
  {
    // The parser's own buffers held the secrets too: they are wiped as it lets them go.
    json::Parsed parsed =
        ParseShaped(request, fields, keys, json::Expect::ObjectOrNull, json::Buffers::Wiped);
    if (parsed) {
      decoded = DecodeValue(*parsed, fields, keys);
      // Runs whether or not DecodeValue succeeded, since a refused record can hold a password just
      // as well. It has to follow the decoding, which copies the strings out.
      WipeStrings(*parsed);
    } else {
      decoded = std::unexpected(parsed.error());
    }
  }
  // Comes last because parsing reads this very text, and stands outside the branches so that a
  // body that failed to parse is wiped too.
  WipeBody(request);
  return decoded;
}

void WipeBody(http::Request& request) {
  std::string& body = request.MutableBody();
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (!body.empty()) OPENSSL_cleanse(body.data(), body.size());
}

void WipeStrings(nlohmann::json& value) { json::WipeStrings(value); }

std::optional<json::DecodeError> DecodeBodyPartial(const http::Request& request,
                                                   const std::vector<Field>& fields) {
  auto body = request.Body();
  if (!body) return json::DecodeError{body.error().message};
  json::Prefix prefix = json::ParsePrefix(*body, json::Expect::ObjectOrNull);
  // A syntax fault takes the first place, so a wrong kind found later does not replace it in the
  // returned record.
  std::optional<json::DecodeError> fault = std::move(prefix.fault);
  if (!prefix.value.is_object()) {
    if (!prefix.value.is_null() && !fault) fault = json::DecodeError{std::string(json::kObjectExpected)};
    return fault;
  }
  for (const auto& f : fields) {
    const nlohmann::json* v = json::FindKey(prefix.value, f.Key());
    if (v == nullptr) continue;
    if (v->is_null()) {
      if (f.OnNull()) f.OnNull()();
      continue;
    }
    // The reader runs even when a fault is already held; only the error is then dropped. With two
    // wrong fields and a good third, the third is still stored and the first field's error is
    // returned.
    if (auto r = f.Read()(*v, Keys::Lenient); !r && !fault) fault = std::move(r.error());
  }
  return fault;
}

}  // namespace quellis::frame
