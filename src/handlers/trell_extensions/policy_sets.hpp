#pragma once
// The policy-reference resources of drivers: one policy set read and replaced, the drivers that use a
// policy, and a driver's schema map for its filter.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/trell_extensions/policies.hpp"
#include "http/server.hpp"
#include "ldapclient/error.hpp"

namespace quellis::trell_extensions {

// GET ".../policySet/{PolicySetID}" reads one set; POST ".../policySet" replaces one.
http::Handler PolicySetHandler();
// GET ".../{DN}/policyUsage": the drivers whose references name the policy.
http::Handler PolicyUsageHandler();
// GET ".../driver/{DN}/filterSchemaMap".
http::Handler FilterSchemaMapHandler();

// Replaces the references of set `setType` of the driver `dn` (LDAP form) with those of `policies`
// whose "interval" is that set, in order: one read of the set, then one modify that deletes the old
// values as this service writes them and adds the new ones; other sets stay as they are. The error of
// the read or of the modify (both logged) is returned.
std::expected<void, ldapclient::Error> ReplacePolicySetValues(std::string_view dn, int64_t setType,
                                                              const std::vector<Policy>& policies,
                                                              const auth::Session& session);

// The DN of the driver's schema-mapping rule (a "Velkor-Rule" whose document's root is
// "attr-name-map"): first among the references of set 0, then along the mapping chain; "" when there
// is none, also for an object that is no driver. A failed read of a reference or of the chain gives
// its error.
std::expected<std::string, ldapclient::Error> findSchemaMapInPolicySet(std::string_view driverDN,
                                                                       const auth::Session& session);

// Whether the root element of `xml`, read strictly, is named `element` exactly; false for an empty text.
// A text that does not read gives the reader's fault: it is no rule of another kind.
std::expected<bool, std::string> containsRuleOfType(std::string_view xml, std::string_view element);

}  // namespace quellis::trell_extensions
