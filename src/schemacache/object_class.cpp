/*
 * Turns the text of an object class description into a record, and such a record into JSON.
 * ReadObjectClass lets ReadDescription split the text into keyword fields, then walks them once
 * and stores the values of the known keywords as links, plain text, ACL values or flags. A keyword
 * that comes twice keeps its last values, because every branch assigns and none appends.
 * ObjectClassToJson works from the record alone and writes its keys in a fixed order.
 */
#include "schemacache/object_class.hpp"

#include "json/writer.hpp"
#include "schemacache/description.hpp"
#include "schemacache/links.hpp"

namespace quellis::schemacache {
namespace {

// Gives one link per name in the same order. No names give an empty list, which still counts as
// filled once it is stored in a TextList.
std::vector<std::string> Links(const std::vector<std::string>& names, std::string_view prefix,
                               std::string_view kind) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& name : names) out.push_back(SchemaLink(prefix, kind, name));
  return out;
}

void JsonList(json::Writer& w, std::string_view key, const TextList& list) {
  w.Key(key);
  // A keyword that was absent gives null, while one written as "( )" gives [].
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& v : *list) w.String(v);
  w.EndArray();
}

}  // namespace

std::optional<SchemaObjectClass> ReadObjectClass(std::string_view description, std::string_view linkPrefix) {
  std::optional<Description> read = ReadDescription(description);
  if (!read) return std::nullopt;
  SchemaObjectClass oc;
  oc.Oid = std::move(read->oid);
  ObjectclassExtension& ext = oc.Extension;
  for (DescriptionField& field : read->fields) {
    const std::string& t = field.keyword;
    // Not const, so that the X-SKARN_NAME branch can move the strings out instead of copying them.
    std::vector<std::string>& values = field.values;
    if (t == "ABSTRACT" || t == "STRUCTURAL" || t == "AUXILIARY") {
      oc.Kind = t;
    } else if (t == "NAME") {
      oc.Name = Links(values, linkPrefix, ObjectClassesPath);
    } else if (t == "SUP") {
      oc.Sup = Links(values, linkPrefix, ObjectClassesPath);
    } else if (t == "MUST") {
      oc.Must = Links(values, linkPrefix, AttributesPath);
    } else if (t == "MAY") {
      oc.May = Links(values, linkPrefix, AttributesPath);
    } else if (t == "X-SKARN_NAMING") {
      ext.Naming = Links(values, linkPrefix, AttributesPath);
    } else if (t == "X-SKARN_CONTAINMENT") {
      ext.Containment = Links(values, linkPrefix, ObjectClassesPath);
    } else if (t == "X-SKARN_NAME") {
      ext.Name = std::move(values);
    } else if (t == "X-SKARN_ACL_TEMPLATES") {
      std::vector<utils::ACLType> templates;
      // Each value adds one entry, even one with too few fields, so entries match the values in
      // count and order.
      for (const auto& m : values) templates.push_back(utils::ParseACL(m, linkPrefix));
      ext.AclTemplates = std::move(templates);
    } else {
      // Picks the flag member to set; a keyword matched nowhere, such as DESC, gives null and is
      // skipped.
      std::string* flag = t == "X-SKARN_NOT_CONTAINER"           ? &ext.NotContainer
                          : t == "X-SKARN_NONREMOVABLE"          ? &ext.NonRemovable
                          : t == "X-SKARN_SPARSE_OPERATIONAL"    ? &ext.SparseOperational
                          : t == "X-SKARN_SPARSE_REQUIRED"       ? &ext.SparseRequired
                          : t == "X-SKARN_AMBIGUOUS_NAMING"      ? &ext.AmbiguousNaming
                          : t == "X-SKARN_AMBIGUOUS_CONTAINMENT" ? &ext.AmbiguousContainment
                                                                 : nullptr;
      // The list test comes first, so front() is not reached for an empty list. A list reads "0"
      // even when its only value is 1.
      if (flag) *flag = !field.list && values.front() == "1" ? "1" : "0";
    }
  }
  return oc;
}

SchemaObjectClass parseObjectClassToJson(std::string_view description, std::string_view linkPrefix) {
  return ReadObjectClass(description, linkPrefix).value_or(SchemaObjectClass{});
}

std::string ObjectClassToJson(const SchemaObjectClass& oc) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  JsonList(w, "name", oc.Name);
  w.StringField("oid", oc.Oid);
  JsonList(w, "sup", oc.Sup);
  w.StringField("kind", oc.Kind);
  JsonList(w, "must", oc.Must);
  JsonList(w, "may", oc.May);
  const ObjectclassExtension& e = oc.Extension;
  w.Key("extensions").BeginObject();
  JsonList(w, "X-SKARN_NAMING", e.Naming);
  JsonList(w, "X-SKARN_CONTAINMENT", e.Containment);
  w.StringField("X-SKARN_NOT_CONTAINER", e.NotContainer);
  JsonList(w, "X-SKARN_NAME", e.Name);
  w.StringField("X-SKARN_NONREMOVABLE", e.NonRemovable);
  w.Key("X-SKARN_ACL_TEMPLATES");
  if (!e.AclTemplates) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& acl : *e.AclTemplates) utils::WriteJson(w, acl);
    w.EndArray();
  }
  w.StringField("X-SKARN_SPARSE_OPERATIONAL", e.SparseOperational);
  w.StringField("X-SKARN_SPARSE_REQUIRED", e.SparseRequired);
  w.StringField("X-SKARN_AMBIGUOUS_NAMING", e.AmbiguousNaming);
  w.StringField("X-SKARN_AMBIGUOUS_CONTAINMENT", e.AmbiguousContainment);
  w.EndObject();
  w.EndObject();
  return out;
}

}  // namespace quellis::schemacache
