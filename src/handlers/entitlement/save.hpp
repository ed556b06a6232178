#pragma once
// Saving a whole policy: its description, its dynamic and static members and its entitlements. The
// static members are the DNs added and taken out by hand; "member" is recomputed from them and from
// what the dynamic query finds at save time.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "handlers/entitlement/criteria.hpp"
#include "handlers/frame/body.hpp"
#include "ldapclient/error.hpp"
#include "models/rdn_patch.hpp"

namespace quellis::entitlement {

// The static members page of the policy document (a null list reads as an empty one).
struct SPStaticMembersPageInfo {
  std::vector<std::string> staticIncludedMembers;
  std::vector<std::string> staticExcludedMembers;
};
std::vector<frame::Field> Fields(SPStaticMembersPageInfo& r);

// The static members of a policy document as the directory names them: each included and excluded
// DN (a link, REST path or DN) read with a base search, in the lists' order, and given as the DN the
// directory returns, so every spelling of one entry is one value and two entries are never one. The
// first DN the directory does not find or refuses is the error (its result code), before anything is
// written. Each distinct text is read once.
struct StaticMemberDNs {
  std::vector<std::string> included, excluded;
};
std::expected<StaticMemberDNs, ldapclient::Error> ReadStaticMembers(const SPStaticMembersPageInfo& page,
                                                                    const auth::Session& session);

// The "member" list of a policy: what the query found (the tree root, listed under `treeName`, as the
// empty DN), less one found element per excluded occurrence, then each included DN not yet listed. DNs
// compare byte for byte: all of them are DNs as the directory returned them.
std::vector<std::string> MemberList(std::vector<std::string> found, std::string_view treeName,
                                    const std::vector<std::string>& excluded,
                                    const std::vector<std::string>& included);

// The change that leaves `value` in `attribute` in place of what is stored there (`stored`): written
// over it or added; with no value, the stored one removed; nothing when there is neither.
void PutChange(std::vector<models::RdnPatchRequest>& changes, std::string attribute,
               std::optional<nlohmann::json> value, bool stored);
// One modify of the policy; the directory's refusal comes back as an error too.
std::optional<ldapclient::Error> ModifyPolicy(const std::string& policyDN,
                                              const std::vector<models::RdnPatchRequest>& changes,
                                              const auth::Session& session);

// The value of a DN's first "cn" RDN (type in any letter case), up to the next ","; "" when it has none.
std::string CnValue(std::string_view dn);

// Stores the description: removed when empty (when one is stored), else written. A DN that names no
// policy is left alone.
std::optional<ldapclient::Error> SaveEntitlementPolicyDescription(const std::string& policyDN,
                                                                  const std::string& description,
                                                                  const auth::Session& session);

// Stores the included ("equivalentToMe") and excluded ("excludedMember") DNs, each once, in one modify,
// then "member" as MemberList of what the page's query finds now. The DNs are those ReadStaticMembers
// gives. A DN that names no policy is left alone.
std::optional<ldapclient::Error> SaveEntitlementPolicyStaticPage(const std::string& policyDN,
                                                                 const std::vector<std::string>& included,
                                                                 const std::vector<std::string>& excluded,
                                                                 const auth::Session& session,
                                                                 const SPDynamicPageInfo& page);

}  // namespace quellis::entitlement
