// The entitlements one driver offers, read from their definitions, and the entitlements a policy
// applies, read back from the document its save stored and resolved against the drivers of its set.
#include <map>

#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/lists_internal.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "text/text.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::GetParentDN;
using trell_extensions::LDAPSearchGeneric;

const std::string kXmlDataAttr = "XmlData";
const std::string kCacheAttr = "Velkor-SPCachedExternalQuery";
const std::string kDataAttr = "Velkor-Data";
const std::string kGuidAttr = "GUID";
const std::string kAppliedAttr = "Velkor-SPDisplayEntitlements";
const std::string kEntitlementConfiguration = "EntitlementConfiguration";

std::string AttributeOf(const xmldoc::Element& e, std::string_view name) {
  return std::string(e.Attribute(name).value_or(""));
}

// The first element of that name anywhere in the document; a null handle when there is none.
xmldoc::Element FirstAnywhere(const xmldoc::Document& doc, std::string_view name) {
  const auto found = xmldoc::FindAll(doc.Root(), name);
  return found.empty() ? xmldoc::Element() : found.front();
}

// The parameter formats of the driver's entitlement configurations, by entitlement DN in lower case;
// a later configuration wins. An empty document adds nothing; one that does not read gives the
// reader's fault (read as empty, every entitlement would lose its format without a word).
std::optional<std::string> ReadParameterFormats(std::string_view xml,
                                                std::map<std::string, std::string>& formats) {
  if (xml.empty()) return std::nullopt;
  auto doc = xmldoc::Document::Parse(xml);
  if (!doc) return std::move(doc.error());
  const xmldoc::Element entitlements = FirstAnywhere(*doc, "entitlements");
  for (const auto& e : entitlements.Children("entitlement")) {
    formats[text::AsciiLower(AttributeOf(e, "dn"))] = AttributeOf(e, "parameter-format");
  }
  return std::nullopt;
}

// A stored document of `dn` that does not read: an error naming it.
Error Unreadable(std::string_view what, const std::string& attribute, const std::string& dn,
                 const std::string& fault) {
  return trell_extensions::OwnError("The " + std::string(what) + " stored in " + attribute + " of " + dn +
                                    " does not read: " + fault);
}

// `name` minus a whole ending `suffix`; the name itself when it does not end so.
std::string_view WithoutEnding(std::string_view name, std::string_view suffix) {
  if (!suffix.empty() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return name;
}

// The DN of the last entry whose first cn is `cn` exactly; "" when none is, or `cn` is empty.
std::string LastWithCn(const std::vector<ldapclient::Entry>& entries, std::string_view cn) {
  std::string dn;
  if (cn.empty()) return dn;
  for (const auto& e : entries) {
    if (e.GetAttributeValue("cn") == cn) dn = e.DN;
  }
  return dn;
}

std::string ChildText(const xmldoc::Element& e, std::string_view name) { return e.Child(name).Text(); }

// One stored Entitlement of a stored Driver.
SPEntitlement AppliedEntitlement(const xmldoc::Element& stored, const std::string& driverDN,
                                 std::string_view driverCn, const std::vector<ldapclient::Entry>& objects) {
  SPEntitlement r;
  r.driverDN = driverDN;
  r.name = ChildText(stored, "name");
  r.value = ChildText(stored, "value");
  r.description = ChildText(stored, "description");
  r.type = ChildText(stored, "type");
  r.multi = ChildText(stored, "EntitlementMulti");
  r.packedValues = ChildText(stored, "EntitlementPackedValues");
  r.conflictResolution = ChildText(stored, "conflict-resolution");
  // The value was stored as the entitlement's cn followed by the driver's cn: the driver's cn goes as
  // a whole ending, never character by character.
  if (!driverDN.empty()) r.entitlementDN = LastWithCn(objects, WithoutEnding(r.value, driverCn));
  for (const auto& g : stored.Children("GroupEntitlement")) {
    GroupEntitlement chosen{ChildText(g, "name"), ChildText(g, "value"), ChildText(g, "description")};
    if (chosen.value.empty()) continue;
    if (chosen.name.empty()) chosen.name = chosen.value;
    r.groupEntitlements.push_back(std::move(chosen));
  }
  return r;
}

}  // namespace

