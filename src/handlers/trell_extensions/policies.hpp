#pragma once
// Policy references: the values of a driver's or driver set's "Velkor-Policies", each a policy DN, its
// level and its policy-set number joined by "#". Set 0 holds the schema-mapping policies, set 14 the
// global-configuration-value policies.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

inline constexpr std::string_view kPoliciesAttr = "Velkor-Policies";

struct Policy {
  std::string entryDN;
  int64_t level = 0;
  int64_t interval = 0;  // the policy-set number
};

// One reference value split at every "#": DN, level, set; a field that is no decimal number gives 0,
// fields after the third are ignored. Fewer than three fields: nothing.
std::optional<Policy> ParsePolicyReference(std::string_view value);

// The references of `dn` (an LDAP DN) whose values end with `policyType` ("#" + the set number as the
// caller writes it, compared as bytes), in the directory's value order. The object is read with one
// base search under the session's rights. An object without the attribute or without such values gives
// an empty list; a failed read gives an empty list and the read's error (already logged).
std::pair<std::vector<Policy>, std::optional<ldapclient::Error>> getPoliciesByPolicyType(
    std::string_view dn, std::string_view policyType, const auth::Session& session);

// The values of `policies` in order: DN + "#" + level + "#" + set, numbers in decimal.
std::vector<std::string> getPoliciesStringFromPolicies(const std::vector<Policy>& policies);

}  // namespace quellis::trell_extensions
