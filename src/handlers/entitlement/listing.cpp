/*
 * Lists the entitlement policies of a driver set and creates new ones. Both work on the policy
 * container one level below the set, whose priority attribute holds values that each name a
 * policy. Listing is driven by those values and joins them with the policies found in the
 * container, so a policy without a value is not shown. Listing makes the container when there is
 * none, while creation requires it, adds the policy entry and then adds its priority value.
 */
#include <algorithm>
#include <map>
#include <set>

#include "handlers/entitlement/criteria.hpp"
#include "handlers/entitlement/entitlement.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/update.hpp"
#include "schemacache/engine_schema.hpp"
#include "utils/dn.hpp"
#include "utils/ldap_error.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::entitlement {

namespace {

using trell_extensions::LDAPSearchGeneric;
using trell_extensions::OwnError;

constexpr int kBase = 0;
constexpr int kOneLevel = 1;
constexpr const char* kContainerFilter = "(objectClass=Velkor-SharedProfileSet)";

// The first policy set container below the driver set; none when there is none.
std::expected<std::optional<ldapclient::Entry>, Error> FindContainer(const std::string& driverSetDN,
                                                                     const auth::Session& session) {
  auto found =
      LDAPSearchGeneric(driverSetDN, kOneLevel, kContainerFilter, {std::string(kPriorityAttr)}, session);
  if (!found) return std::unexpected(found.error());
  // Finding nothing is a success holding nullopt, kept apart from a search error, so the listing
  // creates a container only when the search worked and matched none.
  if (found->Entries.empty()) return std::nullopt;
  return std::move(found->Entries.front());
}

// The container of a driver set that has none yet. A concurrent first listing may have made it
// meanwhile (68): then it is read back.
std::expected<ldapclient::Entry, Error> CreateContainer(frame::Caller& caller,
                                                        const std::string& driverSetDN) {
  auto request = ldapclient::NewAddRequest("cn=Entitlement Policies," + driverSetDN, caller.controls);
  request.Attribute("objectClass", {std::string(kPolicySetClass)});
  auto added = caller.Conn().Add(request);
  // The new entry is returned with its DN and no attributes, which the listing reads as a
  // container without priority values.
  if (added) return ldapclient::Entry{request.DN, {}};
  if (added.error().ResultCode == ldapclient::LDAPResultEntryAlreadyExists) {
    auto again = FindContainer(driverSetDN, caller.session);
    if (!again) return std::unexpected(again.error());
    // The entry read back brings the priority values stored meanwhile. If the name is taken by an
    // entry the container filter does not match, nothing is found and the add's own error is
    // reported below.
    if (*again) return std::move(**again);
  }
  const auto text = utils::ParseErrorToJson(added.error()).Message;
  return std::unexpected(OwnError(text + ": No shared profile container found"));
}

// The listed items: each priority value in priority order, its DN kept only when that policy exists.
std::vector<EntitlementPolicyObject> PolicyList(std::vector<SPPriorityValueComponent> values,
                                                const std::set<std::string>& policies) {
  // The sort is stable, so values of equal priority stay in the order in which they were passed
  // in.
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.Priority < b.Priority; });
  std::vector<EntitlementPolicyObject> items;
  items.reserve(values.size());
  for (auto& v : values) {
    EntitlementPolicyObject item;
    // The priority is copied only for a policy that was found. A value whose policy is missing
    // keeps its DN as long as the container holds some other policy; when it holds none, the item
    // gets neither DN nor priority.
    if (policies.contains(v.DN)) {
      item.entitlementPolicyDN = std::move(v.DN);
      item.priority = v.Priority;
    } else if (!policies.empty()) {
      item.entitlementPolicyDN = std::move(v.DN);
    }
    items.push_back(std::move(item));
  }
  // Every pair, not neighbours: an item whose policy is gone shows priority 0 wherever its stored
  // priority sorted it, so equal priorities need not stand together.
  std::map<int64_t, size_t> counts;
  // Stored priorities 0, 1 and 3, the last for a missing policy, show as 0, 1 and 0. The map then
  // holds 2 for priority 0 and 1 for priority 1, so the first and third items are flagged.
  for (const auto& item : items) ++counts[item.priority];
  for (auto& item : items) item.priorityDuplicateFlag = counts[item.priority] > 1;
  return items;
}

}  // namespace

