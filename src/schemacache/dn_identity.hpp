#pragma once
// A schema-aware reading of which entry a DN names, built on the DN grammar of utils::ReadDN. Each
// attribute type counts by its OID, whichever of its names or its numeric form (with or without
// options) a DN spells it with, and each value by its attribute's equality rule: a case-exact value
// stays exact, a case-ignore one compares without the letter case of ASCII letters, and blanks count as
// the rule counts them. Every other difference (non-ASCII letter case, Unicode forms, a type the schema
// does not know, a rule this code does not know) keeps two values apart: two spellings may be told
// apart that the directory takes for one, but two entries are never taken for one.
//
// This decides no write: where a lock, a duplicate or a deletion depends on which entry a DN names, the
// entry is read and the DN the directory returns is compared byte for byte.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quellis::schemacache {

struct SchemaTables;

// What the schema says about the attribute types that can name an entry.
struct DNRules {
  struct Type {
    std::string oid;
    std::string equality;  // the equality rule's name or OID in lower case ("" when it has none)
  };
  std::unordered_map<std::string, size_t> byName;  // lower-case NAME or OID -> types
  std::vector<Type> types;
};

// The most SUP steps between a type without EQUALITY and the type whose rule it takes; a type further
// from any rule compares its values byte for byte. Real schemas stay within a few steps.
inline constexpr size_t kMaxSupSteps = 64;

// Rules from the "attributeTypes" values of a subschema entry; a type without EQUALITY takes its
// supertype's (at most kMaxSupSteps steps up). Descriptions that do not read are left out. Time is
// linear in the number of types. None when the calling thread's ScopedDeadline passed meanwhile.
std::optional<DNRules> BuildDNRules(std::span<const std::string> attributeTypes);

// The identity of the entry `dn` names under `rules` (none: no schema, every value byte for byte):
// two DNs name one entry exactly when their keys are equal. The key is for comparing and hashing only.
// Fails for text that does not read as a DN (utils::ReadDN).
std::expected<std::string, std::string> EntryKey(const DNRules* rules, std::string_view dn);

// The tree's rules, held for as long as the object lives.
class DNIdentity {
 public:
  explicit DNIdentity(std::string_view treeName);
  explicit DNIdentity(std::shared_ptr<const SchemaTables> tables);

  std::expected<std::string, std::string> Key(std::string_view dn) const;
  // Both name one entry. A text that is not a DN names only what its own bytes name.
  bool Same(std::string_view a, std::string_view b) const;

 private:
  std::shared_ptr<const SchemaTables> tables_;
};

}  // namespace quellis::schemacache
