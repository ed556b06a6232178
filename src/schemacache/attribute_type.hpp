#pragma once
// Attribute type descriptions ("attributeTypes" values of cn=schema): the JSON record `Attribute`,
// the parser from a description and the writer back to one.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellis::schemacache {

// One attribute type. JSON keys in field order; every key but "oid" is left out when empty.
struct Attribute {
  std::vector<std::string> Name;   // "name": one schema link per NAME alias
  std::string Oid;                 // "oid"
  std::string Desc;                // "desc"
  std::string Equality;            // "equality"
  std::string Ordering;            // "ordering"
  std::string Substring;           // "substring": the SUBSTR rule
  std::string Syntax;              // "syntax": schema link of the syntax
  int64_t Lowerlimit = 0;          // "lowerlimit": only ever set by requests
  int64_t Upperlimit = 0;          // "upperlimit": the bound in braces behind the syntax OID
  std::string Usage;               // "usage"
  std::vector<std::string> Flags;  // "flags": SINGLE-VALUE, NO-USER-MODIFICATION, COLLECTIVE in text order
  // "extensions": keyword -> value; the parser stores texts, requests may carry any JSON value.
  std::map<std::string, nlohmann::json> Extensions;

  bool operator==(const Attribute&) const = default;
};

// Reads one description by the schema grammar (description.hpp). Names and the syntax become schema
// links under `linkPrefix` (route base, "/", tree name; may be empty). Keywords beginning with "X-" are
// extensions (a list value as a list of texts); SUP, OBSOLETE and unknown keywords leave no trace.
// None when the text does not follow the grammar, or DESC, USAGE, a matching rule or SYNTAX has a list.
std::optional<Attribute> ReadAttributeType(std::string_view description, std::string_view linkPrefix);
// The same, with an empty record for a description that does not read.
Attribute ParseAttributeTypes(std::string_view description, std::string_view linkPrefix);

// The record as JSON text (no line feed).
std::string AttributeToJson(const Attribute& attribute);
void AppendAttributeJson(std::string& out, const Attribute& attribute);

// The description to store for `attribute` in `treeName`. Names and the syntax are read back from
// links or bare names; the syntax OID comes from the tree's syntax OID cache (OidMap), and without an
// entry there neither SYNTAX nor the bound is written. Other texts are written as they stand.
std::string getFormattedAttribute(std::string_view treeName, const Attribute& attribute);

}  // namespace quellis::schemacache
