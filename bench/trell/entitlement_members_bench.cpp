// Policy members benchmark. The fake directory server's tree holds 10,000 people below
// ou=people,o=org and a policy whose member query finds them all and whose "member" attribute holds
// 10,000 DNs, half of them people the query finds. Measured, round after round:
//
//  1. route: POST .../rbe/entitlementPolicyMembers through the route (frame, policy read, query
//     translation, member search, merge of the stored members, answer of 15,000 DNs);
//  2. raw: the same base read of the policy and the same subtree search sent back to back on one
//     `Conn`, read whole, nothing merged.
//
// Printed: p50 of both and their ratio (goal: route at most 1.3 times raw). The fake server is a Python
// process that takes most of the time; the ratio is what to compare, and other builds on the machine
// move the figures.
//
// Usage: entitlement_members_bench [--rounds R]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "ldapclient/update.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;

constexpr int kPeople = 10000;
constexpr const char* kPolicy = "cn=P1,cn=EP,cn=Set,o=system";

}  // namespace

int main(int argc, char** argv) {
  const int rounds = RoundsFlag(argc, argv, 9);

  auto started = StartFake();
  auto& fake = *started;
  Engine(fake, {{"action", "people"}, {"count", kPeople}, {"base", "ou=people,o=org"}},
         std::chrono::seconds(600));
  std::vector<std::string> members;
  for (int i = 0; i < kPeople; i += 2) members.push_back("uid=p" + std::to_string(i) + ",ou=people,o=org");
  for (int i = 0; i < kPeople / 2; ++i) members.push_back("uid=q" + std::to_string(i) + ",ou=gone,o=org");
  Put(fake, "cn=EP,cn=Set,o=system", {{"objectClass", {"top", "Velkor-SharedProfileSet"}}, {"cn", {"EP"}}});
  Put(fake, kPolicy,
      {{"objectClass", {"top", "Velkor-SharedProfile", "dynamicGroupAux"}},
       {"cn", {"P1"}},
       {"memberQueryURL", {"ldap:///ou=people,o=org??sub?(objectClass=inetOrgPerson)?x-sparse"}}});

  quellis::ldapclient::ConnPtr conn = DialFake(fake);
  // The stored members go in over LDAP: the fake's control lines are too short for 10,000 values.
  auto addMembers = quellis::ldapclient::NewModifyRequest(kPolicy, {});
  addMembers.Add("member", members);
  if (auto added = conn->Modify(addMembers); !added) Fail(added.error().Text());
  LoadSchema(conn);
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, "cn=admin,o=org"));
  const std::string target = "/TrellAPI/v1/fakedir-tree/rbe/entitlementPolicyMembers";
  const std::string body = std::string(R"({"objectDN":")") + kPolicy + "\"}";
  const size_t wantMembers = kPeople + kPeople / 2;

  const auto policyRead = quellis::ldapclient::NewSearchRequest(
      kPolicy, quellis::ldapclient::ScopeBaseObject, quellis::ldapclient::NeverDerefAliases,
      quellis::ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)",
      {"Velkor-SPFilterXML", "memberQueryURL", "member"}, {});
  const auto memberSearch = quellis::ldapclient::NewSearchRequest(
      "ou=people,o=org", quellis::ldapclient::ScopeWholeSubtree, quellis::ldapclient::NeverDerefAliases,
      quellis::ldapclient::SearchBound::Collected(), 0, false, "(objectClass=inetOrgPerson)", {"cn"}, {});

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body);
    const double ms = MsSince(t0);
    size_t listed = 0;
    for (size_t at = a.body.find(",o=org\""); at != std::string::npos; at = a.body.find(",o=org\"", at + 1)) {
      ++listed;
    }
    if (a.status != 200 || listed != wantMembers) {
      Fail("members answered " + std::to_string(a.status) + " with " + std::to_string(listed) +
           " DNs: " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    auto [policy, perr] = conn->Search(policyRead);
    if (perr) Fail(perr->Text());
    auto [people, err] = conn->Search(memberSearch);
    if (err) Fail(err->Text());
    if (people.Entries.size() != static_cast<size_t>(kPeople)) {
      Fail("raw search found " + std::to_string(people.Entries.size()));
    }
    return MsSince(t0);
  };

  (void)route();  // warm-up
  (void)raw();
  Rounds r = RawThenRoute(fake, rounds, raw, route);
  std::printf("policy members: %d people found by the query, %zu stored members (half found), %d rounds\n",
              kPeople, members.size(), rounds);
  std::printf("(shared machine: other builds run; the fake server is Python)\n");
  PrintRouteRawP50(32, "route entitlementPolicyMembers", "raw policy read + member search", r, "1.3");
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
