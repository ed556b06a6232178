#pragma once
// Object class descriptions ("objectClasses" values of cn=schema) and their JSON record.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/acl.hpp"

namespace quellis::schemacache {

using TextList = std::optional<std::vector<std::string>>;  // none: not filled (JSON null)

// The server's extension keywords of a class. Flags are "1", "0", or "" when the keyword is absent.
struct ObjectclassExtension {
  TextList Naming;                                          // "X-SKARN_NAMING": attribute links
  TextList Containment;                                     // "X-SKARN_CONTAINMENT": object class links
  std::string NotContainer;                                 // "X-SKARN_NOT_CONTAINER"
  TextList Name;                                            // "X-SKARN_NAME": display names, plain
  std::string NonRemovable;                                 // "X-SKARN_NONREMOVABLE"
  std::optional<std::vector<utils::ACLType>> AclTemplates;  // "X-SKARN_ACL_TEMPLATES"
  std::string SparseOperational;                            // "X-SKARN_SPARSE_OPERATIONAL"
  std::string SparseRequired;                               // "X-SKARN_SPARSE_REQUIRED"
  std::string AmbiguousNaming;                              // "X-SKARN_AMBIGUOUS_NAMING"
  std::string AmbiguousContainment;                         // "X-SKARN_AMBIGUOUS_CONTAINMENT"
};

struct SchemaObjectClass {
  TextList Name;                   // "name": object class links
  std::string Oid;                 // "oid"
  TextList Sup;                    // "sup": object class links
  std::string Kind;                // "kind": ABSTRACT, STRUCTURAL or AUXILIARY
  TextList Must;                   // "must": attribute links
  TextList May;                    // "may": attribute links
  ObjectclassExtension Extension;  // "extensions"
};

// Reads one description; names, superior classes and attributes become links under `linkPrefix`.
// The kind is taken where a kind keyword (ABSTRACT, STRUCTURAL, AUXILIARY) stands; any other token at
// the place where the kind is expected is examined as usual, so no keyword is lost. A keyword
// standing last takes no value, a list without ")" runs to the end.
SchemaObjectClass parseObjectClassToJson(std::string_view description, std::string_view linkPrefix);

// The record as JSON (every key present; lists not filled are null, flags not set are "").
std::string ObjectClassToJson(const SchemaObjectClass& objectClass);

// The tokens of a description: a run of bytes that are neither white space nor quotes, or a quoted
// text with its quotes ("..." or '...'); other bytes are skipped.
std::vector<std::string> ObjectClassTokens(std::string_view description);

}  // namespace quellis::schemacache
