#pragma once
// The schema resources: list, read, add and delete the attribute types, list, read, add, replace and
// delete the object classes, and list and read the syntaxes of the subschema entry "cn=schema", on the
// caller's session connection. Each handler runs behind the frame's prologue.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handlers/frame/frame.hpp"
#include "schemacache/attribute_type.hpp"
#include "schemacache/object_class.hpp"

namespace quellis::schema {

// --- Attribute types (GET list, GET one, POST, DELETE) ----------------------------------------------
void GetAllAttributes(frame::Caller& c);
void GetAttribute(frame::Caller& c);
void AddAttribute(frame::Caller& c);
void DeleteAttribute(frame::Caller& c);

// --- Object classes (GET list, GET one, POST, PUT, DELETE) ------------------------------------------
void GetObjectclasses(frame::Caller& c);
void GetObjectclass(frame::Caller& c);
void AddObjectclass(frame::Caller& c);
void UpdateObjectclass(frame::Caller& c);
void DeleteObjectclass(frame::Caller& c);

// --- Syntaxes (GET list, GET one) --------------------------------------------------------------------
void GetAllSyntaxes(frame::Caller& c);
void GetSyntax(frame::Caller& c);

// --- Request records -----------------------------------------------------------------------------------
// An `Attribute` as a request gives it: every key of the record ("lowerlimit" included), unknown keys
// ignored; none when the value is no such record.
std::optional<schemacache::Attribute> DecodeAttribute(const nlohmann::json& value);

// A default ACL template as a request gives it: "privileges" is kept as received, for FormACL.
struct ACLTemplateRequest {
  nlohmann::json Privileges;
  std::string Scope;
  std::string TrusteeDN;
  std::string Attribute;
};

// A `SchemaObjectClass` as a request gives it; its ACL templates stand beside the record.
struct ObjectClassRequest {
  schemacache::SchemaObjectClass Class;
  std::vector<ACLTemplateRequest> AclTemplates;  // "extensions"."X-SKARN_ACL_TEMPLATES"
};
std::optional<ObjectClassRequest> DecodeObjectClass(const nlohmann::json& value);

// --- Writing descriptions ------------------------------------------------------------------------------
// The description to store for a class: names, superior classes, attributes and containing classes
// read back from links or bare names, display names as they stand, each ACL template through FormACL
// with `linkPrefix`; "SUP Top" when there is no superior, the flags that are exactly "1".
std::string getFormattedObjectClass(std::string_view linkPrefix, const ObjectClassRequest& request);

// Whether a record can be written so that the description reads back as the record: every part
// written unquoted (OID, names, rules, usage; for a class also superiors, must, may, naming and
// containment names) is one word free of white space, quotes, "\", "(", ")", "{", "}" and "$"; flags
// are SINGLE-VALUE, NO-USER-MODIFICATION or COLLECTIVE, a class's kind ABSTRACT, STRUCTURAL, AUXILIARY
// or none, extension keys "X-" with letters, "-" and "_", the upper limit not negative; every quoted
// text (DESC, extension values, display names, ACL templates) holds no "'" and no "\" that is not
// followed by two hexadecimal digits (the description's escape), \27 and \5C excepted (they read back
// as a quote and a backslash).
bool IsWritable(const schemacache::Attribute& attribute);
bool IsWritable(std::string_view linkPrefix, const ObjectClassRequest& request);

}  // namespace quellis::schema
