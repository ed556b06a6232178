// Recursive delete benchmark. The fake directory server holds a subtree of 10,000 entries below
// ou=bench,o=system in three levels (10 partition roots, each with 111 containers of 8 leaves), and the
// pause after a merge is a no-op. Measured, round after round, on a freshly built subtree each time:
//
//  1. route: POST .../deleteRecursive {"dns": ["ou=bench,o=system"]} through the route (frame, walk,
//     partition tests, merges, deletes, answer);
//  2. raw: the very searches, merges and deletes that the route sent (read back from the fake's
//     request log of the first round), sent one by one on one `Conn`.
//
// Printed: the p50 of both, their ratio (goal: route at most 1.15 times raw) and the requests per entry.
// The fake server is a Python process that takes most of the time; the ratio is what to compare, and
// other builds on the machine move the figures.
//
// Usage: delete_recursive_bench [--rounds R]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "handlers/trell_extensions/delete_recursive.hpp"
#include "ldapclient/partitions.hpp"
#include "ldapclient/search.hpp"
#include "ldapclient/update.hpp"
#include "support/handler_harness.hpp"

namespace {

using namespace quellis::bench;
namespace ldapclient = quellis::ldapclient;

constexpr const char* kBase = "ou=bench,o=system";
constexpr const char* kMergeOid = "2.16.840.1.113719.1.27.100.5";
constexpr int kEntries = 10 + 10 * 111 + 10 * 111 * 8;  // below the base

// One request of the route, as the raw side sends it again.
struct Step {
  enum Kind { Search, Merge, Delete } kind;
  std::string dn;
  int scope = 0;
};

void Build(quellis::testpeers::FakeDirPeer& fake) {
  Engine(fake, {{"action", "subtree"}, {"base", kBase}, {"fanouts", {10, 111, 8}}, {"partition_level", 1}},
         std::chrono::seconds(600));
}

std::vector<Step> Recorded(quellis::testpeers::FakeDirPeer& fake) {
  auto all = fake.Requests();
  if (!all) Fail(all.error());
  std::vector<Step> steps;
  for (const auto& r : *all) {
    if (r.op == "search") steps.push_back({Step::Search, r.json.value("base", ""), r.json.value("scope", 0)});
    if (r.op == "delete") steps.push_back({Step::Delete, r.json.value("dn", ""), 0});
    if (r.json.value("oid", "") == kMergeOid) {
      steps.push_back({Step::Merge, r.json["engine"].value("dn", ""), 0});
    }
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = RoundsFlag(argc, argv, 3);

  auto started = StartFake();
  auto& fake = *started;
  ldapclient::ConnPtr conn = DialFake(fake);
  quellis::trell_extensions::SetDeletePauserForTest([](std::chrono::seconds) {});

  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, "cn=admin,o=org"));
  const std::string target = "/TrellAPI/v1/fakedir-tree/deleteRecursive";
  const std::string body = std::string("{\"dns\":[\"") + kBase + "\"]}";

  std::vector<Step> steps;
  auto route = [&] {
    Build(fake);
    (void)fake.ClearRequests();
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body);
    const double ms = MsSince(t0);
    if (a.status != 200 || a.body.find("\"success\":true") == std::string::npos) {
      Fail("deleteRecursive answered " + std::to_string(a.status) + ": " + a.body.substr(0, 300));
    }
    if (steps.empty()) steps = Recorded(fake);
    return ms;
  };
  auto raw = [&] {
    Build(fake);
    (void)fake.ClearRequests();
    const auto t0 = Clock::now();
    for (const auto& s : steps) {
      if (s.kind == Step::Search) {
        const bool children = s.scope == ldapclient::ScopeSingleLevel;
        auto [result, err] = conn->Search(ldapclient::NewSearchRequest(
            s.dn, s.scope, ldapclient::NeverDerefAliases, ldapclient::SearchBound::Collected(), 0, false,
            "(objectClass=*)",
            children ? std::vector<std::string>{"dn"}
                     : std::vector<std::string>{"objectClass", "partitionCreationTime"},
            {}));
        if (err) Fail("raw search of " + s.dn + ": " + err->Text());
      } else if (s.kind == Step::Merge) {
        if (auto m = ldapclient::MergePartitions(*conn, ldapclient::MergePartitionsRequest{s.dn, 1, {}});
            !m) {
          Fail("raw merge: " + m.error().Text());
        }
      } else if (auto d = conn->Del(ldapclient::NewDelRequest(s.dn, {})); !d) {
        Fail("raw delete of " + s.dn + ": " + d.error().Text());
      }
    }
    return MsSince(t0);
  };

  std::vector<double> routeMs, rawMs;
  for (int r = 0; r < rounds; ++r) {
    routeMs.push_back(route());
    rawMs.push_back(raw());
  }
  size_t searches = 0, merges = 0, deletes = 0;
  for (const auto& s : steps) {
    (s.kind == Step::Search ? searches : s.kind == Step::Merge ? merges : deletes)++;
  }
  const double entries = kEntries + 1;
  std::printf("deleteRecursive of a %d-entry subtree (10 partition roots, no-op pause), %d rounds\n",
              kEntries + 1, rounds);
  std::printf("(shared machine: other builds run; the fake server is Python)\n");
  std::printf("requests: %zu searches, %zu merges, %zu deletes: %.2f per entry\n", searches, merges, deletes,
              static_cast<double>(steps.size()) / entries);
  PrintP50P99Header(12);
  PrintP50P99Row(12, "route", routeMs);
  PrintP50P99Row(12, "raw", rawMs);
  PrintRatio("route/raw", "1.15", routeMs, rawMs);
  quellis::trell_extensions::SetDeletePauserForTest(nullptr);
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
