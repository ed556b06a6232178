// Policy script trace benchmark.
//
//  1. Rewrite: `updatexml` with action 2 (trace nothing) and `ruleTraceOff` on policies of 1 MB and
//     10 MB made of thousands of rules; MB/s, and the 10 MB time over the 1 MB time (goal: at most 12,
//     which a rewrite linear in the text meets).
//  2. Set trace: a driver set of N drivers (default 100), each with P policies (default 10) of K KB
//     (default 200) in the fake directory server. POST .../driverset/.../velkorScriptTrace through the
//     route, then the time until the last policy is stored (the service's task hook), beside the same
//     searches and modifies sent one after another on one `Conn`; the peak number of the process's
//     threads while the trace runs, over the number before it.
//
// The fake server is a Python process: its share of the times is large; compare the ratio.
//
// Usage: trace_bench [--drivers N] [--policies P] [--kb K] [--rounds R]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "handlers/trell_extensions/trace.hpp"
#include "ldapclient/update.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace te = quellis::trell_extensions;

constexpr const char* kUser = "cn=admin,o=org";

// A policy of about `bytes` made of rules with conditions and actions.
std::string PolicyText(size_t bytes) {
  std::string out = "<policy>";
  for (int i = 0; out.size() < bytes; ++i) {
    out += "<rule name=\"r" + std::to_string(i) +
           "\"><description>d</description><conditions><and><if-op-attr name=\"cn\" op=\"changing\"/>"
           "<if-class-name op=\"equal\">User</if-class-name></and></conditions><actions>"
           "<do-set-dest-attr-value name=\"a\"><arg-value><token-text xml:space=\"preserve\">v</token-text>"
           "<token-upper-case><token-op-attr name=\"sn\"/></token-upper-case></arg-value>"
           "</do-set-dest-attr-value><do-veto/><do-break/></actions></rule>\n";
  }
  return out + "</policy>";
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

template <class F>
double Seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The calling thread's CPU time of `f`: on a shared machine the wall time of a long run holds the
// other processes' turns as well.
template <class F>
double CpuSeconds(F&& f) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

void Rewrites() {
  std::printf("rewrite of one policy (best of 5, thread CPU time)\n%-26s %10s %10s %10s\n", "", "MB", "ms",
              "MB/s");
  double times[2][2] = {};
  const size_t sizes[2] = {1u << 20, 10u << 20};
  for (int s = 0; s < 2; ++s) {
    const std::string doc = PolicyText(sizes[s]);
    const std::string marked = te::updatexml(doc, te::kTraceNoRules);
    size_t sink = 0;
    for (int op = 0; op < 2; ++op) {
      double best = 1e9;
      for (int r = 0; r < 5; ++r) {
        best = std::min(best, CpuSeconds([&] {
                          sink += op == 0 ? te::updatexml(doc, te::kTraceNothing).size()
                                          : te::ruleTraceOff(marked).size();
                        }));
      }
      times[s][op] = best;
      const double mb = static_cast<double>(doc.size()) / (1 << 20);
      std::printf("%-26s %10.1f %10.2f %10.1f\n", op == 0 ? "updatexml action 2" : "ruleTraceOff", mb,
                  best * 1000, mb / best);
    }
    if (sink == 0) Fail("empty rewrite");
  }
  std::printf("10 MB time / 1 MB time: updatexml %.1f, ruleTraceOff %.1f (goal <= 12)\n\n",
              times[1][0] / times[0][0], times[1][1] / times[0][1]);
}

}  // namespace

