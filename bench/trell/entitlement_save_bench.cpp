// Policy save benchmark. The fake directory server's tree holds 10,000 people below ou=people,o=org
// and 1,000 more below ou=more,o=org, and the policy cn=P1. Each save finds all 10,000 people with its
// dynamic query, takes 1,000 of them out by hand, adds the 1,000 others and applies 20 entitlements of one
// driver with 5 chosen values each. Measured, round after round:
//
//  1. route: POST .../rbe/saveEntitlementPolicy through the route (frame, decoding of the document,
//     the checks before writing, the four savers with their reads and writes, the member rule and the
//     applied-entitlements document);
//  2. raw: the same searches and modifies (one base read per distinct static member among them), their
//     values computed beforehand, sent back to back on the same `Conn`.
//
// Printed: p50 of both and their ratio (goal: route at most 1.3 times raw). The fake server is a Python
// process that takes most of the time; the ratio is what to compare, and other builds on the machine
// move the figures.
//
// Usage: entitlement_save_bench [--rounds R]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "handlers/entitlement/criteria.hpp"
#include "handlers/entitlement/entitlements.hpp"
#include "handlers/entitlement/save.hpp"
#include "ldapclient/update.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace ent = quellis::entitlement;
namespace lc = quellis::ldapclient;

constexpr int kPeople = 10000;
constexpr int kExcluded = 1000;
constexpr int kIncluded = 1000;
constexpr int kEntitlements = 20;
constexpr int kValues = 5;
constexpr const char* kPolicy = "cn=P1,cn=EP,cn=Set,o=system";
constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";

