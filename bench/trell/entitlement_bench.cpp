// Entitlement policy listing benchmark. The fake directory server's driver set holds the entitlements
// driver and a policy set container of N policies (default 2,000), each with a priority value; every
// engine answer is delayed by 100 µs. Measured, round after round:
//
//  1. route: GET .../rbe/o=system/cn=Set/entitlementPolicies through the route (frame, driver set and
//     manifest checks, entitlements driver, server, revision, container, policies, priority list,
//     driver state and start option, answer);
//  2. raw: the same searches and engine requests sent back to back on one `Conn`, nothing parsed or
//     sorted.
//
// Printed: p50 and p99 of both and their ratio (goal: route at most 1.3 times raw). The fake server is a
// Python process that takes most of the time; the ratio is what to compare, and other builds on the
// machine move the figures.
//
// Usage: entitlement_bench [--rounds R] [--policies N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "ldapclient/engine/driver_state.hpp"
#include "support/handler_harness.hpp"

namespace {

using namespace quellis::bench;
namespace lc = quellis::ldapclient;

const std::string kSet = "cn=Set,o=system";
const std::string kContainer = "cn=EP,cn=Set,o=system";
const std::string kDriver = "cn=RBE,cn=Set,o=system";
const std::string kServer = "cn=srv,o=system";

size_t Search(lc::Conn& conn, const std::string& base, int scope, const std::string& filter,
              std::vector<std::string> attributes) {
  auto [result, err] = conn.Search(lc::NewSearchRequest(base, scope, lc::NeverDerefAliases,
                                                        quellis::ldapclient::SearchBound::Collected(), 0,
                                                        false, filter, std::move(attributes), {}));
  if (err) Fail(err->Text());
  return result.Entries.size();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 30;
  int policies = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--policies") == 0) policies = std::atoi(argv[i + 1]);
  }
  if (rounds < 1 || policies < 1) Fail("--rounds and --policies must be at least 1");

  auto started = StartFake();
  auto& fake = *started;
  Engine(fake, {{"action", "entitlement_tree"}, {"policies", policies}}, std::chrono::seconds(120));
  Engine(fake, {{"action", "latency"}, {"us", 100}});
  const std::string typed = Dotted(kServer);
  Engine(fake, {{"action", "state"}, {"driver", kDriver}, {"server", typed}, {"states", {2}}});
  Engine(fake, {{"action", "start_option"}, {"driver", kDriver}, {"server", typed}, {"option", 1}});

  lc::ConnPtr conn = DialFake(fake);
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, "cn=admin,o=org"));
  const std::string target = "/TrellAPI/v1/fakedir-tree/rbe/o=system/cn=Set/entitlementPolicies";

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("GET", target);
    const double ms = MsSince(t0);
    size_t items = 0;
    for (size_t at = a.body.find("entitlementPolicyDN"); at != std::string::npos;
         at = a.body.find("entitlementPolicyDN", at + 1)) {
      ++items;
    }
    if (a.status != 200 || items != static_cast<size_t>(policies)) {
      Fail("listing answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  // The listing's requests in its order: the driver set's class and entry, the drivers and each
  // driver's class twice, the entitlements driver, the server list, the start option, the revision,
  // the container, the policies, then the state and the start option again.
  auto raw = [&] {
    const auto t0 = Clock::now();
    Search(*conn, kSet, 0, "(objectClass=*)", {"objectClass"});
    Search(*conn, kSet, 0, "(objectClass=Velkor-DriverSet)", {"cn"});
    Search(*conn, kSet, 0, "(objectClass=*)", {"objectClass"});
    Search(*conn, kSet, 1, "(objectClass=Velkor-Driver)", {"Velkor-ConfigManifest"});
    for (const char* driver :
         {"cn=Drv,cn=Set,o=system", "cn=Drv2,cn=Set,o=system", "cn=RBE,cn=Set,o=system"}) {
      Search(*conn, driver, 0, "(objectClass=*)", {"objectClass"});
      Search(*conn, driver, 0, "(objectClass=*)", {"objectClass"});
    }
    Search(*conn, kSet, 1, "(objectClass=*)", {"Velkor-JavaModule", "securityEquals"});
    Search(*conn, kSet, 0, "(objectClass=*)", {"Velkor-ServerList"});
    const auto option =
        lc::engine::NewDriverStartOptionRequest(kDriver, -1, -1, typed, "2.16.840.1.113719.1.14.100.126");
    if (!lc::engine::HandleDriverStartOption(*conn, option)) Fail("start option");
    Search(*conn, kServer, 0, "(objectClass=corvelServer)", {"dsRevision"});
    Search(*conn, kSet, 1, "(objectClass=Velkor-SharedProfileSet)", {"Velkor-SPPriority"});
    // The container also holds the two policies of the fake's entitlement tree.
    if (Search(*conn, kContainer, 1, "(objectClass=Velkor-SharedProfile)", {"cn"}) !=
        static_cast<size_t>(policies) + 2) {
      Fail("raw policy search");
    }
    const auto state = lc::engine::NewDriverStateRequest(kDriver, typed, lc::engine::kDriverStateOID);
    if (!lc::engine::HandleDriver(*conn, state)) Fail("state");
    if (!lc::engine::HandleDriverStartOption(*conn, option)) Fail("start option");
    return MsSince(t0);
  };

  (void)route();  // warm-up
  (void)raw();
  const Rounds r = RawThenRoute(fake, rounds, raw, route);
  std::printf("entitlement policy listing over %d policies, engine latency 100 us, %d rounds\n", policies,
              rounds);
  std::printf("(shared machine: other builds run; the fake server is Python)\n");
  PrintP50P99Header(6);
  PrintP50P99Row(6, "route", r.routeMs);
  PrintP50P99Row(6, "raw", r.rawMs);
  PrintRatio("route/raw", "1.3", r.routeMs, r.rawMs);
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
