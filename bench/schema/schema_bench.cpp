// Schema cache benchmark on a generated subschema of about 2,000 attribute types, all in memory:
//
//  1. Rebuild time: our table build (the attribute type and syntax parsers and the three tables) side
//     by side with OpenLDAP's schema parser (ldap_str2attributetype / ldap_str2syntax) building the
//     same three tables from the same values, rounds alternating; then the whole rebuild as the
//     service runs it (search reply over a connection, BER included, parse, publish).
//  2. Peak memory: heap bytes live at the peak of one rebuild above those live before it, and the
//     bytes the published tables keep, counted by this program's operator new.
//  3. Lookup latency: reader threads look attributes up (syntax number and cardinality) while the tree
//     is quiet, then while a writer publishes rebuilds back to back; percentiles of the time per
//     lookup (timed in batches of 8) and the ratio rebuilding / quiet.
//
// Usage: schema_bench [--attributes N] [--rounds R] [--seconds S] [--readers 1,4,7]
#include <ldap_schema.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "logger/logger.hpp"
#include "schemacache/links.hpp"
#include "schemacache/schema_cache.hpp"
#include "schemacache/schema_conn_testing.hpp"

// ---- heap accounting ------------------------------------------------------------------------------
namespace {
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};
// Counting only while memory is measured: shared counters would otherwise slow the readers down.
std::atomic<bool> accounting{false};

