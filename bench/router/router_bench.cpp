// Router matching time against the length of the path, 64 KiB to 1 MiB, for the templates that
// make a backtracking matcher slow: two or three ".*" variables with literal text between them, on
// paths that match and on paths that fail only at their last byte. Each size is timed and Google
// Benchmark fits the growth; the per-byte rate ("bytes_per_second") staying level from 64 KiB to
// 1 MiB and a fitted O(N) are what linear time looks like. The reference beside it is a template
// with one variable on the same path, the cheapest match there is. Then the service's whole table:
// an entry read's path, and long paths of near-repeats of its literals.
//
// Usage: router_bench [Google Benchmark flags]   (bench/router/run builds and runs it)
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "main/route_table.hpp"
#include "main/router.hpp"

namespace {

using quellis::main::CsrfRule;
using quellis::main::Router;
using quellis::main::RouteSpec;

Router MakeRouter(std::string tmpl) {
  std::vector<RouteSpec> routes;
  routes.push_back({1, "", std::move(tmpl), false, CsrfRule::Checked, false, "bench",
                    [](quellis::http::Request&, quellis::http::Response&) {}});
  return Router(std::move(routes), false, nullptr);
}

// "/tree/" and then "x/" repeated up to `size` bytes, ending in `tail`.
std::string PathOf(std::size_t size, std::string_view tail) {
  std::string path = "/tree/";
  while (path.size() + tail.size() + 2 <= size) path += "x/";
  path.resize(size - tail.size(), 'x');
  path += tail;
  return path;
}

void Run(benchmark::State& state, const std::string& tmpl, std::string_view tail, bool wantMatch) {
  Router router = MakeRouter(tmpl);
  const std::string path = PathOf(static_cast<std::size_t>(state.range(0)), tail);
  for (auto _ : state) {
    Router::Match m = router.Find("GET", path);
    if ((m.route != nullptr) != wantMatch) state.SkipWithError("unexpected match result");
    benchmark::DoNotOptimize(m);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OneVariable(benchmark::State& state) { Run(state, "/{treeName}/{DN:.*}", "/z", true); }
void TwoVariablesMatch(benchmark::State& state) { Run(state, "/{treeName}/{DN:.*}/x/{Y:.*}/z", "/z", true); }
void TwoVariablesNoMatch(benchmark::State& state) {
  Run(state, "/{treeName}/{DN:.*}/x/{Y:.*}/z", "/q", false);
}
void ThreeVariablesNoMatch(benchmark::State& state) {
  Run(state, "/{treeName}/{A:.*}/x/{B:.*}/x/{C:.*}/z", "/q", false);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->RangeMultiplier(2)->Range(64 << 10, 1 << 20)->Complexity()->Unit(benchmark::kMillisecond);
}

// The service's whole route table: the cost of finding the route of an entry read (the catch-all,
// after every other route is tried), and of paths of up to 1 MiB made of near-repeats of the table's
// literals, which every route must look through before the catch-all takes them.
void WholeTableEntryRead(benchmark::State& state) {
  const Router router(quellis::main::RouteTable(), false, nullptr);
  const std::string path = "/Quellis/v1/t/o=org/ou=sandbox/uid=bench";
  for (auto _ : state) {
    Router::Match m = router.Find("GET", path);
    if (m.route == nullptr) state.SkipWithError("no route");
    benchmark::DoNotOptimize(m);
  }
}
void WholeTableNearRepeats(benchmark::State& state) {
  const Router router(quellis::main::RouteTable(), false, nullptr);
  std::string path = "/Quellis/v1/t/";
  while (path.size() + 32 <= static_cast<std::size_t>(state.range(0)))
    path += "/schema/attribute/rbs/collection";
  path.resize(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    Router::Match m = router.Find("GET", path);
    if (m.route == nullptr) state.SkipWithError("no route");
    benchmark::DoNotOptimize(m);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(WholeTableEntryRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(WholeTableNearRepeats)->Apply(Sizes);
BENCHMARK(OneVariable)->Apply(Sizes);
BENCHMARK(TwoVariablesMatch)->Apply(Sizes);
BENCHMARK(TwoVariablesNoMatch)->Apply(Sizes);
BENCHMARK(ThreeVariablesNoMatch)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