std::string Person(int i) { return "uid=p" + std::to_string(i) + ",ou=people,o=org"; }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = RoundsFlag(argc, argv, 9);

  auto started = StartFake();
  auto& fake = *started;
  Engine(fake, {{"action", "entitlement_tree"}});
  Engine(fake, {{"action", "people"}, {"count", kPeople}, {"base", "ou=people,o=org"}},
         std::chrono::seconds(600));
  // The people added by hand exist too, outside the query's base.
  Engine(fake, {{"action", "people"}, {"count", kIncluded}, {"base", "ou=more,o=org"}, {"prefix", "q"}},
         std::chrono::seconds(600));
  Put(fake, kPolicy,
      {{"objectClass", {"top", "Velkor-SharedProfile", "dynamicGroupAux"}},
       {"cn", {"P1"}},
       {"description", {"d"}}});

  lc::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);
  const auto session = FakeSession(fake, conn, "cn=admin,o=org");
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(session);

  // The document: the dynamic page, the static lists and the applied entitlements.
  nlohmann::json excluded = nlohmann::json::array(), included = nlohmann::json::array();
  std::vector<std::string> excludedDNs, includedDNs;
  for (int i = 0; i < kExcluded; ++i) excludedDNs.push_back(Person(i * (kPeople / kExcluded)));
  for (int i = 0; i < kIncluded; ++i) includedDNs.push_back("uid=q" + std::to_string(i) + ",ou=more,o=org");
  ent::DriverEntitlements driver{kDriver, "", "the driver", {}};
  nlohmann::json entitlements = nlohmann::json::array();
  for (int e = 0; e < kEntitlements; ++e) {
    ent::SPEntitlement x;
    x.entitlementDN = "cn=E" + std::to_string(e) + "," + kDriver;
    x.name = "E" + std::to_string(e);
    x.type = "UserAgentQuery";
    x.multi = "true";
    x.packedValues = "PP";
    nlohmann::json groups = nlohmann::json::array();
    for (int v = 0; v < kValues; ++v) {
      x.groupEntitlements.push_back({"value " + std::to_string(v), "v" + std::to_string(v), ""});
      groups.push_back(
          {{"name", x.groupEntitlements.back().name}, {"value", x.groupEntitlements.back().value}});
    }
    entitlements.push_back({{"entitlementDN", x.entitlementDN},
                            {"name", x.name},
                            {"type", x.type},
                            {"multi", x.multi},
                            {"packedValues", x.packedValues},
                            {"groupEntitlements", groups}});
    driver.entitlementsList.push_back(std::move(x));
  }
  const nlohmann::json body = {
      {"entitlementPolicyDN", kPolicy},
      {"description", "d"},
      {"dynamicMembersPageInfo",
       {{"searchBase", "ou=people,o=org"},
        {"searchScope", 2},
        {"selectionCriteria",
         {{"types", ""},
          {"groups",
           {{{"rows",
              {{{"attribute", "objectClass"},
                {"operation", "AS.Op.isEqual"},
                {"value", "inetOrgPerson"},
                {"rowOperation", "and"}}}},
             {"groupOperation", "or"}}}}}}}},
      {"staticMembersPageInfo",
       {{"staticIncludedMembers", includedDNs}, {"staticExcludedMembers", excludedDNs}}},
      {"entitlementsPageInfo",
       {{"appliedEntitlements",
         {{{"driverDN", kDriver}, {"description", "the driver"}, {"entitlementsList", entitlements}}}}}}};
  const std::string target = "/TrellAPI/v1/fakedir-tree/rbe/saveEntitlementPolicy";
  const std::string text = body.dump();

  // The raw side's values, computed once as the savers compute them on every save.
  ent::SPDynamicPageInfo page;
  page.searchBase = "ou=people,o=org";
  page.searchScope = 2;
  page.selectionCriteria.groups = std::vector<ent::SPCriteriaGroup>{
      {{{"objectClass", "AS.Op.isEqual", "inetOrgPerson", "and", {}}}, "or"}};
  auto url = ent::constructMemberQueryURL(session, page);
  if (!url) Fail(url.error().Text());
  const std::string filterXML = ent::constructSPFilterXMLFromSelectionCriteria(page.selectionCriteria.types,
                                                                               page.selectionCriteria.groups);
  std::vector<std::string> found;
  for (int i = 0; i < kPeople; ++i) found.push_back(Person(i));
  const auto members = ent::MemberList(found, kFakeTree, excludedDNs, includedDNs);
  auto applied = ent::BuildAppliedEntitlements({driver});
  if (!applied) Fail(applied.error().Text());
  std::vector<std::string> references;
  for (const auto& r : applied->references) {
    references.push_back(r["volumeDN"].get<std::string>() + "#0#" + r["volumePath"].get<std::string>());
  }

  auto base = [](std::vector<std::string> attributes,
                 const char* filter = "(objectClass=Velkor-SharedProfile)") {
    return lc::NewSearchRequest(kPolicy, lc::ScopeBaseObject, lc::NeverDerefAliases,
                                quellis::ldapclient::SearchBound::BaseRead(), 0, false, filter,
                                std::move(attributes), {});
  };
  const auto classRead = base({"objectClass"}, "(objectClass=*)");
  const auto pageRead = base({"Velkor-SPFilterXML", "memberQueryURL", "dgIdentity"});
  const auto descriptionRead = base({"description"});
  const auto staticRead = base({"member", "excludedMember", "equivalentToMe"});
  const auto entitlementsRead = base({"Velkor-SPDisplayEntitlements", "Velkor-EntitlementRef"});
  // Each static member's base read, as the save makes it before its first write.
  std::vector<lc::SearchRequest> staticReads;
  for (const auto* list : {&includedDNs, &excludedDNs}) {
    for (const auto& dn : *list) {
      staticReads.push_back(lc::NewSearchRequest(dn, lc::ScopeBaseObject, lc::NeverDerefAliases,
                                                 lc::SearchBound::BaseRead(), 0, false, "(objectClass=*)",
                                                 {"1.1"}, {}));
    }
  }
  const auto memberSearch = lc::NewSearchRequest(
      "ou=people,o=org", lc::ScopeWholeSubtree, lc::NeverDerefAliases,
      quellis::ldapclient::SearchBound::Collected(), 0, false, "(objectClass=inetOrgPerson)", {"cn"}, {});
  auto description = lc::NewModifyRequest(kPolicy, {});
  description.Replace("description", {"d"});
  auto dynamic = lc::NewModifyRequest(kPolicy, {});
  dynamic.Replace("dgIdentity", {session.DN});
  dynamic.Replace("memberQueryURL", {*url});
  dynamic.Replace("Velkor-SPFilterXML", {filterXML});
  auto statics = lc::NewModifyRequest(kPolicy, {});
  statics.Replace("excludedMember", excludedDNs);
  statics.Replace("equivalentToMe", includedDNs);
  auto member = lc::NewModifyRequest(kPolicy, {});
  member.Replace("member", members);
  auto stored = lc::NewModifyRequest(kPolicy, {});
  stored.Replace("Velkor-SPDisplayEntitlements", {*applied->document});
  stored.Replace("Velkor-EntitlementRef", references);

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, text);
    const double ms = MsSince(t0);
    if (a.status != 200) Fail("save answered " + std::to_string(a.status) + ": " + a.body.substr(0, 300));
    return ms;
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    for (const auto* read : {&classRead, &pageRead, &descriptionRead}) {
      if (auto [r, err] = conn->Search(*read); err) Fail(err->Text());
    }
    for (const auto& read : staticReads) {
      if (auto [r, err] = conn->Search(read); err || r.Entries.size() != 1)
        Fail("static member read: " + read.BaseDN);
    }
    if (auto done = conn->Modify(description); !done) Fail(done.error().Text());
    if (auto [r, err] = conn->Search(pageRead); err) Fail(err->Text());
    if (auto done = conn->Modify(dynamic); !done) Fail(done.error().Text());
    if (auto [r, err] = conn->Search(staticRead); err) Fail(err->Text());
    if (auto done = conn->Modify(statics); !done) Fail(done.error().Text());
    auto [people, err] = conn->Search(memberSearch);
    if (err) Fail(err->Text());
    if (people.Entries.size() != static_cast<size_t>(kPeople)) {
      Fail("raw search found " + std::to_string(people.Entries.size()));
    }
    if (auto done = conn->Modify(member); !done) Fail(done.error().Text());
    if (auto [r, rerr] = conn->Search(entitlementsRead); rerr) Fail(rerr->Text());
    if (auto done = conn->Modify(stored); !done) Fail(done.error().Text());
    return MsSince(t0);
  };

  (void)route();  // warm-up; the policy then holds what every later save writes again
  (void)raw();
  Rounds r = RawThenRoute(fake, rounds, raw, route);
  std::printf(
      "policy save: %d people found, %d excluded, %d included (%zu members), %d entitlements of %d values, "
      "%d "
      "rounds\n",
      kPeople, kExcluded, kIncluded, members.size(), kEntitlements, kValues, rounds);
  std::printf("(shared machine: other builds run; the fake server is Python)\n");
  PrintRouteRawP50(34, "route saveEntitlementPolicy", "raw searches + modifies", r, "1.3");
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
