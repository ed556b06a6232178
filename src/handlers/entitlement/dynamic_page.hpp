#pragma once
// Saving a policy's dynamic members page: its search identity, member query URL and filter XML.
#include <optional>
#include <string>

#include "auth/session.hpp"
#include "handlers/entitlement/criteria.hpp"
#include "ldapclient/error.hpp"

namespace quellis::entitlement {

// Writes the page to the policy in one modify: "dgIdentity" always (the session's DN when the page
// names none), "memberQueryURL" and "Velkor-SPFilterXML" when the page carries a list of groups (an
// empty one too). The identity must be the session's own DN or the one stored (ASCII case ignored),
// unless the page's "searchPwd" binds as it; else "search identity not allowed" and nothing is sent.
// A DN that names no policy gets a modify without changes, whose outcome is returned. A caller that ran
// CheckDynamicPageIdentity already passes `identityChecked`, so a proof by password binds once.
std::optional<ldapclient::Error> SaveEntitlementPolicyDynamicPage(const std::string& policyDN,
                                                                  const auth::Session& session,
                                                                  const SPDynamicPageInfo& page,
                                                                  bool identityChecked = false);

// The identity rule of the save above on its own, for a caller that must refuse before it writes
// anything: none when the page's identity is allowed or the DN names no policy; a failed read
// unchanged; else "search identity not allowed".
std::optional<ldapclient::Error> CheckDynamicPageIdentity(const std::string& policyDN,
                                                          const auth::Session& session,
                                                          const SPDynamicPageInfo& page);

}  // namespace quellis::entitlement