int main(int argc, char** argv) {
  int drivers = 100, policies = 10, kb = 200, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--drivers") == 0) drivers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--policies") == 0) policies = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--kb") == 0) kb = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (drivers < 1 || policies < 1 || kb < 1 || rounds < 1) Fail("every count must be at least 1");
  Rewrites();

  auto started = StartFake();
  auto& fake = *started;
  // Only the benchmark's own drivers in the set.
  for (const char* dn : {"cn=Drv,cn=Set,o=system", "cn=Drv2,cn=Set,o=system"}) (void)fake.DeleteEntry(dn);
  quellis::ldapclient::ConnPtr conn = DialFake(fake);

  // The policies go in by LDAP adds: the fake's control lines are too short for them.
  const std::string policy = PolicyText(static_cast<size_t>(kb) * 1024);
  for (int d = 0; d < drivers; ++d) {
    const std::string dn = "cn=D" + std::to_string(d) + ",cn=Set,o=system";
    std::vector<std::string> refs;
    for (int p = 0; p < policies; ++p) {
      const std::string pdn = "cn=P" + std::to_string(d) + "-" + std::to_string(p) + ",o=system";
      refs.push_back(pdn + "#0#" + std::to_string(p % 2 ? 5 : 6));
      auto add = quellis::ldapclient::NewAddRequest(pdn, {});
      add.Attribute("objectClass", {"top", "Velkor-Rule"});
      add.Attribute("XmlData", {policy});
      if (auto r = conn->Add(add); !r) Fail(r.error().Text());
    }
    if (auto r = fake.PutEntry(dn, {{"objectClass", {"top", "Velkor-Driver"}}, {"Velkor-Policies", refs}});
        !r) {
      Fail(r.error());
    }
  }
  (void)fake.ClearRequests();

  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, kUser));
  const std::string target = "/TrellAPI/v1/fakedir-tree/driverset/o=system/cn=Set/velkorScriptTrace";

  int64_t action = te::kTraceNoRules;
  auto route = [&](int& peakExtra) {
    const int before = ProcessThreads();
    std::atomic<bool> done{false};
    std::atomic<int> peak{before};
    std::jthread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), ProcessThreads());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const double s = Seconds([&] {
      auto a = harness.Call("POST", target, R"({"traceAction":)" + std::to_string(action) + "}");
      if (a.status != 204) Fail("trace answered " + std::to_string(a.status));
      if (!te::WaitForTraceTasksForTest(std::chrono::minutes(30))) Fail("the trace did not end");
    });
    done = true;
    sampler.join();
    // The sampler itself is one of the threads seen.
    peakExtra = peak.load() - before - 1;
    action = action == te::kTraceNoRules ? te::kTraceRules : te::kTraceNoRules;
    return s;
  };
  auto raw = [&] {
    return Seconds([&] {
      auto set = quellis::ldapclient::NewSearchRequest("cn=Set,o=system", 1, 0,
                                                       quellis::ldapclient::SearchBound::Collected(), 0,
                                                       false, "(objectClass=VELKOR-Driver)", {}, {});
      auto [drivers, err] = conn->Search(set);
      if (err) Fail(err->Text());
      for (const auto& d : drivers.Entries) {
        auto refs = quellis::ldapclient::NewSearchRequest(
            d.DN, 0, 0, quellis::ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=Velkor-Driver)",
            {"Velkor-Policies"}, {});
        auto [found, err2] = conn->Search(refs);
        if (err2 || found.Entries.empty()) Fail("policy references");
        for (const auto& a : found.Entries[0].Attributes) {
          for (const auto& v : a.Values) {
            const std::string pdn = v.substr(0, v.find('#'));
            auto read =
                quellis::ldapclient::NewSearchRequest(pdn, 0, 0, quellis::ldapclient::SearchBound::BaseRead(),
                                                      0, false, "(objectClass=Velkor-Rule)", {"XmlData"}, {});
            auto [xml, err3] = conn->Search(read);
            if (err3 || xml.Entries.empty() || xml.Entries[0].Attributes.empty()) Fail("policy read");
            auto store = quellis::ldapclient::NewModifyRequest(pdn, {});
            store.Replace("XmlData", {xml.Entries[0].Attributes[0].Values.at(0)});
            if (auto r = conn->Modify(store); !r) Fail(r.error().Text());
          }
        }
      }
    });
  };

  std::printf("set trace: %d drivers x %d policies of %d KB on one session, %d rounds\n", drivers, policies,
              kb, rounds);
  std::printf("%-8s %12s %12s %8s %14s\n", "round", "raw s", "route s", "ratio", "extra threads");
  for (int r = 0; r < rounds; ++r) {
    (void)fake.ClearRequests();
    const double rawS = raw();
    (void)fake.ClearRequests();
    int extra = 0;
    const double routeS = route(extra);
    std::printf("%-8d %12.2f %12.2f %8.2f %14d\n", r + 1, rawS, routeS, routeS / rawS, extra);
  }
  std::printf("executor threads started: %zu\n", te::TraceTasks().Threads());
  te::StopTraceTasks();
  return 0;
}
