// A driver's schema map for its filter: the name-mapping rule among its set-0 policies or along its
// chain of mapping rules.
#include <set>
#include <string>
#include <string_view>

#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "handlers/trell_extensions/policy_sets.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::trell_extensions {

namespace {

constexpr std::string_view kRuleClass = "Velkor-Rule";
constexpr std::string_view kSchemaMapRoot = "attr-name-map";
const std::string kXmlData = "XmlData";
// The start of the error of a stored rule that does not read.
constexpr std::string_view kUnreadableRule = "The rule stored in XmlData of ";
const std::string kNextTransformation = "Velkor-NextTransformation";
const std::string kMappingRule = "Velkor-MappingRule";

// The first value of `name` in the last entry of a base read of `dn` by `filter`; "" when the read finds
// nothing.
std::expected<std::string, Error> ReadFirst(const std::string& dn, std::string_view filter,
                                            const std::string& name, const auth::Session& session) {
  auto read = LDAPSearchGeneric(dn, 0, filter, {name}, session);
  if (!read) return std::unexpected(std::move(read.error()));
  std::string value;
  for (const auto& entry : read->Entries) value = entry.GetAttributeValue(name);
  return value;
}

void GetFilterSchemaMap(frame::Caller& c) {
  // A rule that cannot be found is no failure here: the answer then names no rule. A stored rule that
  // does not read is: answered as no schema map, it would hide the one it may be.
  auto found = findSchemaMapInPolicySet(driver::PathDN(c), c.session);
  if (!found && found.error().Err.starts_with(kUnreadableRule)) return frame::AnswerError(c, found.error());
  const std::string ruleDN = found ? *found : std::string();
  auto read = LDAPSearchGeneric(ruleDN, 0, "(objectClass=Velkor-Rule)", {kXmlData}, c.session);
  if (!read) return frame::AnswerError(c, read.error());
  std::string xml;
  for (const auto& entry : read->Entries) xml = entry.GetAttributeValue(kXmlData);
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .StringField("dn", ruleDN)
      .Key("attributes")
      .BeginObject()
      .StringField("XmlData", xml)
      .EndObject()
      .EndObject()
      .Finish();
  frame::AnswerJson(c.response, 200, std::move(out));
}

}  // namespace

std::expected<bool, std::string> containsRuleOfType(std::string_view xml, std::string_view element) {
  if (xml.empty()) return false;
  // The one strict reader: the bytes taken as they are, whatever encoding the declaration names.
  auto doc = xmldoc::Document::Parse(xml);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return doc->Root().Name() == element;
}

namespace {

// Whether the rule stored in `dn` is the schema map; an error naming it when it does not read (taken as
// another rule, the search would go on and answer a later one, or none).
std::expected<bool, Error> IsSchemaMap(const std::string& dn, std::string_view xml) {
  auto is = containsRuleOfType(xml, kSchemaMapRoot);
  if (!is)
    return std::unexpected(OwnError(std::string(kUnreadableRule) + dn + " does not read: " + is.error()));
  return *is;
}

}  // namespace

std::expected<std::string, Error> findSchemaMapInPolicySet(std::string_view driverDN,
                                                           const auth::Session& session) {
  if (!IsObjectOfType(driverDN, "Velkor-Driver", session)) return std::string();
  auto [policies, error] = getPoliciesByPolicyType(driverDN, "#0", session);
  if (error) return std::unexpected(std::move(*error));
  for (const auto& policy : policies) {
    // The first set-0 policy that is no rule ends the search: the chain is not looked at then.
    if (!IsObjectOfType(policy.entryDN, kRuleClass, session)) return std::string();
    auto xml = ReadFirst(policy.entryDN, "(objectClass=Velkor-Rule)", kXmlData, session);
    if (!xml) return std::unexpected(std::move(xml.error()));
    auto is = IsSchemaMap(policy.entryDN, *xml);
    if (!is) return std::unexpected(std::move(is.error()));
    if (*is) return policy.entryDN;
  }
  auto first = ReadFirst(std::string(driverDN), "(objectClass=Velkor-Driver)", kMappingRule, session);
  if (!first) return std::unexpected(std::move(first.error()));
  std::set<std::string> visited;
  for (std::string current = *first; !current.empty();) {
    if (!visited.insert(current).second) return std::string();  // the chain loops back
    auto read =
        LDAPSearchGeneric(current, 0, "(objectClass=Velkor-Rule)", {kXmlData, kNextTransformation}, session);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->Entries.empty()) return std::string();
    const auto& entry = read->Entries.back();
    auto is = IsSchemaMap(current, entry.GetAttributeValue(kXmlData));
    if (!is) return std::unexpected(std::move(is.error()));
    if (*is) return current;
    current = entry.GetAttributeValue(kNextTransformation);
  }
  return std::string();
}

http::Handler FilterSchemaMapHandler() {
  return frame::Dispatch(
      {{"GET", "/filterSchemaMap", frame::WithSession(driver::kEngineRoute, GetFilterSchemaMap)}}, 400);
}

}  // namespace quellis::trell_extensions
