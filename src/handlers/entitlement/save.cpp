// Saving a whole policy in one request. The body, the class, the search identity and the criteria are
// checked before the first write, and the static lists and "member" carry each DN once as the directory
// compares DNs, so they give it nothing to refuse as a repeat; then description, dynamic page, static
// page and entitlements are written in that order, the first failure answering with what was written
// before it left in place. Two DNs are one member when they name one entry as the directory reads them,
// through the tree's schema (schemacache::DNIdentity): "commonName=" and "2.5.4.3=" are "cn=", a
// case-ignore value compares without letter case and a case-exact one exactly; a static member that is
// no DN is refused before the first write. Nothing in the applied entitlements is checked ahead: a value
// chosen twice is refused by the directory when the entitlements are written, after the other parts.
#include "handlers/entitlement/save.hpp"

#include <unordered_map>
#include <unordered_set>

#include "handlers/entitlement/dynamic_page.hpp"
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/members.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "json/writer.hpp"
#include "ldapclient/filter.hpp"
#include "logger/logger.hpp"
#include "utils/dn.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::LDAPModifyGeneric;
using trell_extensions::LDAPSearchGeneric;
using trell_extensions::OwnError;

constexpr const char* kPolicyFilter = "(objectClass=Velkor-SharedProfile)";

// Each DN once, in first-occurrence order and spelling: a directory refuses a value given twice, and two
// spellings of one entry are the same value to it.
std::vector<std::string> Distinct(const std::vector<std::string>& dns, const StaticDNs& ids) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  out.reserve(dns.size());
  for (const auto& dn : dns) {
    if (seen.insert(ids.Key(dn)).second) out.push_back(dn);
  }
  return out;
}

// The change that stores `values`, each once, in place of what is stored.
void StaticChange(std::vector<models::RdnPatchRequest>& changes, const std::string& attribute,
                  const std::vector<std::string>& values, bool stored, const StaticDNs& ids) {
  PutChange(changes, attribute,
            values.empty() ? std::nullopt : std::optional<nlohmann::json>(Distinct(values, ids)), stored);
}

// The pages the document carries as sent, decoded by their records' tables.
struct Pages {
  SPStaticMembersPageInfo members;
  EntitlementsPageData entitlements;
};

std::expected<Pages, json::DecodeError> DecodePages(const EntitlementPolicy& policy) {
  Pages pages;
  if (auto ok = frame::DecodeValue(policy.staticMembersPageInfo, Fields(pages.members), frame::Keys::Strict);
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok =
          frame::DecodeValue(policy.entitlementsPageInfo, Fields(pages.entitlements), frame::Keys::Strict);
      !ok) {
    return std::unexpected(ok.error());
  }
  return pages;
}

// What can be refused without writing: the identity the query would run as and criteria that make no
// filter (or URL). The pages were decoded strictly already; the applied-entitlements document is built
// once, by its saver.
std::optional<ldapclient::Error> CheckBeforeWriting(const EntitlementPolicy& policy, const Pages& pages,
                                                    const auth::Session& session) {
  const SPDynamicPageInfo& page = policy.dynamicMembersPageInfo;
  if (auto err = CheckDynamicPageIdentity(policy.entitlementPolicyDN, session, page)) return err;
  auto filter = getLDAPFilterFromSelectionCriteria(session, page.selectionCriteria.types,
                                                   page.selectionCriteria.groups);
  if (!filter) return filter.error();
  if (auto compiled = ldapclient::CompileFilter(*filter); !compiled.ok()) return compiled.Err;
  // A static member that is no DN would be refused by the directory after the description and the
  // dynamic page were written.
  const StaticDNs ids(session.TreeName);
  for (const auto* list : {&pages.members.staticIncludedMembers, &pages.members.staticExcludedMembers}) {
    for (const auto& dn : *list) {
      if (auto refused = ids.Refusal(dn)) return refused;
    }
  }
  if (page.selectionCriteria.groups) {
    if (auto url = constructMemberQueryURL(session, page); !url) return url.error();
  }
  return std::nullopt;
}

}  // namespace

