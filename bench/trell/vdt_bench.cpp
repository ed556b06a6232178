// Version table and driver inspector benchmark, against the fake directory server's engine model.
//
// Version table: a driver set with D drivers (default 50) and S servers (default 4); every engine
// answer comes after a fixed latency (default 100 us). Measured, round after round:
//  1. route: GET .../driverset/o=system/cn=Set/VDT through the route (simple-bind session);
//  2. raw: the same two searches, the D*S + S server-specific reads, the S version requests and the
//     two address reads sent back to back on one `Conn`, nothing converted.
// p50 of both and the ratio route/raw (goal: at most 1.15) are printed.
//
// Driver inspector: N objects (default 100,000) each associated with two drivers; GET
// .../driverInspector of one of them, timed, with the growth of the process's peak RSS during the call.
// The fake server (a Python process) builds and sends the whole-tree search; the time is mostly its.
//
// Usage: vdt_bench [--drivers D] [--servers S] [--rounds R] [--latency-us U] [--objects N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "ldapclient/engine/version.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace engine = quellis::ldapclient::engine;
namespace lc = quellis::ldapclient;

constexpr const char* kUser = "cn=admin,o=org";
constexpr const char* kSet = "cn=Set,o=system";
constexpr const char* kReadOID = "2.16.840.1.113719.1.14.100.129";

}  // namespace