void Account(int64_t delta) {
  const int64_t now = liveBytes.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  if (accounting.load(std::memory_order_relaxed)) Account(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void Release(void* p) {
  if (!p) return;
  if (accounting.load(std::memory_order_relaxed)) Account(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void* AllocateAligned(size_t n, std::align_val_t a) {
  const size_t align = static_cast<size_t>(a);
  void* p = std::aligned_alloc(align, (n + align - 1) / align * align);
  if (!p) throw std::bad_alloc();
  if (accounting.load(std::memory_order_relaxed)) Account(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
}  // namespace

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void* operator new(size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return AllocateAligned(n, a); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }

namespace {

namespace qs = quellis::schemacache;
using Clock = std::chrono::steady_clock;

struct Settings {
  int attributes = 2000;
  int rounds = 15;
  double seconds = 1.0;
  std::vector<int> readers;
};

// ---- the generated subschema ---------------------------------------------------------------------
// Syntaxes as the directory publishes them, numbers 0 to 30 twice over (so a little more than half of
// them are complex); attribute types in the directory's form: some with two names, a DESC with
// doubled blanks, a bound, flags and extensions.
constexpr int kSyntaxes = 62;

std::string SyntaxOid(int n) { return "2.16.840.1.113719.1.1.5.1." + std::to_string(n); }

std::vector<std::string> Syntaxes() {
  std::vector<std::string> out;
  for (int n = 0; n < kSyntaxes; ++n) {
    out.push_back("( " + SyntaxOid(n) + " X-SKARN_SYNTAX '" + std::to_string(n % 31) + "' )");
  }
  return out;
}

std::vector<std::string> AttributeTypes(int count, std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    const std::string n = "benchAttribute" + std::to_string(i);
    names.push_back(n);
    std::string d = "( 2.16.840.1.113719.1.1.4.1." + std::to_string(i) + " NAME ";
    if (i % 3 == 0) {
      names.push_back("benchAlias" + std::to_string(i));
      d += "( '" + n + "' 'benchAlias" + std::to_string(i) + "' )";
    } else {
      d += "'" + n + "'";
    }
    d += " DESC 'Generated attribute " + std::to_string(i) + " of the  schema (benchmark)'";
    if (i % 4 == 0) d += " SUP name";
    d += " SYNTAX " + SyntaxOid(i % kSyntaxes);
    if (i % 5 == 0) d += "{" + std::to_string(64 + i) + "}";
    if (i % 2 == 0) d += " SINGLE-VALUE";
    if (i % 7 == 0) d += " NO-USER-MODIFICATION USAGE directoryOperation";
    d += " X-SKARN_NAME 'Bench Attribute " + std::to_string(i) + "' X-SKARN_PUBLIC_READ '1' )";
    out.push_back(std::move(d));
  }
  return out;
}

// ---- the reference: OpenLDAP's parser building the same three tables -------------------------------
const char* Extension(LDAPSchemaExtensionItem** items, const char* name) {
  for (; items && *items; ++items) {
    if (std::strcmp((*items)->lsei_name, name) == 0 && (*items)->lsei_values && (*items)->lsei_values[0]) {
      return (*items)->lsei_values[0];
    }
  }
  return nullptr;
}

qs::SchemaTables ReferenceTables(const std::vector<std::string>& attributeTypes,
                                 const std::vector<std::string>& syntaxes) {
  qs::SchemaTables t;
  for (const auto& value : syntaxes) {
    int code = 0;
    const char* err = nullptr;
    LDAPSyntax* syn = ldap_str2syntax(value.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
    if (!syn) continue;
    if (const char* number = Extension(syn->syn_extensions, "X-SKARN_SYNTAX")) {
      const long long n = std::strtoll(number, nullptr, 0);
      if (qs::IsComplexSyntax(n)) t.ComplexSyntaxes[qs::SyntaxIdOf(syn->syn_oid)] = static_cast<int8_t>(n);
    }
    ldap_syntax_free(syn);
  }
  for (const auto& value : attributeTypes) {
    int code = 0;
    const char* err = nullptr;
    LDAPAttributeType* at = ldap_str2attributetype(value.c_str(), &code, &err, LDAP_SCHEMA_ALLOW_ALL);
    if (!at) continue;
    auto syntax = at->at_syntax_oid ? t.ComplexSyntaxes.find(qs::SyntaxIdOf(at->at_syntax_oid))
                                    : t.ComplexSyntaxes.end();
    for (char** name = at->at_names; name && *name; ++name) {
      const std::string key = qs::UpperAscii(*name);
      t.AttributesCardinalityMap[key] = at->at_single_value != 0;
      if (syntax != t.ComplexSyntaxes.end()) t.ComplexAttributeToSkarnSyntaxMap[key] = syntax->second;
    }
    ldap_attributetype_free(at);
  }
  return t;
}

// ---- measuring -----------------------------------------------------------------------------------
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

template <class F>
double TimeMs(F&& f) {
  const auto t0 = Clock::now();
  f();
  return Ms(Clock::now() - t0);
}

struct LookupRun {
  std::vector<double> ns;
  uint64_t lookups = 0;
  double seconds = 0;
  int rebuilds = 0;
};

LookupRun Lookups(int readers, double seconds, const std::vector<std::string>& names, bool rebuild,
                  const std::string& tree) {
  constexpr size_t kSampleCap = 1'000'000;  // per reader: enough for p99.9, bounded memory
  constexpr int kBatch = 8;
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> samples(static_cast<size_t>(readers));
  std::vector<uint64_t> counts(static_cast<size_t>(readers));
  std::atomic<int> rebuilds{0};
  std::atomic<uint64_t> sink{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      auto& mine = samples[static_cast<size_t>(r)];
      mine.reserve(kSampleCap);
      size_t i = static_cast<size_t>(r) * 7919;
      uint64_t n = 0, acc = 0;
      // Timed in batches: one clock read costs about as much as a lookup on these machines.
      while (!stop.load(std::memory_order_relaxed)) {
        const auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) {
          const std::string& name = names[i++ % names.size()];
          acc += static_cast<uint64_t>(qs::SkarnSyntaxOf(tree, name));
          acc += static_cast<uint64_t>(qs::CardinalityOf(tree, name));
        }
        const auto t1 = Clock::now();
        if (mine.size() < kSampleCap) mine.push_back(static_cast<double>((t1 - t0).count()) / kBatch);
        n += kBatch;
      }
      counts[static_cast<size_t>(r)] = n;
      sink += acc;
    });
  }
  std::thread writer;
  if (rebuild) {
    writer = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!qs::GetComplexAttributeToSkarnSyntaxMap(tree)) ++rebuilds;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  if (writer.joinable()) writer.join();
  LookupRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (size_t r = 0; r < samples.size(); ++r) {
    run.ns.insert(run.ns.end(), samples[r].begin(), samples[r].end());
    run.lookups += counts[r];
  }
  run.rebuilds = rebuilds;
  return run;
}

std::vector<int> ParseList(const char* s) {
  std::vector<int> out;
  for (const char* p = s; *p;) {
    out.push_back(std::atoi(p));
    while (*p && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  const unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  settings.readers = {1, static_cast<int>(std::min(4u, hw - 1)), static_cast<int>(hw - 1)};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--attributes")
      settings.attributes = std::atoi(argv[i + 1]);
    else if (flag == "--rounds")
      settings.rounds = std::atoi(argv[i + 1]);
    else if (flag == "--seconds")
      settings.seconds = std::atof(argv[i + 1]);
    else if (flag == "--readers")
      settings.readers = ParseList(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [--attributes N] [--rounds R] [--seconds S] [--readers 1,4,7]\n",
                   argv[0]);
      return 2;
    }
  }
  std::sort(settings.readers.begin(), settings.readers.end());
  settings.readers.erase(std::unique(settings.readers.begin(), settings.readers.end()),
                         settings.readers.end());
  // The rebuild's success record goes to standard error at info level until the log has a file.
  quellis::logger::SetStderrForTest([](std::string_view) {});

  std::vector<std::string> names;
  const std::vector<std::string> attributeTypes = AttributeTypes(settings.attributes, names);
  const std::vector<std::string> syntaxes = Syntaxes();
  size_t valueBytes = 0;
  for (const auto& v : attributeTypes) valueBytes += v.size();
  for (const auto& v : syntaxes) valueBytes += v.size();
  const std::string prefix = "/Quellis/v1/bench";
  std::printf(
      "schema bench: %zu attribute types (%zu names), %zu syntaxes, %.0f KB of descriptions, %u hardware "
      "threads\n",
      attributeTypes.size(), names.size(), syntaxes.size(), static_cast<double>(valueBytes) / 1024.0, hw);

  // Both builds must agree before their times mean anything.
  const qs::SchemaTables ours = qs::BuildSchemaTables(attributeTypes, &syntaxes, prefix);
  const qs::SchemaTables reference = ReferenceTables(attributeTypes, syntaxes);
  if (ours.AttributesCardinalityMap != reference.AttributesCardinalityMap ||
      ours.ComplexAttributeToSkarnSyntaxMap != reference.ComplexAttributeToSkarnSyntaxMap ||
      ours.ComplexSyntaxes != reference.ComplexSyntaxes) {
    std::fprintf(stderr, "schema bench: our tables and the reference tables differ\n");
    return 1;
  }
  std::printf("tables: %zu names, %zu with a complex syntax, %zu complex syntaxes\n",
              ours.AttributesCardinalityMap.size(), ours.ComplexAttributeToSkarnSyntaxMap.size(),
              ours.ComplexSyntaxes.size());

  // 1. Rebuild time, rounds alternating.
  std::vector<double> oursMs, refMs;
  for (int r = 0; r < settings.rounds; ++r) {
    oursMs.push_back(TimeMs([&] { qs::BuildSchemaTables(attributeTypes, &syntaxes, prefix); }));
    refMs.push_back(TimeMs([&] { ReferenceTables(attributeTypes, syntaxes); }));
  }
  const double oursMedian = Percentile(oursMs, 0.5), refMedian = Percentile(refMs, 0.5);
  std::printf("\nrebuild (parse + tables), %d rounds:\n", settings.rounds);
  std::printf("  ours     median %7.2f ms   p90 %7.2f ms\n", oursMedian, Percentile(oursMs, 0.9));
  std::printf("  libldap  median %7.2f ms   p90 %7.2f ms\n", refMedian, Percentile(refMs, 0.9));
  std::printf("  ratio ours / libldap (median): %.2f\n", oursMedian / refMedian);

  const std::string tree = "bench";
  auto conn = qs::testing::NewSchemaConn([&](const std::string& attribute) {
    if (attribute == "attributeTypes") return qs::testing::SearchReply{attributeTypes, std::nullopt};
    if (attribute == "ldapSyntaxes") return qs::testing::SearchReply{syntaxes, std::nullopt};
    return qs::testing::SearchReply{{"20240101000000Z"}, std::nullopt};
  });
  qs::SetSchemaConn(tree, conn);
  std::vector<double> fullMs;
  for (int r = 0; r < settings.rounds; ++r) {
    fullMs.push_back(TimeMs([&] {
      if (qs::GetComplexAttributeToSkarnSyntaxMap(tree)) std::abort();
    }));
  }
  std::printf(
      "  whole rebuild as the poller runs it (search reply with BER, parse, publish): median %.2f ms\n",
      Percentile(fullMs, 0.5));

  // 2. Peak memory of one rebuild, and what the published tables keep. Frees of blocks allocated
  // before counting started are counted too, so only differences taken within the phase mean much.
  {
    accounting = true;
    const int64_t before = liveBytes.load();
    peakBytes.store(before);
    {
      if (qs::GetComplexAttributeToSkarnSyntaxMap(tree)) std::abort();
    }
    const int64_t peak = peakBytes.load() - before;
    // The previous tables were freed by the swap, the new ones are live: measure the tables alone.
    const int64_t beforeTables = liveBytes.load();
    auto copy = std::make_shared<qs::SchemaTables>(qs::BuildSchemaTables(attributeTypes, &syntaxes, prefix));
    const int64_t tablesBytes = liveBytes.load() - beforeTables;
    accounting = false;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf(
        "\nmemory: peak heap during one rebuild %.2f MB above the heap before it (the old tables stay "
        "live until the swap); published tables %.2f MB; process max RSS %.1f MB\n",
        static_cast<double>(peak) / 1048576.0, static_cast<double>(tablesBytes) / 1048576.0,
        static_cast<double>(usage.ru_maxrss) / 1024.0);
  }

  // 3. Lookup latency: quiet, then with rebuilds published back to back.
  std::vector<std::string> lookupNames = names;
  for (int i = 0; i < 200; ++i) lookupNames.push_back("unknownAttribute" + std::to_string(i));
  std::printf(
      "\nlookups (syntax number + cardinality of one name; ns per lookup, timed in batches of 8), %.1f s per "
      "run:\n",
      settings.seconds);
  std::printf("  readers  tree        lookups/s     p50 ns   p99 ns  p99.9 ns   rebuilds\n");
  for (int readers : settings.readers) {
    if (readers < 1) continue;
    const LookupRun quiet = Lookups(readers, settings.seconds, lookupNames, false, tree);
    const LookupRun busy = Lookups(readers, settings.seconds, lookupNames, true, tree);
    for (const auto* run : {&quiet, &busy}) {
      std::printf("  %7d  %-10s %11.0f %9.0f %8.0f %9.0f %10d\n", readers,
                  run == &quiet ? "quiet" : "rebuilding", static_cast<double>(run->lookups) / run->seconds,
                  Percentile(run->ns, 0.5), Percentile(run->ns, 0.99), Percentile(run->ns, 0.999),
                  run->rebuilds);
    }
    std::printf("  %7d  ratio rebuilding / quiet: p50 %.2f  p99 %.2f\n", readers,
                Percentile(busy.ns, 0.5) / Percentile(quiet.ns, 0.5),
                Percentile(busy.ns, 0.99) / Percentile(quiet.ns, 0.99));
  }
  return 0;
}