// The checks on the driver set, its driver, the server and the version all come before the
// container is looked for, so a set that fails one of them gets no container written. After that,
// a failed read of the policies, the driver state or the start option still ends the request with
// an error instead of a shorter answer.
void ListEntitlementPolicies(frame::Caller& caller) {
  const std::string driverSetDN = utils::RestToTarnRdn(caller.request.RouteVar("DN"));
  const auth::Session& session = caller.session;
  if (auto err = validateDriverSetDN(driverSetDN, session)) return frame::AnswerError(caller, *err);
  auto driver = GetEntitlementsDriverFromDriverSet(driverSetDN, session);
  if (!driver) return frame::AnswerError(caller, driver.error());
  const std::string& driverDN = driver->DN;
  trell_extensions::EngineRights rights(caller.ldap, session);
  auto servers = validateEntitlementServers(driverSetDN, driverDN, session, rights);
  if (!servers) return frame::AnswerError(caller, servers.error());
  auto server = OneEntitlementServer(*servers);
  if (!server) return frame::AnswerError(caller, server.error());
  if (auto err = validateTarnVersion(*server, session)) return frame::AnswerError(caller, *err);
  if (driver->GetAttributeValue("securityEquals").empty()) {
    return frame::AnswerError(caller, OwnError("Missing security equals on driver " + driverDN));
  }

  auto found = FindContainer(driverSetDN, session);
  if (!found) return frame::AnswerError(caller, found.error());
  ldapclient::Entry container;
  if (*found) {
    container = std::move(**found);
  } else {
    auto created = CreateContainer(caller, driverSetDN);
    if (!created) return frame::AnswerError(caller, created.error());
    container = std::move(*created);
  }
  auto values = ParseSPPriority(container.GetAttributeValues(kPriorityAttr));
  auto policies =
      LDAPSearchGeneric(container.DN, kOneLevel, "(objectClass=Velkor-SharedProfile)", {"cn"}, session);
  if (!policies) return frame::AnswerError(caller, policies.error());
  // These DNs are matched with those in the priority values as exact text.
  std::set<std::string> policyDNs;
  for (const auto& p : policies->Entries) policyDNs.insert(p.DN);

  EntitlementPoliciesListResponse r;
  r.sharedProfileSetDN = container.DN;
  r.entitlementDriverDN = driverDN;
  r.entitlementServer = *server;
  r.entitlementPolicyList = PolicyList(std::move(values), policyDNs);
  // Both engine reads take the server in this converted form, built with the tree name; the answer
  // carries the name unconverted.
  const std::string typedServer = trell_extensions::TarnToTarnSkarn(session.TreeName, *server);
  auto state = ReadDriverState(driverDN, typedServer, session, rights);
  if (!state) return frame::AnswerError(caller, state.error());
  r.entitlementDriverState = *state;
  auto option = ReadDriverStartOption(driverDN, typedServer, session, rights);
  if (!option) return frame::AnswerError(caller, option.error());
  r.entitlementDriverStartOption = *option;

  std::string body;
  json::Writer w(body);
  WriteJson(w, r);
  frame::AnswerJson(caller.response, 200, std::move(body));
}

