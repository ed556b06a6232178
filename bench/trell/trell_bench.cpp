// Server-specific search benchmark. The fake directory server holds N drivers (default 1,000) below
// one driver set, each with two ordinary server-specific values and one stream value, and answers
// every engine request after a fixed engine latency (default 100 us). Measured, round after round:
//
//  1. simple bind: POST .../serverSpecificSearch through the route (frame, worker, reader, answer)
//     for a session that came from a simple bind;
//  2. bearer: the same for a session bound as the service account, which first asks for the user's
//     effective rights on every driver;
//  3. raw: the same LDAP search and the 2N engine requests (one ordinary, one stream per driver) sent
//     back to back on one `Conn`, nothing converted.
//
// p50 and p99 of the rounds are printed with the ratios simple/raw (goal: at most 1.15) and
// bearer/raw. Times depend on the fake server (a Python process) as much as on the service; the ratios
// are what to compare.
//
// Usage: trell_bench [--drivers N] [--rounds R] [--latency-us U]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "peers/fakedir_peer.hpp"
#include "schemacache/engine_schema.hpp"
#include "schemacache/schema_cache.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace engine = quellis::ldapclient::engine;

constexpr const char* kTree = "fakedir-tree";
constexpr const char* kUser = "cn=admin,o=org";
constexpr const char* kServer = "cn=srv,o=system";
constexpr const char* kBody =
    R"j({"serverDN":"cn=srv,o=system","scope":"one","filter":"(objectClass=Velkor-Driver)",)j"
    R"j("attributes":["Velkor-State","Velkor-Values","Velkor-ShimConfigInfo"]})j";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "trell_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Dotted(std::string dn) {
  std::replace(dn.begin(), dn.end(), ',', '.');
  return "." + dn + ".T=" + kTree + ".";
}

