// Cost of reading a subschema against its size, on the shape that costs most to resolve: one chain of
// attribute types, each the SUP of the next, listed from the deepest up, with one EQUALITY at its top.
// For each size it times the naming rules alone (BuildDNRules) and the whole table build
// (BuildSchemaTables: descriptions read, cardinality, rules, syntaxes), best of a few rounds, and
// prints the time per type: flat per-type figures mean linear cost.
//
// Usage: schema_chain_bench [--max N] [--rounds R]   (sizes 1,000 doubling up to N; default 64,000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "schemacache/dn_identity.hpp"
#include "schemacache/schema_cache.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> Chain(size_t n) {
  std::vector<std::string> types;
  types.reserve(n + 1);
  for (size_t i = n; i >= 1; --i) {
    types.push_back("( 1.3.6.1.4.1.32473.9." + std::to_string(i) + " NAME 'chain" + std::to_string(i) +
                    "' DESC 'link (" + std::to_string(i) + ") of the chain' SUP chain" +
                    std::to_string(i - 1) + " )");
  }
  types.push_back("( 1.3.6.1.4.1.32473.9.0 NAME 'chain0' EQUALITY caseIgnoreMatch )");
  return types;
}

template <class F>
double BestSeconds(int rounds, F&& f) {
  double best = 1e9;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t max = 64000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--max") == 0) max = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const std::vector<std::string> syntaxes;
  std::printf("%8s %10s %14s %14s %14s %14s\n", "types", "bytes", "rules ms", "rules us/type", "tables ms",
              "tables us/type");
  for (size_t n = 1000; n <= max; n *= 2) {
    const std::vector<std::string> types = Chain(n);
    size_t bytes = 0;
    for (const auto& t : types) bytes += t.size();
    size_t resolved = 0;
    const double rules = BestSeconds(rounds, [&] {
      const auto r = quellis::schemacache::BuildDNRules(types);
      resolved = r ? r->types.size() : 0;
    });
    const double tables = BestSeconds(rounds, [&] {
      (void)quellis::schemacache::BuildSchemaTables(types, &syntaxes, "/Quellis/v1/bench");
    });
    if (resolved != types.size()) {
      std::fprintf(stderr, "only %zu of %zu types read\n", resolved, types.size());
      return 1;
    }
    std::printf("%8zu %10zu %14.2f %14.3f %14.2f %14.3f\n", types.size(), bytes, rules * 1e3,
                rules * 1e6 / static_cast<double>(types.size()), tables * 1e3,
                tables * 1e6 / static_cast<double>(types.size()));
  }
  return 0;
}