int main(int argc, char** argv) {
  int drivers = 50, servers = 4, rounds = 11, latencyUs = 100, objects = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--drivers") == 0) drivers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--servers") == 0) servers = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--latency-us") == 0) latencyUs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--objects") == 0) objects = std::atoi(argv[i + 1]);
  }
  if (drivers < 1 || servers < 1 || rounds < 1 || objects < 0) Fail("counts must be positive");

  auto started = StartFake();
  auto& fake = *started;

  std::vector<std::string> serverDNs;
  for (int s = 0; s < servers; ++s) {
    const std::string dn = "cn=srv" + std::to_string(s) + ",o=system";
    serverDNs.push_back(dn);
    Put(fake, dn,
        {{"objectClass", {"top", "corvelServer"}},
         {"networkAddress", {"ldap://192.0.2.9:389", "ldaps://192.0.2.10:636"}}});
    Engine(fake, {{"action", "server_version"}, {"server", Dotted(dn)}, {"number", 0x48000001}});
    Engine(fake, {{"action", "values"},
                  {"object", Dotted(kSet)},
                  {"server", Dotted(dn)},
                  {"attribute", "Velkor-LastLogTime"},
                  {"values", {"20261217101500Z"}}});
  }
  Put(fake, "", {{"dsaName", {serverDNs.front()}}});
  Put(fake, kSet,
      {{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Set"}}, {"Velkor-ServerList", serverDNs}});
  for (const char* dn : {"cn=Drv,cn=Set,o=system", "cn=Drv2,cn=Set,o=system"}) {
    if (auto r = fake.DeleteEntry(dn); !r) Fail(r.error());
  }
  for (int d = 0; d < drivers; ++d) {
    const std::string dn = "cn=D" + std::to_string(d) + "," + kSet;
    Put(fake, dn,
        {{"objectClass", {"top", "Velkor-Driver"}},
         {"cn", {"D" + std::to_string(d)}},
         {"Velkor-JavaModule", {"com.example.Shim"}}});
    for (const auto& server : serverDNs) {
      Engine(fake, {{"action", "values"},
                    {"object", Dotted(dn)},
                    {"server", Dotted(server)},
                    {"attribute", "Velkor-DriverId"},
                    {"values", {std::to_string(d)}}});
      Engine(fake, {{"action", "values"},
                    {"object", Dotted(dn)},
                    {"server", Dotted(server)},
                    {"attribute", "Velkor-DriverVersion"},
                    {"values", {"4.1.0"}}});
    }
  }
  Engine(fake, {{"action", "latency"}, {"us", latencyUs}});

  lc::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);

  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, kUser));

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("GET", "/TrellAPI/v1/fakedir-tree/driverset/o=system/cn=Set/VDT");
    const double ms = MsSince(t0);
    if (a.status != 200 || a.body.find("\"defaultServerIP\":\"192.0.2.10\"") == std::string::npos ||
        a.body.find("4.8.0.0") == std::string::npos) {
      Fail("VDT answered " + std::to_string(a.status) + ": " + a.body.substr(0, 300));
    }
    return ms;
  };
  auto search = [&](const std::string& base, int scope, const std::string& filter,
                    std::vector<std::string> attributes) {
    auto [result, err] = conn->Search(lc::NewSearchRequest(
        base, scope, 0, quellis::ldapclient::SearchBound::Collected(), 0, false, filter, attributes, {}));
    if (err) Fail(err->Text());
    return result;
  };
  auto read = [&](const std::string& object, const std::string& server, std::vector<std::string> names) {
    auto r = engine::HandleServerSpecificAttrArr(
        *conn,
        engine::NewServerSpecificAttrRequestArr(Dotted(object), Dotted(server), 1, 0,
                                                static_cast<int64_t>(names.size()), names, -1, kReadOID));
    if (!r) Fail("server-specific read failed");
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    auto found =
        search(kSet, 2, "(objectClass=VELKOR-Driver)", {"cn", "Velkor-JavaModule", "Velkor-NativeModule"});
    auto set = search(kSet, 0, "(objectClass=VELKOR-DriverSet)", {"Velkor-ServerList"});
    const auto& list = set.Entries.at(0).Attributes.at(0).Values;
    for (const auto& entry : found.Entries) {
      for (const auto& server : list) read(entry.DN, server, {"Velkor-DriverId", "Velkor-DriverVersion"});
    }
    for (const auto& server : list) {
      read(kSet, server, {"Velkor-LastLogTime"});
      auto v =
          engine::HandleVersion(*conn, engine::NewVersionRequestV2(Dotted(server), engine::ServerVersionOID));
      if (!v) Fail("version request failed");
    }
    auto root = search("", 0, "(objectClass=*)", {"dsaName"});
    (void)search(root.Entries.at(0).Attributes.at(0).Values.at(0), 0, "(objectClass=*)", {"networkAddress"});
    return MsSince(t0);
  };

  (void)route();  // warm-up
  (void)raw();
  const auto [rawMs, routeMs] = RawThenRoute(fake, rounds, raw, route);
  std::printf("version table, %d drivers, %d servers, engine latency %d us, %d rounds\n", drivers, servers,
              latencyUs, rounds);
  PrintP50P99Header(44);
  PrintP50P99Row(44, "raw (2 searches, reads, versions, address)", rawMs);
  PrintP50P99Row(44, "route GET .../VDT", routeMs);
  PrintRatio("route/raw", "1.15", routeMs, rawMs);

  if (objects > 0) {
    Engine(fake, {{"action", "latency"}, {"us", 0}});
    Engine(fake, {{"action", "associated_objects"},
                  {"base", "o=system"},
                  {"count", objects},
                  {"drivers", {"cn=D0,cn=Set,o=system", "cn=D1,cn=Set,o=system"}}});
    (void)fake.ClearRequests();
    auto rawSearch = [&] {
      const auto t1 = Clock::now();
      auto [result, err] = conn->Search(
          lc::NewSearchRequest("", 2, 0, quellis::ldapclient::SearchBound::Collected(), 0, false,
                               "(&(Velkor-Associations=*)(objectClass=*))", {"Velkor-Associations"}, {}));
      if (err) Fail(err->Text());
      return MsSince(t1);
    };
    // The fake's first whole-tree search after the bulk load is slower than the later ones: warm it.
    (void)rawSearch();
    const long rssBefore = StatusKb("VmRSS:");
    ResetPeak();
    const long peakBefore = StatusKb("VmHWM:");
    const auto t0 = Clock::now();
    auto a = harness.Call("GET", "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=D0/driverInspector");
    const double ms = MsSince(t0);
    const long peakAfter = StatusKb("VmHWM:");
    if (a.status != 200) Fail("driver inspector answered " + std::to_string(a.status));
    const size_t listed = static_cast<size_t>(std::count(a.body.begin(), a.body.end(), '{'));
    a = {};
    const double rawSearchMs = rawSearch();
    std::printf(
        "driver inspector, %d objects with two associations each: %zu listed in %.0f ms "
        "(the raw search alone %.0f ms); RSS before %ld kB, peak growth during the call %ld kB\n",
        objects, listed, ms, rawSearchMs, rssBefore, peakAfter - peakBefore);
  }
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
