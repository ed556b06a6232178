// Saving a whole policy in one request. The body, the class, the search identity, the criteria and every
// static member are checked before the first write; then description, dynamic page, static page and
// entitlements are written in that order, the first failure answering with what was written before it
// left in place. Which entry a static member names is the directory's to say: each is read with a base
// search before anything is written (a DN it does not find or refuses is answered with its code), and the
// DN it returns is what is written and compared, byte for byte, with the DNs the query returns. So the
// static lists and "member" carry each entry once and give the directory nothing to refuse as a repeat,
// and two entries it keeps apart are never taken for one. Nothing in the applied entitlements is checked
// ahead: a value chosen twice is refused by the directory when the entitlements are written, after the
// other parts.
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
#include "utils/ldap_error.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::LDAPModifyGeneric;
using trell_extensions::LDAPSearchGeneric;
using trell_extensions::OwnError;

constexpr const char* kPolicyFilter = "(objectClass=Velkor-SharedProfile)";

// Each DN once, in first-occurrence order: a directory refuses a value given twice.
std::vector<std::string> Distinct(const std::vector<std::string>& dns) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  out.reserve(dns.size());
  for (const auto& dn : dns) {
    if (seen.insert(dn).second) out.push_back(dn);
  }
  return out;
}

// The change that stores `values`, each once, in place of what is stored.
void StaticChange(std::vector<models::RdnPatchRequest>& changes, const std::string& attribute,
                  const std::vector<std::string>& values, bool stored) {
  PutChange(changes, attribute,
            values.empty() ? std::nullopt : std::optional<nlohmann::json>(Distinct(values)), stored);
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
// filter (or URL). The pages were decoded strictly already, and the static members are read by
// ReadStaticMembers; the applied-entitlements document is built once, by its saver.
std::optional<ldapclient::Error> CheckBeforeWriting(const EntitlementPolicy& policy,
                                                    const auth::Session& session) {
  const SPDynamicPageInfo& page = policy.dynamicMembersPageInfo;
  if (auto err = CheckDynamicPageIdentity(policy.entitlementPolicyDN, session, page)) return err;
  auto filter = getLDAPFilterFromSelectionCriteria(session, page.selectionCriteria.types,
                                                   page.selectionCriteria.groups);
  if (!filter) return filter.error();
  if (auto compiled = ldapclient::CompileFilter(*filter); !compiled.ok()) return compiled.Err;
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

std::expected<StaticMemberDNs, ldapclient::Error> ReadStaticMembers(const SPStaticMembersPageInfo& page,
                                                                    const auth::Session& session) {
  const std::string linkPrefix = utils::LinkPrefix(session.TreeName);
  std::unordered_map<std::string, std::string> read;  // as given -> as the directory returns it
  auto resolve = [&](const std::vector<std::string>& given,
                     std::vector<std::string>& out) -> std::optional<ldapclient::Error> {
    out.reserve(given.size());
    for (const auto& text : given) {
      auto it = read.find(text);
      if (it == read.end()) {
        auto found = LDAPSearchGeneric(utils::LinkToDN(text, linkPrefix), ldapclient::ScopeBaseObject,
                                       "(objectClass=*)", {"1.1"}, session);
        if (!found) return found.error();
        if (found->Entries.empty()) {
          return ldapclient::NewError(ldapclient::LDAPResultNoSuchObject, "no entry " + text);
        }
        it = read.emplace(text, std::move(found->Entries.front().DN)).first;
      }
      out.push_back(it->second);
    }
    return std::nullopt;
  };
  StaticMemberDNs members;
  if (auto err = resolve(page.staticIncludedMembers, members.included)) return std::unexpected(*err);
  if (auto err = resolve(page.staticExcludedMembers, members.excluded)) return std::unexpected(*err);
  return members;
}

std::vector<std::string> MemberList(std::vector<std::string> found, std::string_view treeName,
                                    const std::vector<std::string>& excluded,
                                    const std::vector<std::string>& included) {
  // Each excluded occurrence takes out one found element: counting them keeps the rule linear.
  std::unordered_map<std::string_view, size_t> toRemove;
  for (const auto& dn : excluded) ++toRemove[dn];
  for (auto& dn : found) {
    if (dn == treeName) dn.clear();
  }
  std::vector<std::string> members;
  std::unordered_set<std::string_view> listed;
  members.reserve(found.size() + included.size());
  for (const auto& dn : found) {
    if (auto it = toRemove.find(dn); it != toRemove.end() && it->second > 0) {
      --it->second;
      continue;
    }
    listed.insert(dn);
    members.push_back(dn);
  }
  for (const auto& dn : included) {
    if (listed.insert(dn).second) members.push_back(dn);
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
  StaticChange(changes, "excludedMember", excluded, !e.GetAttributeValues("excludedMember").empty());
  StaticChange(changes, "equivalentToMe", included, !e.GetAttributeValues("equivalentToMe").empty());
  if (auto err = ModifyPolicy(policyDN, changes, session)) return err;

  auto dynamic = getDynamicMembers(session, page);
  if (!dynamic) return dynamic.error();
  auto members = MemberList(std::move(*dynamic), session.TreeName, excluded, included);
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
  auto checked = CheckBeforeWriting(policy, session);
  // The identity's password has served its one use (the proof above); nothing later reads it.
  wipe::WipeString(policy.dynamicMembersPageInfo.searchPwd);
  if (checked) return frame::AnswerError(caller, *checked);
  auto statics = ReadStaticMembers(pages->members, session);
  // A static member the directory does not find or refuses is the request's fault: 400, with its code.
  if (!statics) {
    return frame::AnswerJson(caller.response, 400,
                             utils::SchemaErrorAnswer(utils::ParseErrorToJson(&statics.error())));
  }

  if (auto err = SaveEntitlementPolicyDescription(policyDN, policy.description, session)) {
    return frame::AnswerError(caller, *err);
  }
  if (auto err = SaveEntitlementPolicyDynamicPage(policyDN, session, policy.dynamicMembersPageInfo, true)) {
    return frame::AnswerError(caller, *err);
  }
  if (auto err = SaveEntitlementPolicyStaticPage(policyDN, statics->included, statics->excluded, session,
                                                 policy.dynamicMembersPageInfo)) {
    return frame::AnswerError(caller, *err);
  }
  if (auto err = SaveEntitlementPolicyEntitlementsPage(policyDN, session, pages->entitlements)) {
    return frame::AnswerError(caller, *err);
  }
  frame::AnswerJson(caller.response, 200, "{\"code\":0,\"message\":\"Entitlement Policy saved\"}");
}

}  // namespace quellis::entitlement
