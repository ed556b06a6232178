#pragma once
// Members of a policy: those its dynamic query finds, and those added or taken out by hand.
#include <expected>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "handlers/entitlement/criteria.hpp"
#include "ldapclient/error.hpp"

namespace quellis::entitlement {

// The DNs the page's query finds now on the session's connection, in search order; the tree root is
// listed under the session's tree name. A base equal to the tree name searches from the root; a scope
// outside 0..2 searches the subtree. Criteria that cannot be turned into a filter fail before anything
// is sent.
std::expected<std::vector<std::string>, ldapclient::Error> getDynamicMembers(const auth::Session& session,
                                                                             const SPDynamicPageInfo& page);

struct StaticMembers {
  bool found = false;                 // the policy was returned
  std::vector<std::string> included;  // "equivalentToMe" values that are also "member" values
  std::vector<std::string> excluded;  // "excludedMember" values as stored
};
std::expected<StaticMembers, ldapclient::Error> getStaticMembers(const std::string& policyDN,
                                                                 const auth::Session& session);

// A session of its own bound as `dn` with `password` on the session's directory server (no session
// cache entry, simple bind), for a query run as another identity or a proof of that identity. An empty
// password is refused without a bind being sent. The caller closes its connection.
std::expected<auth::Session, ldapclient::Error> BindAs(const std::string& dn, const std::string& password,
                                                       const auth::Session& session);

}  // namespace quellis::entitlement
