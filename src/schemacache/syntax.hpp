#pragma once
// Syntax descriptions ("ldapSyntaxes" values of cn=schema) and their JSON record `SchemaSyntax`.
// The directory writes each syntax as "( <oid> X-SKARN_SYNTAX '<number>' )"; the number is the
// server's own syntax number, which decides how values of the syntax are converted.
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quellis::schemacache {

// The "$schema" identifier of the JSON Schema draft-06 meta-schema.
inline constexpr std::string_view JsonSchemaDraft06 = "http://json-schema.org/draft-06/schema#";

// Descriptions of the server syntax numbers 0 to 30.
const std::array<std::string, 31>& SchemaDescriptions();

// The JSON form of values of a server syntax: property name -> {"type": type name}. Numbers without
// properties of their own (also those outside 0 to 30) give {"data":{"type":"string"}}.
nlohmann::json getSchemaProperties(int64_t syntaxNumber);

struct JsonSchema {
  std::string Id;                                        // "id": the syntax's link
  std::string Type;                                      // "type": always "object"
  std::string Description;                               // "description"
  std::string Schema;                                    // "$schema"
  nlohmann::json Properties = nlohmann::json::object();  // "properties"
};

struct SchemaSyntax {
  std::string Id;                                 // "id": link "<prefix>/schema/syntaxes/<syntax id>"
  std::string Oid;                                // "oid"
  std::string Desc;                               // "desc": always empty
  std::map<std::string, std::string> Extensions;  // "extensions": {"X-SKARN_SYNTAX": number as text}
  schemacache::JsonSchema JsonSchema;             // "jsonSchema"
  int64_t Number = 0;                             // the server syntax number (not written to JSON)
};

// Reads one syntax description by the schema grammar (description.hpp) with the link prefix
// `linkPrefix` (may be empty): its OID, and the value of X-SKARN_SYNTAX as the syntax number (base
// prefixes 0x, 0b, 0o and a leading 0 are read; an unreadable number is logged as "error parsing int
// value:..." and read as 0, one beyond the 64-bit range as the nearest limit; a description without
// X-SKARN_SYNTAX reads as an unreadable number). A value that does not read, whose X-SKARN_SYNTAX is a
// list, or whose number lies outside 0 to 30, has no description: none.
std::optional<SchemaSyntax> ParseSyntaxToJson(std::string_view value, std::string_view linkPrefix);

// While one lives, the calling thread's ParseSyntaxToJson logs nothing of an unreadable number: this
// counts them, and logs once when it ends how many there were, with the first cut to the server-text
// limit, as "<what>: <n> unreadable syntax numbers; the first: <text>". A server's schema is read at
// every listing, login and rebuild: one record per read, not one per value.
class UnreadableSyntaxTally {
 public:
  explicit UnreadableSyntaxTally(std::string what);
  ~UnreadableSyntaxTally();
  UnreadableSyntaxTally(const UnreadableSyntaxTally&) = delete;
  UnreadableSyntaxTally& operator=(const UnreadableSyntaxTally&) = delete;
  void Count(std::string_view error);

 private:
  std::string what_;
  size_t count_ = 0;
  std::string first_;
  UnreadableSyntaxTally* previous_;
};

std::string SchemaSyntaxToJson(const SchemaSyntax& syntax);
void AppendSchemaSyntaxJson(std::string& out, const SchemaSyntax& syntax);

}  // namespace quellis::schemacache
