/*
 * Turns the policy references stored on a directory object into structures and back into text. A
 * read fetches the attribute, keeps the values that end with the wanted set and splits them into
 * fields. Formatting is not an exact inverse: a level of "07" comes back as "7".
 */
#include "handlers/trell_extensions/policies.hpp"

#include "handlers/trell_extensions/utilities.hpp"
#include "text/text.hpp"

namespace quellis::trell_extensions {

namespace {

// A malformed number does not drop the reference: "cn=P#x#14" still gives a policy, with level 0.
int64_t NumberOrZero(std::string_view field) {
  const auto number = text::ParseWholeNumber<int64_t>(field);
  return number ? *number : 0;
}

}  // namespace

std::optional<Policy> ParsePolicyReference(std::string_view value) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (fields.size() < 3) {
    const size_t hash = value.find('#', start);
    fields.push_back(
        value.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start));
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  if (fields.size() < 3) return std::nullopt;
  return Policy{std::string(fields[0]), NumberOrZero(fields[1]), NumberOrZero(fields[2])};
}

std::pair<std::vector<Policy>, std::optional<ldapclient::Error>> getPoliciesByPolicyType(
    std::string_view dn, std::string_view policyType, const auth::Session& session) {
  auto read = LDAPSearchGeneric(dn, 0, "(objectClass=*)", {std::string(kPoliciesAttr)}, session);
  if (!read) return {{}, read.error()};
  std::vector<Policy> policies;
  for (const auto& entry : read->Entries) {
    for (const auto& value : entry.GetAttributeValues(kPoliciesAttr)) {
      // The "#" in the suffix keeps sets apart: "#4" does not match a value ending in "#14", which
      // a bare "4" would.
      if (!std::string_view(value).ends_with(policyType)) continue;
      if (auto policy = ParsePolicyReference(value)) policies.push_back(std::move(*policy));
    }
  }
  return {std::move(policies), std::nullopt};
}

std::vector<std::string> getPoliciesStringFromPolicies(const std::vector<Policy>& policies) {
  std::vector<std::string> values;
  values.reserve(policies.size());
  for (const auto& policy : policies) {
    values.push_back(policy.entryDN + "#" + std::to_string(policy.level) + "#" +
                     std::to_string(policy.interval));
  }
  return values;
}

}  // namespace quellis::trell_extensions
