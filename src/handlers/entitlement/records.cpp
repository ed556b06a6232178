// The JSON forms of the entitlement records: written in their declared key order with the omission
// rules of each record, and read back (strictly where the caller asks) from what the writers produce.
#include "handlers/entitlement/entitlements.hpp"
#include "json/decode.hpp"

namespace quellis::entitlement {

namespace {

using Result = std::expected<void, json::DecodeError>;

// A string key written only when the value is not empty.
void OptionalString(json::Writer& w, std::string_view key, std::string_view value) {
  // An empty value and a missing one therefore look the same to whoever reads the JSON.
  if (!value.empty()) w.StringField(key, value);
}

// Writes [] for an empty vector. Callers whose record wants null or no key at all test for
// emptiness before they call this.
template <class T>
void List(json::Writer& w, const std::vector<T>& items) {
  w.BeginArray();
  for (const auto& item : items) WriteJson(w, item);
  w.EndArray();
}

// A list of records read with each element's table.
template <class T>
frame::Field RecordList(std::string_view key, std::vector<T>* out) {
  // Fields(item) binds to the members of one element, so the table is built anew for each. The
  // field keeps the pointer to the vector, which must outlive the decoding.
  return frame::Field::List<T>(key, out, [](T& item) { return Fields(item); });
}

// The string under `key`; empty when there is none or it is no string.
std::string_view StringMember(const nlohmann::json& node, const char* key) {
  // The view points into the node's own string and is valid only while the node lives unchanged. A
  // node that is no object has no such key and also gives an empty view.
  auto it = node.find(key);
  return it != node.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : "";
}

// The interpretive-variables tree: an element {"Space","Tag","Attr","Child"}, text and comments
// {"Data"}, processing instructions {"Target","Inst"}. Written in that key order whatever order the
// value holds its keys in.
void WriteTree(json::Writer& w, const nlohmann::json& node) {
  auto text = [&node](const char* key) { return StringMember(node, key); };
  w.BeginObject();
  // The kind of node is told by its keys, Data first. Whatever has none of the marking keys is
  // written as an element, so {} becomes {"Space":"","Tag":"","Attr":null,"Child":null}.
  if (node.contains("Data")) {
    w.StringField("Data", text("Data"));
  } else if (node.contains("Target") || node.contains("Inst")) {
    w.StringField("Target", text("Target")).StringField("Inst", text("Inst"));
  } else {
    w.StringField("Space", text("Space")).StringField("Tag", text("Tag")).Key("Attr");
    const auto attrs = node.find("Attr");
    // A missing, wrongly typed or empty list is written as null, never as []. Child follows the
    // same rule.
    if (attrs == node.end() || !attrs->is_array() || attrs->empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& a : *attrs) {
        auto field = [&a](const char* key) { return StringMember(a, key); };
        w.BeginObject()
            .StringField("Space", field("Space"))
            .StringField("Key", field("Key"))
            .StringField("Value", field("Value"))
            .EndObject();
      }
      w.EndArray();
    }
    w.Key("Child");
    const auto children = node.find("Child");
    if (children == node.end() || !children->is_array() || children->empty()) {
      w.Null();
    } else {
      w.BeginArray();
      // Recurses once per level, so the stack used grows with the depth of the tree.
      for (const auto& c : *children) WriteTree(w, c);
      w.EndArray();
    }
  }
  w.EndObject();
}

// Declared ahead because the two readers call each other: an element reads its children through
// this one, which hands nested elements back.
std::expected<nlohmann::json, json::DecodeError> ReadTreeNode(const nlohmann::json& v, frame::Keys keys);

// One element of the tree, its keys checked like a record's.
std::expected<nlohmann::json, json::DecodeError> ReadTreeElement(const nlohmann::json& v, frame::Keys keys) {
  if (!v.is_object()) return std::unexpected(json::DecodeError{"json: an object was expected"});
  std::string space, tag;
  // Both start as JSON null, which also counts as empty, so a key that is not sent ends up as null
  // below.
  nlohmann::json attrs, children;
  // The callbacks write into the locals above by reference, so the table must not outlive this
  // call.
  std::vector<frame::Field> fields{
      {"Space", &space},
      {"Tag", &tag},
      frame::Field(
          "Attr",
          [&attrs](const nlohmann::json& list, frame::Keys k) -> Result {
            if (!list.is_array()) return std::unexpected(frame::WrongKind("Attr", "list"));
            attrs = nlohmann::json::array();
            for (const auto& a : list) {
              if (!a.is_object()) return std::unexpected(frame::WrongKind("Attr", "list of objects"));
              std::string s, key, value;
              // The caller's key mode is passed down, so attributes are held to the same
              // strictness as the element around them.
              if (auto r = frame::DecodeValue(a, {{"Space", &s}, {"Key", &key}, {"Value", &value}}, k); !r) {
                return r;
              }
              // Three pairs that each begin with a string make a JSON object here, not an array of
              // arrays.
              attrs.push_back({{"Space", s}, {"Key", key}, {"Value", value}});
            }
            return {};
          }),
      frame::Field("Child",
                   [&children](const nlohmann::json& list, frame::Keys k) -> Result {
                     if (!list.is_array()) return std::unexpected(frame::WrongKind("Child", "list"));
                     children = nlohmann::json::array();
                     for (const auto& c : list) {
                       // The first bad child ends the reading, and its error is passed up
                       // unchanged through all levels.
                       auto node = ReadTreeNode(c, k);
                       if (!node) return std::unexpected(std::move(node.error()));
                       children.push_back(std::move(*node));
                     }
                     return {};
                   }),
  };
  // The locals are filled only by this call, so the result can be put together only after it.
  if (auto r = frame::DecodeValue(v, fields, keys); !r) return std::unexpected(std::move(r.error()));
  nlohmann::json out{{"Space", space}, {"Tag", tag}};
  // An empty list is stored as null, so "Attr":[] and a missing Attr give equal trees, matching
  // what WriteTree writes for either.
  out["Attr"] = attrs.empty() ? nlohmann::json() : std::move(attrs);
  out["Child"] = children.empty() ? nlohmann::json() : std::move(children);
  return out;
}

// A child of an element: text or a comment ("Data"), a processing instruction ("Target", "Inst") or
// an element.
std::expected<nlohmann::json, json::DecodeError> ReadTreeNode(const nlohmann::json& v, frame::Keys keys) {
  if (!v.is_object()) return std::unexpected(json::DecodeError{"json: an object was expected"});
  // Asked in the same order as in WriteTree, so a node is read back as the kind it was written as.
  // The table then knows only the keys of that kind.
  if (json::FindKey(v, "Data") != nullptr) {
    std::string data;
    if (auto r = frame::DecodeValue(v, {{"Data", &data}}, keys); !r)
      return std::unexpected(std::move(r.error()));
    return nlohmann::json{{"Data", data}};
  }
  // One of the two keys is enough; the other stays an empty string.
  if (json::FindKey(v, "Target") != nullptr || json::FindKey(v, "Inst") != nullptr) {
    std::string target, inst;
    if (auto r = frame::DecodeValue(v, {{"Target", &target}, {"Inst", &inst}}, keys); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return nlohmann::json{{"Target", target}, {"Inst", inst}};
  }
  // Anything else is taken for an element, even {}, which gives empty Space and Tag and null
  // lists.
  return ReadTreeElement(v, keys);
}

}  // namespace

// Both keys are written even when empty, unlike the strings of SPEntitlement.
void WriteJson(json::Writer& w, const TokenQueryResult& r) {
  w.BeginObject()
      .StringField("AttributeValue", r.AttributeValue)
      .StringField("AttributeType", r.AttributeType)
      .EndObject();
}

void WriteJson(json::Writer& w, const GroupEntitlement& r) {
  w.BeginObject()
      .StringField("name", r.name)
      .StringField("value", r.value)
      .StringField("description", r.description)
      .EndObject();
}

// An empty description is still written, so a client can count on all three keys in each value.
void WriteJson(json::Writer& w, const ExternalQueryValue& r) {
  w.BeginObject()
      .StringField("name", r.name)
      .StringField("description", r.description)
      .StringField("uniqueID", r.uniqueID)
      .EndObject();
}

// Strings are left out when empty and flags when false, but groupEntitlements is there in any
// case. A record with nothing set gives {"groupEntitlements":null}.
void WriteJson(json::Writer& w, const SPEntitlement& r) {
  w.BeginObject();
  OptionalString(w, "entitlementDN", r.entitlementDN);
  OptionalString(w, "name", r.name);
  OptionalString(w, "value", r.value);
  OptionalString(w, "uniqueID", r.uniqueID);
  OptionalString(w, "type", r.type);
  OptionalString(w, "multi", r.multi);
  OptionalString(w, "packedValues", r.packedValues);
  OptionalString(w, "description", r.description);
  // False is told by the missing key; a reader must not expect "isCached":false.
  if (r.isCached) w.BoolField("isCached", true);
  // The writer turns bytes that are not UTF-8 (a binary GUID) into U+FFFD.
  OptionalString(w, "driverGUID", r.driverGUID);
  OptionalString(w, "queryApp", r.queryApp);
  OptionalString(w, "driverDN", r.driverDN);
  if (!r.pMappings.empty()) {
    w.Key("pMappings").BeginObject();
    for (const auto& [key, token] : r.pMappings) {
      w.Key(key);
      WriteJson(w, token);
    }
    w.EndObject();
  }
  // Tests whether a tree is set, not whether it is empty: a set but empty tree is still written as
  // an element.
  if (r.interpretiveVariables) {
    w.Key("interpretiveVariables");
    WriteTree(w, *r.interpretiveVariables);
  }
  if (r.isDriverRunning) w.BoolField("isDriverRunning", true);
  OptionalString(w, "conflictResolution", r.conflictResolution);
  OptionalString(w, "parameterFormat", r.parameterFormat);
  OptionalString(w, "cachedExternalQuery", r.cachedExternalQuery);
  w.Key("groupEntitlements");
  // Null instead of a missing key, unlike queryResponses below, which disappears when empty.
  if (r.groupEntitlements.empty()) {
    w.Null();
  } else {
    List(w, r.groupEntitlements);
  }
  if (!r.queryResponses.empty()) {
    w.Key("queryResponses");
    List(w, r.queryResponses);
  }
  w.EndObject();
}

// The three strings are written even when empty, but the list is dropped. A reader has to treat a
// missing entitlementsList as an empty one, as the query tests do.
void WriteJson(json::Writer& w, const DriverEntitlements& r) {
  w.BeginObject()
      .StringField("driverDN", r.driverDN)
      .StringField("value", r.value)
      .StringField("description", r.description);
  if (!r.entitlementsList.empty()) {
    w.Key("entitlementsList");
    List(w, r.entitlementsList);
  }
  w.EndObject();
}

// The state is written as a number even when it is 0.
void WriteJson(json::Writer& w, const DriverDescription& r) {
  w.BeginObject()
      .StringField("driverDN", r.driverDN)
      .StringField("driverDescription", r.driverDescription)
      .IntField("state", r.state)
      .EndObject();
}

void WriteJson(json::Writer& w, const EntitlementsPageData& r) {
  w.BeginObject();
  if (!r.driversList.empty()) {
    w.Key("driversList");
    List(w, r.driversList);
  }
  if (!r.appliedEntitlements.empty()) {
    w.Key("appliedEntitlements");
    List(w, r.appliedEntitlements);
  }
  // Written without a test for content, so a page without a driver still carries
  // {"driverDN":"","value":"","description":""}.
  w.Key("driverEntitlements");
  WriteJson(w, r.driverEntitlements);
  w.EndObject();
}

void WriteJson(json::Writer& w, const EntitlementsPageRequest& r) {
  w.BeginObject()
      .StringField("driverDN", r.driverDN)
      .StringField("entitlementPolicyDN", r.entitlementPolicyDN)
      .StringField("entitlementDN", r.entitlementDN)
      .StringField("driverSetDN", r.driverSetDN)
      .EndObject();
}

// The table holds pointers into r and copies nothing, so r must stay in place until the decoding
// is done. This holds for all the Fields functions here.
std::vector<frame::Field> Fields(TokenQueryResult& r) {
  return {{"AttributeValue", &r.AttributeValue}, {"AttributeType", &r.AttributeType}};
}

std::vector<frame::Field> Fields(GroupEntitlement& r) {
  return {{"name", &r.name}, {"value", &r.value}, {"description", &r.description}};
}

std::vector<frame::Field> Fields(ExternalQueryValue& r) {
  return {{"name", &r.name}, {"description", &r.description}, {"uniqueID", &r.uniqueID}};
}

// The keys must stay the same as those written by WriteJson for this record. One added on one side
// only would be lost on the way back or, with strict keys, could make a written record unreadable.
std::vector<frame::Field> Fields(SPEntitlement& r) {
  return {
      {"entitlementDN", &r.entitlementDN},
      {"name", &r.name},
      {"value", &r.value},
      {"uniqueID", &r.uniqueID},
      {"type", &r.type},
      {"multi", &r.multi},
      {"packedValues", &r.packedValues},
      {"description", &r.description},
      {"isCached", &r.isCached},
      {"driverGUID", &r.driverGUID},
      {"queryApp", &r.queryApp},
      {"driverDN", &r.driverDN},
      frame::Field("pMappings",
                   [&r](const nlohmann::json& v, frame::Keys keys) -> Result {
                     if (!v.is_object()) return std::unexpected(frame::WrongKind("pMappings", "map"));
                     // Filled aside and moved into the record only when each token has decoded, so
                     // a bad token leaves the old pMappings as they were. On success the old map
                     // is replaced, not merged.
                     std::map<std::string, TokenQueryResult> map;
                     for (const auto& [key, token] : v.items()) {
                       if (!token.is_object() && !token.is_null()) {
                         return std::unexpected(frame::WrongKind("pMappings", "map of objects"));
                       }
                       // map[key] creates the entry before its token is decoded, and the table
                       // writes straight into it.
                       if (auto ok = frame::DecodeValue(token, Fields(map[key]), keys); !ok) return ok;
                     }
                     r.pMappings = std::move(map);
                     return {};
                   }),
      frame::Field(
          "interpretiveVariables",
          [&r](const nlohmann::json& v, frame::Keys keys) -> Result {
            // The root goes to the element reader directly, so text or a processing instruction is
            // not recognised as such at the top, only among the children.
            auto tree = ReadTreeElement(v, keys);
            if (!tree) return std::unexpected(std::move(tree.error()));
            r.interpretiveVariables = std::move(*tree);
            return {};
          },
          [&r] { r.interpretiveVariables.reset(); }),
      {"isDriverRunning", &r.isDriverRunning},
      {"conflictResolution", &r.conflictResolution},
      {"parameterFormat", &r.parameterFormat},
      {"cachedExternalQuery", &r.cachedExternalQuery},
      RecordList("groupEntitlements", &r.groupEntitlements),
      RecordList("queryResponses", &r.queryResponses),
  };
}

std::vector<frame::Field> Fields(DriverEntitlements& r) {
  return {{"driverDN", &r.driverDN},
          {"value", &r.value},
          {"description", &r.description},
          RecordList("entitlementsList", &r.entitlementsList)};
}

// All three keys that WriteJson writes for a driver are read back, the state into the record's own
// number.
std::vector<frame::Field> Fields(DriverDescription& r) {
  return {{"driverDN", &r.driverDN}, {"driverDescription", &r.driverDescription}, {"state", &r.state}};
}

// Saving a policy decodes its entitlements page through this table with strict keys. The nested
// driverEntitlements is given as a table of its own, bound to the member inside r.
std::vector<frame::Field> Fields(EntitlementsPageData& r) {
  return {RecordList("driversList", &r.driversList),
          RecordList("appliedEntitlements", &r.appliedEntitlements),
          {"driverEntitlements", Fields(r.driverEntitlements)}};
}

std::vector<frame::Field> Fields(EntitlementsPageRequest& r) {
  return {{"driverDN", &r.driverDN},
          {"entitlementPolicyDN", &r.entitlementPolicyDN},
          {"entitlementDN", &r.entitlementDN},
          {"driverSetDN", &r.driverSetDN}};
}

}  // namespace quellis::entitlement
