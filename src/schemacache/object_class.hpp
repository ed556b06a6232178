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

// Reads one description by the schema grammar (description.hpp); names, superior classes and
// attributes become links under `linkPrefix`. The kind is the last of ABSTRACT, STRUCTURAL and
// AUXILIARY that stands in it; a server flag reads "1" for the value 1 and "0" for any other. None when
// the text does not follow the grammar.
std::optional<SchemaObjectClass> ReadObjectClass(std::string_view description, std::string_view linkPrefix);
// The same, with an empty record for a description that does not read.
SchemaObjectClass parseObjectClassToJson(std::string_view description, std::string_view linkPrefix);

// The record as JSON (every key present; lists not filled are null, flags not set are "").
std::string ObjectClassToJson(const SchemaObjectClass& objectClass);

}  // namespace quellis::schemacache
