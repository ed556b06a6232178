/*
 * Converts the criteria, the dynamic members page and the policy to and from JSON. Writing nests:
 * each WriteJson emits its own keys and hands inner records to their own overloads. Reading works
 * through the tables that Fields returns, which tie a key to a member or to a decoding function.
 * These tables hold pointers and references into the record they were built from, so it must
 * outlive them and stay where it is. The two directions are not mirror images, since the page
 * accepts a password that is not written and empty lists are written as null.
 */
#include "handlers/entitlement/criteria.hpp"

namespace quellis::entitlement {

namespace {

// A list written as null when empty, as every list of these records.
template <class T>
void WriteList(json::Writer& w, std::string_view key, const std::vector<T>& items) {
  w.Key(key);
  if (items.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : items) {
    // Chosen at compile time, so a new item type needs a WriteJson overload, while strings are
    // written directly.
    if constexpr (std::is_same_v<T, std::string>) {
      w.String(item);
    } else {
      WriteJson(w, item);
    }
  }
  w.EndArray();
}

// The attribute definition a client sends back: the keys of its JSON record.
std::vector<frame::Field> AttributeFields(schemacache::Attribute& a) {
  // The entries point into the caller's definition, so decoding changes it in place.
  return {{"name", &a.Name},
          {"oid", &a.Oid},
          {"desc", &a.Desc},
          {"equality", &a.Equality},
          {"ordering", &a.Ordering},
          {"substring", &a.Substring},
          {"syntax", &a.Syntax},
          {"lowerlimit", &a.Lowerlimit},
          {"upperlimit", &a.Upperlimit},
          {"usage", &a.Usage},
          {"flags", &a.Flags},
          frame::Field("extensions",
                       [&a](const nlohmann::json& v, frame::Keys) -> std::expected<void, json::DecodeError> {
                         // The kind is checked before the clearing, so a value that is no object
                         // leaves the earlier extensions alone. Clearing then makes the new keys
                         // replace the old ones instead of mixing with them.
                         if (!v.is_object()) return std::unexpected(frame::WrongKind("extensions", "object"));
                         a.Extensions.clear();
                         for (const auto& [k, x] : v.items()) a.Extensions[k] = x;
                         return {};
                       })};
}

}  // namespace

// The operation goes out as it is held, so presence keys keep the "U::" that the filter XML drops.
void WriteJson(json::Writer& w, const SPCriteriaRow& r) {
  w.BeginObject()
      .StringField("attribute", r.attribute)
      .StringField("operation", r.operation)
      .StringField("value", r.value)
      .StringField("rowOperation", r.rowOperation);
  WriteList(w, "operationsList", r.operationsList);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SPCriteriaGroup& r) {
  w.BeginObject();
  WriteList(w, "rows", r.rows);
  w.StringField("groupOperation", r.groupOperation).EndObject();
}

void WriteJson(json::Writer& w, const SPSelectionCriteria& r) {
  w.BeginObject().StringField("types", r.types);
  // Missing groups and an empty list both come out as null, so a reader of this JSON cannot tell
  // them apart. The conditional makes a temporary copy of the list, which lives until the call
  // returns.
  WriteList(w, "groups", r.groups ? *r.groups : std::vector<SPCriteriaGroup>{});
  w.EndObject();
}

void WriteJson(json::Writer& w, const SPAttributesInfo& r) {
  std::string attribute;
  // The definition is rendered to text first and inserted raw, so that text has to be one complete
  // JSON value.
  schemacache::AppendAttributeJson(attribute, r.attribute);
  w.BeginObject().RawField("attribute", attribute);
  WriteList(w, "operations", r.operations);
  w.EndObject();
}

void WriteJson(json::Writer& w, const SPDynamicPageInfo& r) {
  w.BeginObject()
      .StringField("searchIdentity", r.searchIdentity)
      .IntField("searchScope", r.searchScope)
      .StringField("searchBase", r.searchBase)
      .Key("selectionCriteria");
  WriteJson(w, r.selectionCriteria);
  WriteList(w, "attributesInfo", r.attributesInfo);
  // A page whose classes were never set holds a JSON null, which fails the array test, so the key
  // is absent here where the other lists would show null.
  if (r.typeClasses.is_array() && !r.typeClasses.empty()) w.ValueField("typeClasses", r.typeClasses);
  w.EndObject();
}

std::vector<frame::Field> Fields(SPCriteriaRow& r) {
  return {{"attribute", &r.attribute},
          {"operation", &r.operation},
          {"value", &r.value},
          {"rowOperation", &r.rowOperation},
          {"operationsList", &r.operationsList}};
}

std::vector<frame::Field> Fields(SPCriteriaGroup& r) {
  return {frame::Field::List<SPCriteriaRow>("rows", &r.rows, [](SPCriteriaRow& x) { return Fields(x); }),
          {"groupOperation", &r.groupOperation}};
}

std::vector<frame::Field> Fields(SPSelectionCriteria& r) {
  return {{"types", &r.types},
          frame::Field(
              "groups",
              [&r](const nlohmann::json& v, frame::Keys keys) -> std::expected<void, json::DecodeError> {
                if (!v.is_array()) return std::unexpected(frame::WrongKind("groups", "list"));
                // Decoded into a local list that is moved over only at the end: if the second of
                // three groups fails, the record keeps the groups it had. An empty JSON list skips
                // the loop and still sets a list of size zero, which is how it stays distinct from
                // a missing key.
                std::vector<SPCriteriaGroup> groups(v.size());
                for (size_t i = 0; i < v.size(); ++i) {
                  if (auto ok = frame::DecodeValue(v[i], Fields(groups[i]), keys); !ok) return ok;
                }
                r.groups = std::move(groups);
                return {};
              },
              [&r] { r.groups.reset(); })};
}

std::vector<frame::Field> Fields(SPAttributesInfo& r) {
  return {
      frame::Field("attribute",
                   [&r](const nlohmann::json& v, frame::Keys keys) -> std::expected<void, json::DecodeError> {
                     return frame::DecodeValue(v, AttributeFields(r.attribute), keys);
                   }),
      {"operations", &r.operations}};
}

std::vector<frame::Field> Fields(SPDynamicPageInfo& r) {
  return {{"searchIdentity", &r.searchIdentity},
          {"searchScope", &r.searchScope},
          {"searchBase", &r.searchBase},
          {"selectionCriteria", Fields(r.selectionCriteria)},
          frame::Field::List<SPAttributesInfo>("attributesInfo", &r.attributesInfo,
                                               [](SPAttributesInfo& x) { return Fields(x); }),
          frame::Field("typeClasses",
                       [&r](const nlohmann::json& v, frame::Keys) -> std::expected<void, json::DecodeError> {
                         // Only the outer kind is checked; the class records inside are kept
                         // without being looked at.
                         if (!v.is_array()) return std::unexpected(frame::WrongKind("typeClasses", "list"));
                         r.typeClasses = v;
                         return {};
                       }),
          {"searchPwd", &r.searchPwd}};
}

void WriteJson(json::Writer& w, const EntitlementPolicy& r) {
  w.BeginObject()
      .StringField("name", r.name)
      .StringField("entitlementPolicyDN", r.entitlementPolicyDN)
      .StringField("description", r.description)
      .Key("dynamicMembersPageInfo");
  // The key written just before needs its value next, so nothing may be written between the two.
  WriteJson(w, r.dynamicMembersPageInfo);
  w.ValueField("staticMembersPageInfo", r.staticMembersPageInfo)
      .ValueField("entitlementsPageInfo", r.entitlementsPageInfo)
      .EndObject();
}

// The dynamic page's table is built at once and refers to the member inside this policy, so the
// policy must not be moved or copied elsewhere between this call and the decoding.
std::vector<frame::Field> Fields(EntitlementPolicy& r) {
  return {{"name", &r.name},
          {"entitlementPolicyDN", &r.entitlementPolicyDN},
          {"description", &r.description},
          {"dynamicMembersPageInfo", Fields(r.dynamicMembersPageInfo)},
          {"staticMembersPageInfo", &r.staticMembersPageInfo},
          {"entitlementsPageInfo", &r.entitlementsPageInfo}};
}

}  // namespace quellis::entitlement
