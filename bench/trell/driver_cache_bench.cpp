// Driver cache benchmark. The fake directory server's engine model holds a cache text of S bytes
// (default 8 MB and 64 MB: "<" and then "a"s) behind one data handle. Measured, round after round:
//
//  1. route: POST .../driverCache through the route (frame, worker, chunk loop, filter, base64, answer);
//  2. raw: the same cache read (.150) and chunk requests (.124, pieces of 64512) on one `Conn`, the
//     pieces joined, nothing converted.
//
// For each size: MB/s of both, their p50 ratio (goal: route at most 1.3 times raw) and the peak RSS
// growth of this process during one route call (goal: under 3 times the text). The fake server is a
// Python process; the ratio is what to compare, and other builds on the machine move the figures.
//
// Usage: driver_cache_bench [--rounds R] [--sizes-mb 8,64]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "ldapclient/engine/engine.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace engine = quellis::ldapclient::engine;

constexpr const char* kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";
constexpr int64_t kChunk = 64512;

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<int64_t> sizesMb{8, 64};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--sizes-mb") == 0) {
      sizesMb.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string s; std::getline(list, s, ',');) sizesMb.push_back(std::atoll(s.c_str()));
    }
  }
  if (rounds < 1 || sizesMb.empty()) Fail("--rounds must be at least 1 and --sizes-mb not empty");

  auto started = StartFake();
  auto& fake = *started;

  quellis::ldapclient::ConnPtr conn = DialFake(fake);

  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, "cn=admin,o=org"));
  const std::string target = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/driverCache";

  std::printf("driver cache read, pieces of %lld bytes, %d rounds (shared machine: other builds run)\n",
              static_cast<long long>(kChunk), rounds);
  std::printf("%8s %12s %12s %8s %14s %10s\n", "size MB", "route MB/s", "raw MB/s", "ratio", "peak RSS +MB",
              "RSS/text");
  for (int64_t mb : sizesMb) {
    const int64_t size = mb * 1024 * 1024;
    Engine(fake, {{"action", "text"}, {"handle", 9}, {"text", "<"}, {"fill", "a"}, {"count", size - 1}});
    Engine(fake, {{"action", "cache"}, {"driver", kDriver}, {"handle", 9}, {"size", size}});

    auto route = [&] {
      const auto t0 = Clock::now();
      auto a = harness.Call("POST", target, R"({"serverDN":"cn=srv,o=system"})");
      const double ms = MsSince(t0);
      if (a.status != 200 || a.body.size() < static_cast<size_t>(size)) {
        Fail("cache read answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
      }
      return ms;
    };
    auto raw = [&] {
      const auto t0 = Clock::now();
      auto cache = engine::HandleDriverCache(
          *conn, engine::NewDriverCacheRequest(kDriver, 0, 0, 2147483647, 0, kTypedServer,
                                               "2.16.840.1.113719.1.14.100.150"));
      if (!cache) Fail(cache.error().Text());
      std::string text;
      for (int64_t left = cache->DataTotalSize; left > 0; left -= kChunk) {
        auto piece = engine::HandleChunkedResult(
            *conn, engine::NewChunkedresultRequestV2(cache->DataHandle, std::min(left, kChunk), 0,
                                                     kTypedServer, "2.16.840.1.113719.1.14.100.124"));
        if (!piece || piece->ResponseString.empty()) Fail("chunk failed");
        text += piece->ResponseString;
      }
      if (static_cast<int64_t>(text.size()) != size) Fail("short text");
      return MsSince(t0);
    };

    (void)raw();  // warm-up
    TrimAndResetPeak();
    const long before = StatusKb("VmRSS:");
    (void)route();
    const long peakGrowthKb = StatusKb("VmHWM:") - before;
    const auto [rawMs, routeMs] = RawThenRoute(fake, rounds, raw, route);
    const double routeP50 = Median(routeMs), rawP50 = Median(rawMs);
    std::printf("%8lld %12.1f %12.1f %8.3f %14.1f %10.2f\n", static_cast<long long>(mb),
                static_cast<double>(mb) * 1000.0 / routeP50, static_cast<double>(mb) * 1000.0 / rawP50,
                routeP50 / rawP50, static_cast<double>(peakGrowthKb) / 1024.0,
                static_cast<double>(peakGrowthKb) / 1024.0 / static_cast<double>(mb));
  }
  std::printf("goals: ratio <= 1.3, RSS/text < 3\n");
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
