#pragma once
// What the benchmarks against the fake directory server's engine model share: starting the fake with
// its driver tree, engine commands, one unbound connection that trusts the fake's CA, the schema the
// routes read, a signed-in session, the round statistics and tables, and the process's peak RSS.
// Failures go to standard error after the program's own name and end it with status 1, as each
// benchmark did on its own before.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "ldapclient/conn.hpp"
#include "peers/fakedir_peer.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/process_state.hpp"

namespace quellis::bench {

using Clock = std::chrono::steady_clock;

// The tree name the fake directory server's engine model answers for.
inline constexpr const char* kFakeTree = "fakedir-tree";

[[noreturn]] inline void Fail(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// The rounds of a benchmark whose one flag is "--rounds N" (`fallback` without it); fails below 1.
inline int RoundsFlag(int argc, char** argv, int fallback) {
  int rounds = fallback;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  if (rounds < 1) Fail("--rounds must be at least 1");
  return rounds;
}

inline double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The engine's typed, dotted form of `dn` in the fake tree: ".cn=a.o=b.T=fakedir-tree.".
inline std::string Dotted(std::string dn) {
  std::replace(dn.begin(), dn.end(), ',', '.');
  return "." + dn + ".T=" + kFakeTree + ".";
}

inline void Engine(testpeers::FakeDirPeer& fake, nlohmann::json command,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  command["cmd"] = "engine";
  if (auto r = fake.Command(std::move(command), timeout); !r) Fail(r.error());
}

inline void Put(testpeers::FakeDirPeer& fake, const std::string& dn,
                const testpeers::Attributes& attributes) {
  if (auto r = fake.PutEntry(dn, attributes); !r) Fail(r.error());
}

// A fresh process state and a started fake server holding the engine model's driver tree.
inline std::unique_ptr<testpeers::FakeDirPeer> StartFake() {
  testsupport::ResetProcessState();
  auto started = testpeers::FakeDirPeer::Start();
  if (!started) Fail(started.error());
  Engine(**started, {{"action", "driver_tree"}});
  return std::move(*started);
}

// One connection to the fake that trusts its CA, not bound: the fake answers anonymous requests.
inline ldapclient::ConnPtr DialFake(const testpeers::FakeDirPeer& fake) {
  std::ifstream in(fake.CaFile());
  std::stringstream pem;
  pem << in.rdbuf();
  auto ctx = ldapclient::NewClientContext({pem.str()});
  if (!ctx) Fail(ctx.error());
  auto dialled = ldapclient::DialTLS("tcp", fake.Address(), ldapclient::TLSConfig{*ctx, ""});
  if (!dialled) Fail(dialled.error().Text());
  return *dialled;
}

// The schema maps the routes read, loaded over `conn` before any timing.
inline void LoadSchema(const ldapclient::ConnPtr& conn) {
  schemacache::SetSchemaConn(kFakeTree, conn);
  if (auto err = schemacache::GetComplexAttributeToSkarnSyntaxMap(kFakeTree)) Fail(err->Text());
  schemacache::InitializeAttributesSchema(kFakeTree, conn);
}

// A session of `dn` on `conn` for the fake tree, with the engine installed.
inline auth::Session FakeSession(const testpeers::FakeDirPeer& fake, const ldapclient::ConnPtr& conn,
                                 const std::string& dn, bool simpleLogIn = true) {
  auth::Session s;
  s.DN = dn;
  s.Conn = conn;
  s.SimpleLogIn = simpleLogIn;
  s.LDAPServer = fake.Address();
  s.TreeName = kFakeTree;
  s.TrellInstalled = true;
  return s;
}

// The nearest-rank value at `p` (0..1) of the samples.
inline double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// The upper middle sample (the benchmarks that print only a p50 have always used this one).
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The times of the raw and the route side, one sample of each per round.
struct Rounds {
  std::vector<double> rawMs, routeMs;
};

// `rounds` rounds of raw then route, the fake's request log cleared before each side (before the raw
// side only unless `clearBeforeRoute`), so the log never grows across the run.
inline Rounds RawThenRoute(testpeers::FakeDirPeer& fake, int rounds, const std::function<double()>& raw,
                           const std::function<double()>& route, bool clearBeforeRoute = false) {
  Rounds out;
  for (int r = 0; r < rounds; ++r) {
    (void)fake.ClearRequests();
    out.rawMs.push_back(raw());
    if (clearBeforeRoute) (void)fake.ClearRequests();
    out.routeMs.push_back(route());
  }
  return out;
}

// The header and a row of a p50/p99 table whose label column is `width` wide.
inline void PrintP50P99Header(int width) { std::printf("%-*s %10s %10s\n", width, "", "p50 ms", "p99 ms"); }

inline void PrintP50P99Row(int width, const char* label, const std::vector<double>& ms) {
  std::printf("%-*s %10.1f %10.1f\n", width, label, Percentile(ms, 0.5), Percentile(ms, 0.99));
}

// "ratio <what> p50 x (goal <= <goal>), p99 y".
inline void PrintRatio(const char* what, const char* goal, const std::vector<double>& num,
                       const std::vector<double>& den) {
  std::printf("ratio %s p50 %.3f (goal <= %s), p99 %.3f\n", what, Percentile(num, 0.5) / Percentile(den, 0.5),
              goal, Percentile(num, 0.99) / Percentile(den, 0.99));
}

// The p50 table of a route beside its raw requests (labels in a column `width` wide) and the ratio
// "route/raw p50 x (goal <= <goal>)".
inline void PrintRouteRawP50(int width, const char* routeLabel, const char* rawLabel, const Rounds& r,
                             const char* goal) {
  const double routeP50 = Median(r.routeMs), rawP50 = Median(r.rawMs);
  std::printf("%-*s %10s\n", width, "", "p50 ms");
  std::printf("%-*s %10.1f\n", width, routeLabel, routeP50);
  std::printf("%-*s %10.1f\n", width, rawLabel, rawP50);
  std::printf("ratio route/raw p50 %.3f (goal <= %s)\n", routeP50 / rawP50, goal);
}

// Kilobytes of a /proc/self/status line, its key given with the colon ("VmRSS:", "VmHWM:").
inline long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// Starts the peak RSS (VmHWM) anew from the current RSS.
inline void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Gives freed memory back first, so one size's peak does not carry the last one's heap.
inline void TrimAndResetPeak() {
  malloc_trim(0);
  ResetPeak();
}

}  // namespace quellis::bench
