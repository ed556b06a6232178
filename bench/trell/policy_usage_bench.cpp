// Policy usage benchmark. The fake directory server's tree holds N drivers (default 5,000 and 50,000),
// each with 4 policy references, 10 of them naming the policy asked for. Measured, round after round:
//
//  1. route: GET .../o=system/cn=Pol/policyUsage through the route (frame, streamed whole-tree search,
//     reference matching, answer);
//  2. raw: the same subtree search (base "", "(objectClass=Velkor-Driver)", "Velkor-Policies") read
//     whole on one `Conn`, nothing matched.
//
// For each size: the p50 of both, their ratio (goal: route at most 1.2 times raw), and the peak RSS of
// this process during the route calls (goal: the two sizes within 10 %, since the route keeps only its
// answer). The fake server is a Python process that takes most of the time; the ratio is what to
// compare, and other builds on the machine move the figures.
//
// Usage: policy_usage_bench [--rounds R] [--sizes 5000,50000]
// With POLICY_USAGE_RAW_FIRST set, one raw read runs before the first route call of each size (to tell
// whether a stall belongs to the streamed read or to the connection and the fake server).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;

constexpr const char* kPolicy = "cn=Pol,o=system";
constexpr int kUsing = 10;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<int> sizes{5000, 50000};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--sizes") == 0) {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::atoi(s.c_str()));
    }
  }
  if (rounds < 1 || sizes.empty()) Fail("--rounds must be at least 1 and --sizes not empty");
  std::sort(sizes.begin(), sizes.end());  // the tree only grows

  auto started = StartFake();
  auto& fake = *started;

  quellis::ldapclient::ConnPtr conn = DialFake(fake);

  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, "cn=admin,o=org"));
  const std::string target = "/TrellAPI/v1/fakedir-tree/o=system/cn=Pol/policyUsage";
  const auto request = quellis::ldapclient::NewSearchRequest(
      "", quellis::ldapclient::ScopeWholeSubtree, quellis::ldapclient::NeverDerefAliases,
      quellis::ldapclient::SearchBound::Collected(), 0, false, "(objectClass=Velkor-Driver)",
      {"Velkor-Policies"}, {});

  std::printf("policy usage over N drivers (4 references each, %d naming the policy), %d rounds\n", kUsing,
              rounds);
  std::printf("(shared machine: other builds run; the fake server is Python)\n");
  std::printf("%8s %12s %12s %8s %14s\n", "drivers", "route p50 ms", "raw p50 ms", "ratio", "peak RSS MB");
  for (int n : sizes) {
    // The fake builds a tree of 50,000 drivers on this one command: it gets ten minutes.
    Engine(fake, {{"action", "policy_drivers"}, {"count", n}, {"policy", kPolicy}, {"using", kUsing}},
           std::chrono::seconds(600));
    const size_t wantEntries = static_cast<size_t>(n) + 2;  // cn=Drv and cn=Drv2 of the driver tree

    auto route = [&] {
      const auto t0 = Clock::now();
      auto a = harness.Call("GET", target);
      const double ms = MsSince(t0);
      size_t uses = 0;
      for (size_t at = a.body.find("driverDN"); at != std::string::npos;
           at = a.body.find("driverDN", at + 1)) {
        ++uses;
      }
      if (a.status != 200 || uses != static_cast<size_t>(kUsing)) {
        Fail("policy usage answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
      }
      return ms;
    };
    auto raw = [&] {
      const auto t0 = Clock::now();
      auto [result, err] = conn->Search(request);
      if (err) Fail(err->Text());
      if (result.Entries.size() != wantEntries)
        Fail("raw search found " + std::to_string(result.Entries.size()));
      return MsSince(t0);
    };

    (void)fake.ClearRequests();
    TrimAndResetPeak();
    std::vector<double> routeMs, rawMs;
    if (std::getenv("POLICY_USAGE_RAW_FIRST") != nullptr) (void)raw();
    (void)route();  // warm-up, and the route's peak before any collected read of this size
    routeMs.push_back(route());
    const long peakKb = StatusKb("VmHWM:");
    for (int r = 1; r < rounds; ++r) {
      (void)fake.ClearRequests();
      rawMs.push_back(raw());
      routeMs.push_back(route());
    }
    rawMs.push_back(raw());
    const double routeP50 = Median(routeMs), rawP50 = Median(rawMs);
    std::printf("%8d %12.1f %12.1f %8.3f %14.1f\n", n, routeP50, rawP50, routeP50 / rawP50,
                static_cast<double>(peakKb) / 1024.0);
  }
  std::printf("goals: ratio <= 1.2, peak RSS of the two sizes within 10 %%\n");
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
