// The applied entitlements of a policy as it stores them: one document naming every driver and its
// entitlements with the chosen values (read back by the entitlements page), and one reference per chosen
// value that the entitlements driver follows.
#include <nlohmann/json.hpp>

#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/save.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "schemacache/schema_cache.hpp"
#include "text/text.hpp"
#include "utils/base64.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::entitlement {

namespace {

// The save reads both attributes before it writes them, to learn whether the policy already has a
// value for each.
constexpr std::string_view kDocumentAttr = "Velkor-SPDisplayEntitlements";
constexpr std::string_view kReferenceAttr = "Velkor-EntitlementRef";
// Put in front of the display document only; the small reference documents are stored without a
// declaration.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The indented form without the line feed after the root: the stored values end with the root's end tag.
std::string Indented(const xmldoc::Document& doc) {
  std::string out = doc.Write(xmldoc::Profile::Indented);
  // At most one line feed is dropped, and text that ends otherwise is left as it is.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// The text is given raw and escaped when the document is written: "v<2>" becomes "v&lt;2&gt;".
// Empty text still leaves an element, such as <description/>.
void AddText(xmldoc::Element parent, std::string_view name, std::string_view text) {
  parent.AppendChild(name).SetText(text);
}

void AddEntitlement(xmldoc::Element driver, const SPEntitlement& e, std::string_view driverDN) {
  auto x = driver.AppendChild("Entitlement");
  AddText(x, "name", e.name);
  // With no value of its own the entitlement shows its cn followed by the driver's, without a
  // separator: "cn=Group,cn=Drv,o=x" under "cn=Drv,o=x" gives "GroupDrv".
  AddText(x, "value", e.value.empty() ? CnValue(e.entitlementDN) + CnValue(driverDN) : e.value);
  AddText(x, "description", e.description);
  AddText(x, "type", e.type);
  AddText(x, "EntitlementMulti", e.multi);
  AddText(x, "EntitlementPackedValues", e.packedValues);
  // The dotted form drops the types: "cn=Group,cn=Drv,cn=Set,o=system" is written as
  // "Group.Drv.Set.system".
  AddText(x, "EntitlementDN", trell_extensions::TarnToDotSkarn(e.entitlementDN));
  // Presence alone decides, so an empty JSON object is written as "true".
  AddText(x, "hasInterpretiveVariables", e.interpretiveVariables ? "true" : "false");
  for (const auto& g : e.groupEntitlements) {
    auto ge = x.AppendChild("GroupEntitlement");
    AddText(ge, "name", g.name);
    AddText(ge, "value", g.value);
    AddText(ge, "description", g.description);
  }
  AddText(x, "conflict-resolution", e.conflictResolution);
}

// Built as a document rather than by joining strings, so markup characters in the value are
// escaped. "v1" gives a ref root with one indented param line.
std::string ReferencePath(std::string_view value) {
  auto doc = xmldoc::Document::Create("ref");
  AddText(doc.Root(), "param", value);
  return Indented(doc);
}

}  // namespace

// Returns the value of the first RDN whose type is cn in any letter case, or an empty string when
// there is none. Types are tested only at the start of an RDN, so the "cn=" inside
// "uid=acn=b,cn=Group" is passed over and "Group" is returned.
std::string CnValue(std::string_view dn) {
  for (size_t start = 0; start < dn.size();) {
    const size_t comma = dn.find(',', start);
    const std::string_view rdn = dn.substr(start, comma == std::string_view::npos ? dn.npos : comma - start);
    if (rdn.size() >= 3 && text::EqualFoldAscii(rdn.substr(0, 3), "cn=")) return std::string(rdn.substr(3));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return "";
}

std::expected<AppliedEntitlementsWrite, ldapclient::Error> BuildAppliedEntitlements(
    const std::vector<DriverEntitlements>& applied) {
  AppliedEntitlementsWrite out;
  // Leaves both the document and the references empty, which the save hands on as "no value" for
  // each attribute.
  if (applied.empty()) return out;
  auto doc = xmldoc::Document::Create("Drivers");
  for (const auto& d : applied) {
    auto driver = doc.Root().AppendChild("Driver");
    // This takes the first RDN whatever its type, unlike CnValue, which looks for a cn:
    // "o=x,cn=Drv" is named "x".
    AddText(driver, "name", NamingValue(d.driverDN));
    AddText(driver, "value", trell_extensions::TarnToDotSkarn(d.driverDN));
    AddText(driver, "description", d.description);
    for (const auto& e : d.entitlementsList) {
      AddEntitlement(driver, e, d.driverDN);
      // References are added while the document is built, so they follow its order of drivers,
      // entitlements and values. Equal values are not merged, and an entitlement without group
      // values adds none.
      for (const auto& g : e.groupEntitlements) {
        out.references.push_back(
            {{"nameSpaceType", 0}, {"volumeDN", e.entitlementDN}, {"volumePath", ReferencePath(g.value)}});
      }
    }
  }
  // Serialized once, after the last driver has been added to the tree.
  out.document = std::string(kDeclaration) + Indented(doc);
  return out;
}

nlohmann::json StreamValue(const auth::Session& session, std::string_view attribute,
                           std::string_view document) {
  // The value codec decodes the stream syntax's base64 and refuses a value of the wrong shape.
  nlohmann::json value = utils::Base64Encode(document);
  // Only an attribute known to be single-valued goes out as a plain string; any other cardinality
  // gets an array of one element.
  if (schemacache::CardinalityOf(session.CacheKey(), attribute) != schemacache::Cardinality::SingleValued) {
    value = nlohmann::json::array({std::move(value)});
  }
  return value;
}

// Reads what the policy stores now, builds the new values and sends both changes in one
// modification, so the document and its references are saved together.
std::optional<ldapclient::Error> SaveEntitlementPolicyEntitlementsPage(const std::string& policyDN,
                                                                       const auth::Session& session,
                                                                       const EntitlementsPageData& page) {
  // The class filter is part of the read: an object of another class gives no entry, and then no
  // change is collected.
  auto found = trell_extensions::LDAPSearchGeneric(
      policyDN, ldapclient::ScopeBaseObject, "(objectClass=Velkor-SharedProfile)",
      {std::string(kDocumentAttr), std::string(kReferenceAttr)}, session);
  if (!found) return found.error();
  auto write = BuildAppliedEntitlements(page.appliedEntitlements);
  if (!write) return write.error();
  std::vector<models::RdnPatchRequest> changes;
  if (!found->Entries.empty()) {
    const auto& e = found->Entries.front();
    std::optional<nlohmann::json> document;
    if (write->document) document = StreamValue(session, kDocumentAttr, *write->document);
    // The last argument tells whether the policy holds a value now, which together with the
    // optional new value describes the change.
    PutChange(changes, std::string(kDocumentAttr), std::move(document),
              !e.GetAttributeValue(kDocumentAttr).empty());
    std::optional<nlohmann::json> references;
    // An empty list is passed as no value rather than as an empty array.
    if (!write->references.empty()) references = nlohmann::json(std::move(write->references));
    PutChange(changes, std::string(kReferenceAttr), std::move(references),
              !e.GetAttributeValues(kReferenceAttr).empty());
  }
  return ModifyPolicy(policyDN, changes, session);
}

}  // namespace quellis::entitlement