void Engine(quellis::testpeers::FakeDirPeer& fake, nlohmann::json command) {
  command["cmd"] = "engine";
  if (auto r = fake.Command(std::move(command)); !r) Fail(r.error());
}

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  int drivers = 1000;
  int rounds = 11;
  int latencyUs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--drivers") == 0) drivers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--latency-us") == 0) latencyUs = std::atoi(argv[i + 1]);
  }
  if (drivers < 1 || rounds < 1) Fail("--drivers and --rounds must be at least 1");

  quellis::testsupport::ResetProcessState();
  auto started = quellis::testpeers::FakeDirPeer::Start();
  if (!started) Fail(started.error());
  auto& fake = **started;
  Engine(fake, {{"action", "driver_tree"}});
  std::vector<std::string> dns;
  for (int i = 0; i < drivers; ++i) {
    const std::string dn = "cn=D" + std::to_string(i) + ",cn=Set,o=system";
    dns.push_back(dn);
    if (auto r = fake.PutEntry(dn, {{"objectClass", {"top", "Velkor-Driver"}}}); !r) Fail(r.error());
    Engine(fake, {{"action", "values"},
                  {"object", Dotted(dn)},
                  {"server", Dotted(kServer)},
                  {"attribute", "Velkor-State"},
                  {"values", {"2"}}});
    Engine(fake, {{"action", "values"},
                  {"object", Dotted(dn)},
                  {"server", Dotted(kServer)},
                  {"attribute", "Velkor-Values"},
                  {"values", {"a", "b"}}});
    Engine(fake, {{"action", "values"},
                  {"object", Dotted(dn)},
                  {"server", Dotted(kServer)},
                  {"attribute", "Velkor-ShimConfigInfo"},
                  {"values", {"<driver-config name=\"D\"/>"}},
                  {"stream", true}});
    Engine(fake, {{"action", "rights"},
                  {"trustee", kUser},
                  {"dn", dn},
                  {"rights",
                   {{"[Entry Rights]", 16},
                    {"Velkor-State", 2},
                    {"Velkor-Values", 2},
                    {"Velkor-ShimConfigInfo", 2}}}});
  }
  Engine(fake, {{"action", "latency"}, {"us", latencyUs}});

  std::ifstream in(fake.CaFile());
  std::stringstream pem;
  pem << in.rdbuf();
  auto ctx = quellis::ldapclient::NewClientContext({pem.str()});
  if (!ctx) Fail(ctx.error());
  auto dialled =
      quellis::ldapclient::DialTLS("tcp", fake.Address(), quellis::ldapclient::TLSConfig{*ctx, ""});
  if (!dialled) Fail(dialled.error().Text());
  quellis::ldapclient::ConnPtr conn = *dialled;
  quellis::schemacache::SetSchemaConn(kTree, conn);
  if (auto err = quellis::schemacache::GetComplexAttributeToSkarnSyntaxMap(kTree)) Fail(err->Text());
  quellis::schemacache::InitializeAttributesSchema(kTree, conn);

  auto session = [&](bool simple) {
    quellis::auth::Session s;
    s.DN = kUser;
    s.Conn = conn;
    s.SimpleLogIn = simple;
    s.LDAPServer = fake.Address();
    s.TreeName = kTree;
    s.TrellInstalled = true;
    return s;
  };
  quellis::testsupport::HandlerHarness harness;
  const std::string simpleId = harness.SignIn(session(true));
  const std::string bearerId = harness.SignIn(session(false));
  const std::string target = "/TrellAPI/v1/fakedir-tree/o=system/cn=Set/serverSpecificSearch";

  auto route = [&](const std::string& id) {
    harness.UseSession(id);
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, kBody);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (a.status != 200 || a.body.find("Velkor-ShimConfigInfo") == std::string::npos) {
      Fail("search answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    auto request = quellis::ldapclient::NewSearchRequest(
        "cn=Set,o=system", 1, 0, 0, 0, false, "(objectClass=Velkor-Driver)",
        {"Velkor-State", "Velkor-Values", "Velkor-ShimConfigInfo"}, {});
    auto [result, err] = conn->Search(request);
    if (err) Fail(err->Text());
    const std::string server = Dotted(kServer);
    for (const auto& entry : result.Entries) {
      const std::string object = Dotted(entry.DN);
      auto a = engine::HandleServerSpecificAttrArr(
          *conn,
          engine::NewServerSpecificAttrRequestArr(object, server, 1, 0, 2, {"Velkor-State", "Velkor-Values"},
                                                  -1, "2.16.840.1.113719.1.14.100.129"));
      auto b = engine::HandleServerSpecificAttrArr(
          *conn, engine::NewServerSpecificAttrRequestArr(object, server, 1, 0, 1, {"Velkor-ShimConfigInfo"},
                                                         21, "2.16.840.1.113719.1.14.100.129"));
      if (!a || !b) Fail("engine request failed");
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  std::vector<double> simpleMs, bearerMs, rawMs;
  (void)route(simpleId);  // warm-up
  (void)raw();
  for (int r = 0; r < rounds; ++r) {
    (void)fake.ClearRequests();
    rawMs.push_back(raw());
    simpleMs.push_back(route(simpleId));
    bearerMs.push_back(route(bearerId));
  }
  std::printf(
      "server-specific search, %d drivers, 3 attributes (1 stream), engine latency %d us, %d rounds\n",
      drivers, latencyUs, rounds);
  std::printf("%-34s %10s %10s\n", "", "p50 ms", "p99 ms");
  std::printf("%-34s %10.1f %10.1f\n", "raw (search + 2N .129 on Conn)", Percentile(rawMs, 0.5),
              Percentile(rawMs, 0.99));
  std::printf("%-34s %10.1f %10.1f\n", "route, simple-bind session", Percentile(simpleMs, 0.5),
              Percentile(simpleMs, 0.99));
  std::printf("%-34s %10.1f %10.1f\n", "route, bearer session", Percentile(bearerMs, 0.5),
              Percentile(bearerMs, 0.99));
  std::printf("ratio simple/raw p50 %.3f (goal <= 1.15), p99 %.3f\n",
              Percentile(simpleMs, 0.5) / Percentile(rawMs, 0.5),
              Percentile(simpleMs, 0.99) / Percentile(rawMs, 0.99));
  std::printf("ratio bearer/raw p50 %.3f, p99 %.3f (the rights check: one more request per driver)\n",
              Percentile(bearerMs, 0.5) / Percentile(rawMs, 0.5),
              Percentile(bearerMs, 0.99) / Percentile(rawMs, 0.99));
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
