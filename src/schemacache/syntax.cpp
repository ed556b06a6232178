/*
 * Turns a syntax description into a record and the record into JSON. The description is split into
 * fields, the text of its number field is parsed in whichever base its prefix names, and the
 * resulting number picks both the descriptive text and the property list. An unreadable number
 * does not stop the read; it is reported to the tally living on the calling thread, or straight to
 * the log when there is none.
 */
#include "schemacache/syntax.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "json/writer.hpp"
#include "ldapclient/error.hpp"
#include "logger/logger.hpp"
#include "schemacache/description.hpp"
#include "schemacache/links.hpp"
#include "utils/dn.hpp"

namespace quellis::schemacache {
namespace {

struct IntParse {
  int64_t value = 0;
  std::string error;  // empty when the text was a valid number in range
};

// 99 is above every base used here, so a character such as '_' fails the caller's digit test.
// Letters beyond 'f' get values up to 35 and fail it too.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A signed 64-bit number whose base follows from its prefix: "0x" 16, "0b" 2, "0o" or a bare leading
// "0" 8, else 10. Out of range gives the nearest limit together with an error.
IntParse ParseIntAnyBase(std::string_view text) {
  IntParse r;
  const std::string quoted = ldapclient::QuoteText(text);
  auto syntaxError = [&] {
    r.value = 0;
    r.error = "parsing " + quoted + ": invalid syntax";
    return r;
  };
  std::string_view s = text;
  if (s.empty()) return syntaxError();
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return syntaxError();
  }
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with at least one character after it. A bare "0x" therefore falls to
    // the octal branch, where 'x' is worth 33 and is refused as a digit.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves no digits after this step, and the loop below then yields 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Accumulate the magnitude; anything above 2^63 is out of range for either sign.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= base) return syntaxError();
    // Reading goes on after an overflow so that a bad digit further along is still reported as
    // invalid syntax.
    if (overflow) continue;
    // Compares by division because the product itself could wrap. In base 10 with next digit 8, a
    // magnitude of 922337203685477580 still passes and becomes exactly 2^63.
    if (magnitude > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // 2^63 fits only with a minus sign, as the lowest 64-bit value; without one it is one too large.
  if (!negative && magnitude == kLimit) overflow = true;
  if (overflow) {
    r.value = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    r.error = "parsing " + quoted + ": value out of range";
    return r;
  }
  // Negates in unsigned arithmetic, since 2^63 has no positive signed form to negate. A magnitude
  // of 1 becomes all one bits, which converts to -1.
  r.value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
  return r;
}

}  // namespace

// The position in the array is the syntax number, so the order must not change. The array is built
// on the first call and shared afterwards.
const std::array<std::string, 31>& SchemaDescriptions() {
  static const std::array<std::string, 31> descriptions = {
      "Unknown",
      "Distinguished name",
      "Case exact string",
      "Case ignore string",
      "Printable string",
      "Numeric string",
      "Case ignore list",
      "Boolean",
      "Integer",
      "Octet string",
      "Telephone number",
      "Fax number",
      "Net address",
      "Octet list",
      "Email address",
      "Path",
      "Replica pointer",
      "Object acl",
      "Postal address",
      "Time stamp",
      "Class name",
      "Stream",
      "Counter",
      "Back link",
      "Time",
      "Typed name",
      "Hold",
      "Interval",
      "Blob",
      "Integer64",
      "Count",
  };
  return descriptions;
}

// The type texts are labels copied to the output as they stand, not checked against the JSON
// Schema type names. The differing case of "array of string" and "Array of base64" is pinned by
// the tests.
nlohmann::json getSchemaProperties(int64_t syntaxNumber) {
  std::vector<std::pair<const char*, const char*>> props;
  switch (syntaxNumber) {
    case 0:
      props = {{"attrName", "string"}, {"syntaxID", "number"}, {"valueLen", "number"}, {"value", "number"}};
      break;
    case 6:
      props = {{"list", "array of string"}};
      break;
    case 7:
      props = {{"data", "boolean"}};
      break;
    case 8:
    case 22:
    case 24:
    case 27:
    case 29:
    case 30:
      props = {{"data", "number"}};
      break;
    case 9:
    case 12:
      props = {{"data", "base64"}};
      break;
    case 11:
      props = {{"telephoneNumber", "string"},
               {"bitCount", "number"},
               {"byteCount", "number"},
               {"bitString", "string"}};
      break;
    case 13:
    case 16:
      props = {{"list", "Array of base64"}};
      break;
    case 14:
      props = {{"type", "number"}, {"address", "string"}};
      break;
    case 15:
      props = {{"nameSpaceType", "number"}, {"volumeDN", "string"}, {"volumePath", "string"}};
      break;
    case 17:
      props = {{"privileges", "array of interface"},
               {"scope", "string"},
               {"trusteeDN", "string"},
               {"attribute", "string"}};
      break;
    case 19:
      props = {{"time", "number"}, {"replicaNumber", "number"}, {"eventID", "number"}};
      break;
    case 21:
      props = {{"length", "number"}, {"data", "number"}};
      break;
    case 23:
      props = {{"remoteID", "number"}, {"serverDN", "string"}};
      break;
    case 25:
      props = {{"entryDN", "string"}, {"level", "number"}, {"interval", "number"}};
      break;
    case 26:
      props = {{"amount", "number"}, {"entryDN", "string"}};
      break;
    default:
      props = {{"data", "string"}};
      break;
  }
  nlohmann::json out = nlohmann::json::object();
  // The JSON object sorts its keys, so the order of the lists above does not show: number 14
  // prints "address" before "type".
  for (const auto& [name, type] : props) out[name] = {{"type", type}};
  return out;
}

namespace {
// The innermost tally living on this thread, or null. It does not own the object.
thread_local UnreadableSyntaxTally* tTally = nullptr;
}  // namespace

// Keeps the tally it displaces so that tallies can nest. They must end in reverse order and on the
// thread that created them, or the pointer would be restored wrongly.
UnreadableSyntaxTally::UnreadableSyntaxTally(std::string what) : what_(std::move(what)), previous_(tTally) {
  tTally = this;
}

UnreadableSyntaxTally::~UnreadableSyntaxTally() {
  // Comes before the early return: a tally that counted nothing must also unhook itself, or later
  // reads would reach a dead object.
  tTally = previous_;
  if (count_ == 0) return;
  logger::LogEventError(what_ + ": " + std::to_string(count_) +
                        " unreadable syntax numbers; the first: " + "error parsing int value:" + first_);
}

void UnreadableSyntaxTally::Count(std::string_view error) {
  // Keeps just the first text, already cut, so memory does not grow with the number of bad values.
  if (count_++ == 0) first_ = ldapclient::CutServerText(std::string(error));
}

std::optional<SchemaSyntax> ParseSyntaxToJson(std::string_view value, std::string_view linkPrefix) {
  const std::optional<Description> read = ReadDescription(value);
  if (!read) return std::nullopt;
  // A description without the number (the directory's own syntaxes) reads as an invalid number: 0.
  std::string_view numberText;
  for (const DescriptionField& field : read->fields) {
    // The scan runs through all fields, so if the keyword came twice the later one would decide.
    if (field.keyword != "X-SKARN_SYNTAX") continue;
    if (field.list) return std::nullopt;
    numberText = field.values.front();
  }
  SchemaSyntax syntax;
  syntax.Oid = read->oid;
  std::string path(linkPrefix);
  path.append(SyntaxesPath).append(SyntaxIdOf(syntax.Oid));
  // The joined path is encoded as a whole, so slashes inside the prefix are encoded too:
  // "/Quellis/v1/t1" begins the link as "/Quellis%2Fv1%2Ft1".
  syntax.Id = utils::EncodeLink(path);

  const IntParse number = ParseIntAnyBase(numberText);
  // An error does not refuse the value by itself. Invalid syntax leaves 0, which passes the range
  // test below, while an overflow leaves a 64-bit limit, which fails it.
  if (!number.error.empty()) {
    if (tTally != nullptr) {
      tTally->Count(number.error);
    } else {
      logger::LogEventError("error parsing int value:" + ldapclient::CutServerText(number.error));
    }
  }
  // Also keeps the array index further down within bounds.
  if (number.value < 0 || number.value >= static_cast<int64_t>(SchemaDescriptions().size()))
    return std::nullopt;

  syntax.Number = number.value;
  // Written from the parsed number, not the server's text: '0x1A' comes out as "26".
  syntax.Extensions["X-SKARN_SYNTAX"] = std::to_string(number.value);
  syntax.JsonSchema.Id = syntax.Id;
  syntax.JsonSchema.Type = "object";
  syntax.JsonSchema.Description = SchemaDescriptions()[static_cast<size_t>(number.value)];
  syntax.JsonSchema.Schema = std::string(JsonSchemaDraft06);
  syntax.JsonSchema.Properties = getSchemaProperties(number.value);
  return syntax;
}

// Appends without clearing `out`, so a caller can build a larger text around the record. The order
// of the calls is the order of the fields in the output.
void AppendSchemaSyntaxJson(std::string& out, const SchemaSyntax& s) {
  json::Writer w(out);
  w.BeginObject().StringField("id", s.Id).StringField("oid", s.Oid).StringField("desc", s.Desc);
  w.Key("extensions").BeginObject();
  for (const auto& [key, value] : s.Extensions) w.StringField(key, value);
  w.EndObject();
  w.Key("jsonSchema")
      .BeginObject()
      .StringField("id", s.JsonSchema.Id)
      .StringField("type", s.JsonSchema.Type)
      .StringField("description", s.JsonSchema.Description)
      .StringField("$schema", s.JsonSchema.Schema)
      .ValueField("properties", s.JsonSchema.Properties)
      .EndObject();
  w.EndObject();
}

std::string SchemaSyntaxToJson(const SchemaSyntax& syntax) {
  std::string out;
  AppendSchemaSyntaxJson(out, syntax);
  return out;
}

}  // namespace quellis::schemacache