void PutChange(std::vector<models::RdnPatchRequest>& changes, std::string attribute,
               std::optional<nlohmann::json> value, bool stored) {
  if (value) {
    changes.push_back({stored ? "replace" : "add", std::move(attribute), std::move(*value)});
  } else if (stored) {
    changes.push_back({"delete", std::move(attribute), nullptr});
  }
}

std::optional<ldapclient::Error> ModifyPolicy(const std::string& policyDN,
                                              const std::vector<models::RdnPatchRequest>& changes,
                                              const auth::Session& session) {
  auto [err, outcome] = LDAPModifyGeneric(policyDN, changes, session);
  if (err) return err;
  if (outcome.Code != 0) return ldapclient::NewError(outcome.Code, outcome.Message);
  return std::nullopt;
}

std::vector<frame::Field> Fields(SPStaticMembersPageInfo& r) {
  return {{"staticIncludedMembers", &r.staticIncludedMembers},
          {"staticExcludedMembers", &r.staticExcludedMembers}};
}

StaticDNs::StaticDNs(std::string_view treeName) : ids_(treeName), linkPrefix_(utils::LinkPrefix(treeName)) {}

StaticDNs::StaticDNs(schemacache::DNIdentity ids, std::string_view treeName)
    : ids_(std::move(ids)), linkPrefix_(utils::LinkPrefix(treeName)) {}

std::string StaticDNs::Key(std::string_view dn) const {
  const std::string read = utils::LinkToDN(dn, linkPrefix_);
  auto key = ids_.Key(read);
  // What is no DN names nothing else: it keeps its own bytes, marked so that no DN's key meets it.
  return key ? std::move(*key) : std::string(1, '\0') + read;
}

std::optional<ldapclient::Error> StaticDNs::Refusal(std::string_view dn) const {
  const std::string read = utils::LinkToDN(dn, linkPrefix_);
  auto key = ids_.Key(read);
  if (key) return std::nullopt;
  return ldapclient::NewError(ldapclient::LDAPResultInvalidDNSyntax,
                              "invalid DN " + read + ": " + key.error());
}

std::vector<std::string> MemberList(std::vector<std::string> found, std::string_view treeName,
                                    const std::vector<std::string>& excluded,
                                    const std::vector<std::string>& included, const StaticDNs& ids) {
  // Each excluded occurrence takes out one found element: counting them keeps the rule linear.
  std::unordered_map<std::string, size_t> toRemove;
  for (const auto& dn : excluded) ++toRemove[ids.Key(dn)];
  std::vector<std::string> members;
  std::unordered_set<std::string> listed;
  members.reserve(found.size() + included.size());
  for (auto& dn : found) {
    if (dn == treeName) dn.clear();
    std::string key = ids.Key(dn);
    if (auto it = toRemove.find(key); it != toRemove.end() && it->second > 0) {
      --it->second;
      continue;
    }
    listed.insert(std::move(key));
    members.push_back(std::move(dn));
  }
  for (const auto& dn : included) {
    if (listed.insert(ids.Key(dn)).second) members.push_back(dn);
  }
  return members;
}

std::optional<ldapclient::Error> SaveEntitlementPolicyDescription(const std::string& policyDN,
                                                                  const std::string& description,
                                                                  const auth::Session& session) {
  auto found =
      LDAPSearchGeneric(policyDN, ldapclient::ScopeBaseObject, kPolicyFilter, {"description"}, session);
  if (!found) return found.error();
  if (found->Entries.empty()) return std::nullopt;
  const bool stored = !found->Entries.front().GetAttributeValue("description").empty();
  std::vector<models::RdnPatchRequest> changes;
  PutChange(changes, "description",
            description.empty() ? std::nullopt
                                : std::optional<nlohmann::json>(nlohmann::json::array({description})),
            stored);
  if (changes.empty()) return std::nullopt;
  return ModifyPolicy(policyDN, changes, session);
}