// The entry is added before its priority value, and 201 is sent only when both are in place. Of
// the request, only the name and the description go into the new entry.
void CreateEntitlementPolicies(frame::Caller& caller) {
  const auth::Session& session = caller.session;
  EntitlementPolicy policy;
  // A creation takes no filter-test password, but a body may carry one: it does not outlive the request.
  frame::WipeAtExit wipePassword([&policy] { wipe::WipeString(policy.dynamicMembersPageInfo.searchPwd); });
  if (auto ok = frame::DecodeBodyAndWipe(caller.request, Fields(policy), frame::Keys::Strict); !ok) {
    std::string decoded;
    json::Writer w(decoded);
    WriteJson(w, policy);
    logger::LogEventError("Decode error:" + ok.error().message,
                          SessionFields(session, {{"Decode Request", logger::RawJson{std::move(decoded)}}}));
    return frame::AnswerEmpty(caller.response, 400);
  }
  if (policy.name.empty()) return frame::AnswerError(caller, OwnError("name cannot be empty"));
  // The name is the full DN of the new policy, and both parents are cut from it:
  // cn=P1,cn=EP,cn=Set,o=system gives the container cn=EP,cn=Set,o=system and the driver set
  // cn=Set,o=system.
  const std::string containerDN = trell_extensions::GetParentDN(policy.name);
  const std::string driverSetDN = trell_extensions::GetParentDN(containerDN);
  auto found = FindContainer(driverSetDN, session);
  if (!found) return frame::AnswerError(caller, found.error());
  // The container named by the DN must be the one the search returns first, compared as exact
  // text.
  if (!*found || (*found)->DN != containerDN) {
    return frame::AnswerError(caller, OwnError("no SharedProfileSet object found in Driver Set"));
  }

  // A new policy starts from the default criteria, with the session's user as search identity. The
  // member query URL and the stored filter XML are both made from this one page, so they describe
  // the same selection.
  SPDynamicPageInfo page;
  page.searchIdentity = session.DN;
  page.searchScope = 2;
  page.searchBase = session.TreeName;
  page.selectionCriteria = DefaultSelectionCriteria(session);
  auto url = constructMemberQueryURL(session, page);
  if (!url) return frame::AnswerError(caller, url.error());
  auto request = ldapclient::NewAddRequest(policy.name, caller.controls);
  if (!policy.description.empty()) request.Attribute("description", {policy.description});
  request.Attribute("objectClass", {std::string(kPolicyClass), "dynamicGroupAux"});
  // Every policy is created with this naming value beside its own; the console relies on it.
  request.Attribute("cn", {"dynamic"});
  request.Attribute("dgIdentity", {session.DN});
  request.Attribute("memberQueryURL", {*url});
  request.Attribute("Velkor-SPFilterXML", {constructSPFilterXMLFromSelectionCriteria(
                                              page.selectionCriteria.types, page.selectionCriteria.groups)});
  if (auto added = caller.Conn().Add(request); !added) return frame::AnswerError(caller, added.error());

  auto container =
      LDAPSearchGeneric(containerDN, kBase, kContainerFilter, {std::string(kPriorityAttr)}, session);
  if (!container) return frame::AnswerError(caller, container.error());
  // This counts the raw values, including those that cannot be parsed, and it is not the highest
  // level plus one: stored levels 0 and 5 give the new policy level 2, and a container without
  // values gives 0.
  const size_t existing =
      container->Entries.empty() ? 0 : container->Entries.front().GetAttributeValues(kPriorityAttr).size();
  // One value added beside the others rather than the list rewritten: values this service cannot
  // read survive, and concurrent creations both keep their value.
  const nlohmann::json value =
      nlohmann::json::array({{{"level", existing}, {"interval", 0}, {"entryDN", policy.name}}});
  auto [err, outcome] =
      trell_extensions::LDAPModifyGeneric(containerDN, {{"add", std::string(kPriorityAttr), value}}, session);
  // A value that is already stored is what this step wanted, so that error counts as success.
  const bool alreadyThere = err && err->ResultCode == ldapclient::LDAPResultAttributeOrValueExists;
  if (err && !alreadyThere) return frame::AnswerError(caller, *err);
  // The modify can also report a failure through its outcome while err is empty, so both are
  // checked before the 201.
  if (!err && outcome.Code != 0) return frame::AnswerError(caller, OwnError(outcome.Message, outcome.Code));
  frame::AnswerJson(caller.response, 201, "{\"code\":0,\"message\":\"Entitlement Policy created\"}");
}

}  // namespace quellis::entitlement