std::string NamingValue(std::string_view dn) {
  const size_t eq = dn.find('=');
  if (eq == std::string_view::npos) return {};
  const size_t comma = dn.find(',');
  if (comma == std::string_view::npos) return std::string(dn.substr(eq + 1));
  if (comma < eq) return {};
  return std::string(dn.substr(eq + 1, comma - eq - 1));
}

namespace lists {

TokenQueryResult getTokenType(const xmldoc::Element& element) {
  if (element.Child("token-src-dn")) return {"", "src-dn"};
  if (element.Child("token-association")) return {"", "association"};
  if (const auto attr = element.Child("token-attr")) return {AttributeOf(attr, "attr-name"), "attr"};
  return {};
}

std::map<std::string, TokenQueryResult> setupResultSetMappings(const xmldoc::Element& resultSet) {
  return {{"DisplayName", getTokenType(resultSet.Child("display-name"))},
          {"Description", getTokenType(resultSet.Child("description"))},
          {"Value", getTokenType(resultSet.Child("ent-value"))}};
}

nlohmann::json ElementTree(const xmldoc::Element& element) {
  // "prefix:local" names give the prefix as "Space".
  auto split = [](std::string_view name) {
    const size_t colon = name.find(':');
    if (colon == std::string_view::npos) return std::pair<std::string, std::string>("", name);
    return std::pair<std::string, std::string>(name.substr(0, colon), name.substr(colon + 1));
  };
  const auto [space, tag] = split(element.Name());
  nlohmann::json out{{"Space", space}, {"Tag", tag}, {"Attr", nullptr}, {"Child", nullptr}};
  for (const auto& [name, value] : element.Attributes()) {
    const auto [attrSpace, key] = split(name);
    out["Attr"].push_back({{"Space", attrSpace}, {"Key", key}, {"Value", value}});
  }
  using Kind = xmldoc::Element::Token::Kind;
  for (const auto& t : element.Tokens()) {
    switch (t.kind) {
      case Kind::Element:
        out["Child"].push_back(ElementTree(t.element));
        break;
      case Kind::Text:
      case Kind::Comment:
        out["Child"].push_back({{"Data", t.text}});
        break;
      case Kind::ProcessingInstruction:
        out["Child"].push_back({{"Target", t.name}, {"Inst", t.text}});
        break;
    }
  }
  return out;
}

std::expected<bool, std::string> ReadDefinition(std::string_view xml, SPEntitlement& record) {
  if (xml.empty()) return false;
  auto doc = xmldoc::Document::Parse(xml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // A document without an entitlement element reads as a definition with every attribute empty.
  const xmldoc::Element definition = FirstAnywhere(*doc, "entitlement");
  if (const auto values = definition.Child("values")) {
    const std::string multi = AttributeOf(values, "multi-valued");
    record.multi = multi.empty() ? "true" : multi;
    if (const auto queryApp = values.Child("query-app")) {
      record.type = "UserAgentQuery";
      if (const auto skarn = queryApp.Child("query-xml").Child("skarn")) {
        record.queryApp = xmldoc::WriteElement(skarn, xmldoc::Profile::EndTags);
      }
      if (const auto resultSet = queryApp.Child("result-set"))
        record.pMappings = setupResultSetMappings(resultSet);
    } else {
      record.type = "InputValues";
    }
  } else {
    record.type = "NoValues";
    record.multi = "false";
    if (const auto variables = definition.Child("interpretive-variables")) {
      record.interpretiveVariables = ElementTree(variables);
    }
  }
  record.name = AttributeOf(definition, "display-name");
  if (record.name.empty()) record.name = AttributeOf(definition, "name");
  record.description = AttributeOf(definition, "description");
  record.conflictResolution = AttributeOf(definition, "conflict-resolution");
  return true;
}

}  // namespace lists

std::expected<DriverEntitlements, Error> GetEntitlementsListFromDriver(
    const std::string& driverDN, const auth::Session& session, trell_extensions::EngineRights& rights) {
  auto objects = LDAPSearchGeneric(driverDN, lists::kSubtree, "(objectClass=Velkor-Entitlement)",
                                   {kXmlDataAttr, kCacheAttr, "cn"}, session);
  if (!objects) return std::unexpected(std::move(objects.error()));
  auto resources = LDAPSearchGeneric(driverDN, lists::kSubtree, "(objectClass=Velkor-Resource)",
                                     {"cn", kDataAttr}, session);
  if (!resources) return std::unexpected(std::move(resources.error()));
  auto self = LDAPSearchGeneric(driverDN, lists::kBase, "(objectClass=Velkor-Driver)", {kGuidAttr}, session);
  if (!self) return std::unexpected(std::move(self.error()));
  const std::string guid =
      self->Entries.empty() ? std::string() : self->Entries.front().GetAttributeValue(kGuidAttr);

  auto states = GetDriverRunningStateList({driverDN}, session, rights);
  if (!states) return std::unexpected(std::move(states.error()));
  const bool running = !states->empty() && states->front().state == 2;

  std::map<std::string, std::string> formats;
  for (const auto& resource : resources->Entries) {
    if (resource.GetAttributeValue("cn") != kEntitlementConfiguration) continue;
    if (auto fault = ReadParameterFormats(resource.GetAttributeValue(kDataAttr), formats)) {
      return std::unexpected(Unreadable("entitlement configuration", kDataAttr, resource.DN, *fault));
    }
  }

  const std::string driverName = NamingValue(driverDN);
  DriverEntitlements out;
  out.driverDN = driverDN;
  for (const auto& object : objects->Entries) {
    SPEntitlement& r = out.entitlementsList.emplace_back();
    // An empty definition leaves an empty record in its place; one that does not read is an error
    // naming it, never an empty record.
    auto read = lists::ReadDefinition(object.GetAttributeValue(kXmlDataAttr), r);
    if (!read)
      return std::unexpected(Unreadable("entitlement definition", kXmlDataAttr, object.DN, read.error()));
    if (!*read) continue;
    const std::string cn = object.GetAttributeValue("cn");
    if (r.name.empty()) r.name = cn;
    r.uniqueID = cn + driverName;
    r.packedValues = "PP";
    r.entitlementDN = object.DN;
    r.driverDN = driverDN;
    r.driverGUID = guid;
    r.isDriverRunning = running;
    if (auto f = formats.find(text::AsciiLower(object.DN)); f != formats.end()) r.parameterFormat = f->second;
    r.cachedExternalQuery = object.GetAttributeValue(kCacheAttr);
    r.isCached = !r.cachedExternalQuery.empty();
  }
  return out;
}

std::expected<std::vector<DriverEntitlements>, Error> GetAppliedEntitlementsFromMemory(
    const std::string& policyDN, const auth::Session& session) {
  auto policy = LDAPSearchGeneric(policyDN, lists::kBase, "(objectClass=Velkor-SharedProfile)",
                                  {kAppliedAttr}, session);
  if (!policy) return std::unexpected(std::move(policy.error()));
  std::vector<DriverEntitlements> out;
  if (policy->Entries.empty()) return out;
  const std::string stored = policy->Entries.front().GetAttributeValue(kAppliedAttr);
  if (stored.empty()) return out;
  // A stored document that does not read is reported, never answered as "nothing applied".
  auto doc = xmldoc::Document::Parse(stored);
  if (!doc) return std::unexpected(trell_extensions::OwnError(doc.error()));

  const std::string driverSetDN = GetParentDN(GetParentDN(policyDN));
  auto drivers =
      LDAPSearchGeneric(driverSetDN, lists::kSubtree, "(objectClass=Velkor-Driver)", {"cn"}, session);
  if (!drivers) return std::unexpected(std::move(drivers.error()));
  const xmldoc::Element root = FirstAnywhere(*doc, "Drivers");
  if (drivers->Entries.empty() || !root) return out;

  for (const auto& storedDriver : root.Children("Driver")) {
    const std::string value = ChildText(storedDriver, "value");
    if (value.empty()) continue;
    const std::string name = ChildText(storedDriver, "name");
    const std::string driverDN = LastWithCn(drivers->Entries, name);
    // An unmatched driver searches from the root of the tree, as stored documents were always read.
    auto objects =
        LDAPSearchGeneric(driverDN, lists::kSubtree, "(objectClass=Velkor-Entitlement)", {"cn"}, session);
    if (!objects || objects->Entries.empty()) continue;
    DriverEntitlements applied;
    applied.driverDN = driverDN;
    applied.value = value;
    applied.description = ChildText(storedDriver, "description");
    for (const auto& e : storedDriver.Children("Entitlement")) {
      applied.entitlementsList.push_back(AppliedEntitlement(e, driverDN, name, objects->Entries));
    }
    out.push_back(std::move(applied));
  }
  return out;
}

}  // namespace quellis::entitlement
