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
  // A rule that cannot be found is no failure here: the answer then names no rule.
  auto found = findSchemaMapInPolicySet(driver::PathDN(c), c.session);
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

bool containsRuleOfType(std::string_view xml, std::string_view element) {
  // The one strict reader: the bytes taken as they are, whatever encoding the declaration names.
  auto doc = xmldoc::Document::Parse(xml);
  return doc && doc->Root().Name() == element;
}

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
    if (containsRuleOfType(*xml, kSchemaMapRoot)) return policy.entryDN;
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
    if (containsRuleOfType(entry.GetAttributeValue(kXmlData), kSchemaMapRoot)) return current;
    current = entry.GetAttributeValue(kNextTransformation);
  }
  return std::string();
}

http::Handler FilterSchemaMapHandler() {
  return frame::Dispatch(
      {{"GET", "/filterSchemaMap", frame::WithSession(driver::kEngineRoute, GetFilterSchemaMap)}}, 400);
}

}  // namespace quellis::trell_extensions
