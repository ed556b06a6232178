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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace engine = quellis::ldapclient::engine;

constexpr const char* kUser = "cn=admin,o=org";
constexpr const char* kServer = "cn=srv,o=system";
constexpr const char* kBody =
    R"j({"serverDN":"cn=srv,o=system","scope":"one","filter":"(objectClass=Velkor-Driver)",)j"
    R"j("attributes":["Velkor-State","Velkor-Values","Velkor-ShimConfigInfo"]})j";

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

  auto started = StartFake();
  auto& fake = *started;
  std::vector<std::string> dns;
  for (int i = 0; i < drivers; ++i) {
    const std::string dn = "cn=D" + std::to_string(i) + ",cn=Set,o=system";
    dns.push_back(dn);
    Put(fake, dn, {{"objectClass", {"top", "Velkor-Driver"}}});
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

  quellis::ldapclient::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);

  quellis::testsupport::HandlerHarness harness;
  const std::string simpleId = harness.SignIn(FakeSession(fake, conn, kUser, true));
  const std::string bearerId = harness.SignIn(FakeSession(fake, conn, kUser, false));
  const std::string target = "/TrellAPI/v1/fakedir-tree/o=system/cn=Set/serverSpecificSearch";

  auto route = [&](const std::string& id) {
    harness.UseSession(id);
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, kBody);
    const double ms = MsSince(t0);
    if (a.status != 200 || a.body.find("Velkor-ShimConfigInfo") == std::string::npos) {
      Fail("search answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    auto request = quellis::ldapclient::NewSearchRequest(
        "cn=Set,o=system", 1, 0, quellis::ldapclient::SearchBound::Collected(), 0, false,
        "(objectClass=Velkor-Driver)", {"Velkor-State", "Velkor-Values", "Velkor-ShimConfigInfo"}, {});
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
    return MsSince(t0);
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
  PrintP50P99Header(34);
  PrintP50P99Row(34, "raw (search + 2N .129 on Conn)", rawMs);
  PrintP50P99Row(34, "route, simple-bind session", simpleMs);
  PrintP50P99Row(34, "route, bearer session", bearerMs);
  PrintRatio("simple/raw", "1.15", simpleMs, rawMs);
  std::printf("ratio bearer/raw p50 %.3f, p99 %.3f (the rights check: one more request per driver)\n",
              Percentile(bearerMs, 0.5) / Percentile(rawMs, 0.5),
              Percentile(bearerMs, 0.99) / Percentile(rawMs, 0.99));
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
