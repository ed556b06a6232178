// Work-order listing benchmark. The fake directory server's tree holds a work-order driver whose
// set-14 policy names the container "system\orders", and N work orders there (default 10,000), each
// with a value for all 15 attributes read. Measured, round after round:
//
//  1. route: POST .../o=system/cn=Set/cn=WO/workOrder through the route (frame, driver check, policy
//     references, server-specific read of the configuration values, container path walk, streamed
//     one-level search, answer);
//  2. raw: the same one-level search (base "ou=orders,o=system", "(objectClass=Velkor-WorkOrder)",
//     the 15 attributes) read whole on one `Conn`.
//
// Printed: the p50 of both, their ratio (goal: route at most 1.3 times raw) and the peak RSS of this
// process during the route calls. The fake server is a Python process that takes most of the time;
// the ratio is what to compare, and other builds on the machine move the figures.
//
// Usage: work_orders_bench [--rounds R] [--count N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;

const std::vector<std::string> kAttributes = {
    "cn",
    "description",
    "Velkor-CreatorName",
    "Velkor-DueDate",
    "Velkor-bexoContactName",
    "Velkor-bexoContent",
    "Velkor-bexoDeleteDueDate",
    "Velkor-bexoDeleteOnError",
    "Velkor-bexoDependentWorkOrder",
    "Velkor-bexoRepeatInterval",
    "Velkor-bexoStatus",
    "Velkor-bexoWorkOrderNumber",
    "Velkor-woType",
    "Velkor-bexoDoItNowFlag",
    "Velkor-bexoProcessLog",
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  int count = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--count") == 0) count = std::atoi(argv[i + 1]);
  }
  if (rounds < 1 || count < 1) Fail("--rounds and --count must be at least 1");

  auto started = StartFake();
  auto& fake = *started;
  Put(fake, "cn=WO,cn=Set,o=system",
      {{"objectClass", {"top", "Velkor-Driver"}},
       {"cn", {"WO"}},
       {"Velkor-JavaModule", {"com.vestrane.skarn.velkor.driver.workorder.WorkOrderDriverShim"}},
       {"Velkor-Policies", {"cn=GCV,o=system#0#14"}}});
  Put(fake, "cn=GCV,o=system", {{"objectClass", {"top", "Velkor-Policy"}}});
  Engine(fake, {{"action", "values"},
                {"object", Dotted("cn=GCV,o=system")},
                {"server", Dotted("cn=srv,o=system")},
                {"attribute", "Velkor-ConfigValues"},
                {"values",
                 {"<configuration-values><definitions><definition name=\"idv.workorder.container\">"
                  "<value>system\\orders</value></definition></definitions></configuration-values>"}},
                {"stream", true}});
  Put(fake, "ou=orders,o=system", {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"orders"}}});
  Engine(fake, {{"action", "work_orders"}, {"base", "ou=orders,o=system"}, {"count", count}},
         std::chrono::seconds(600));

  quellis::ldapclient::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, "cn=admin,o=org"));
  const std::string target = "/TrellAPI/v1/fakedir-tree/o=system/cn=Set/cn=WO/workOrder";
  const std::string body = R"({"serverDN":"cn=srv,o=system"})";
  const auto request = quellis::ldapclient::NewSearchRequest(
      "ou=orders,o=system", quellis::ldapclient::ScopeSingleLevel, quellis::ldapclient::NeverDerefAliases,
      quellis::ldapclient::SearchBound::Collected(), 0, false, "(objectClass=Velkor-WorkOrder)", kAttributes,
      {});

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body);
    const double ms = MsSince(t0);
    size_t objects = 0;
    for (size_t at = a.body.find("\"dn\":"); at != std::string::npos; at = a.body.find("\"dn\":", at + 1))
      ++objects;
    if (a.status != 200 || objects != static_cast<size_t>(count)) {
      Fail("work orders answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    auto [result, err] = conn->Search(request);
    if (err) Fail(err->Text());
    if (result.Entries.size() != static_cast<size_t>(count))
      Fail("raw search found " + std::to_string(result.Entries.size()));
    return MsSince(t0);
  };

  std::printf("work-order listing of %d work orders (16 attributes each), %d rounds\n", count, rounds);
  std::printf("(shared machine: other builds run; the fake server is Python)\n");
  TrimAndResetPeak();
  (void)route();  // warm-up
  std::vector<double> routeMs, rawMs;
  for (int r = 0; r < rounds; ++r) {
    (void)fake.ClearRequests();
    rawMs.push_back(raw());
    routeMs.push_back(route());
  }
  const long peakKb = StatusKb("VmHWM:");
  const double routeP50 = Median(routeMs), rawP50 = Median(rawMs);
  std::printf("%12s %12s %8s %14s\n", "route p50 ms", "raw p50 ms", "ratio", "peak RSS MB");
  std::printf("%12.1f %12.1f %8.3f %14.1f\n", routeP50, rawP50, routeP50 / rawP50,
              static_cast<double>(peakKb) / 1024.0);
  std::printf("goal: ratio <= 1.3\n");
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