std::optional<ldapclient::Error> SaveEntitlementPolicyStaticPage(const std::string& policyDN,
                                                                 const std::vector<std::string>& included,
                                                                 const std::vector<std::string>& excluded,
                                                                 const auth::Session& session,
                                                                 const SPDynamicPageInfo& page) {
  auto found = LDAPSearchGeneric(policyDN, ldapclient::ScopeBaseObject, kPolicyFilter,
                                 {"member", "excludedMember", "equivalentToMe"}, session);
  if (!found) return found.error();
  if (found->Entries.empty()) return std::nullopt;
  const auto& e = found->Entries.front();
  std::vector<models::RdnPatchRequest> changes;
  const StaticDNs ids(session.TreeName);
  StaticChange(changes, "excludedMember", excluded, !e.GetAttributeValues("excludedMember").empty(), ids);
  StaticChange(changes, "equivalentToMe", included, !e.GetAttributeValues("equivalentToMe").empty(), ids);
  if (auto err = ModifyPolicy(policyDN, changes, session)) return err;

  auto dynamic = getDynamicMembers(session, page);
  if (!dynamic) return dynamic.error();
  auto members = MemberList(std::move(*dynamic), session.TreeName, excluded, included, ids);
  const bool storedMembers = !e.GetAttributeValues("member").empty();
  models::RdnPatchRequest change{"replace", "member", nullptr};
  if (!members.empty()) {
    change = {storedMembers ? "replace" : "add", "member", nlohmann::json(std::move(members))};
  }
  return ModifyPolicy(policyDN, {change}, session);
}

void SaveEntitlementPolicy(frame::Caller& caller) {
  const auth::Session& session = caller.session;
  EntitlementPolicy policy;
  // The identity's password lives on only in the decoded policy, wiped once it served.
  auto decoded = frame::DecodeBodyAndWipe(caller.request, Fields(policy), frame::Keys::Strict);
  auto pages = decoded ? DecodePages(policy)
                       : std::expected<Pages, json::DecodeError>(std::unexpected(decoded.error()));
  if (!pages) {
    wipe::WipeString(policy.dynamicMembersPageInfo.searchPwd);
    json::Writer w;
    WriteJson(w, policy);
    logger::LogEventError("Decode error:" + pages.error().message,
                          SessionFields(session, {{"Decode Request", logger::RawJson{w.Take()}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string& policyDN = policy.entitlementPolicyDN;
  if (!trell_extensions::IsObjectOfType(policyDN, kPolicyClass, session)) {
    return frame::AnswerError(caller, OwnError("invalid dn: object is not an entitlement policy"));
  }
  auto checked = CheckBeforeWriting(policy, *pages, session);
  // The identity's password has served its one use (the proof above); nothing later reads it.
  wipe::WipeString(policy.dynamicMembersPageInfo.searchPwd);
  if (checked) return frame::AnswerError(caller, *checked);

  if (auto err = SaveEntitlementPolicyDescription(policyDN, policy.description, session)) {
    return frame::AnswerError(caller, *err);
  }
  if (auto err = SaveEntitlementPolicyDynamicPage(policyDN, session, policy.dynamicMembersPageInfo, true)) {
    return frame::AnswerError(caller, *err);
  }
  if (auto err = SaveEntitlementPolicyStaticPage(policyDN, pages->members.staticIncludedMembers,
                                                 pages->members.staticExcludedMembers, session,
                                                 policy.dynamicMembersPageInfo)) {
    return frame::AnswerError(caller, *err);
  }
  if (auto err = SaveEntitlementPolicyEntitlementsPage(policyDN, session, pages->entitlements)) {
    return frame::AnswerError(caller, *err);
  }
  frame::AnswerJson(caller.response, 200, "{\"code\":0,\"message\":\"Entitlement Policy saved\"}");
}

}  // namespace quellis::entitlement
