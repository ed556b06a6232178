// Shim configuration read benchmark. The driver's stored shim configuration holds 200 references to
// global configuration values, spread over four documents of 500 definitions each (the driver's, its
// driver set's, and one global-values policy of each), on the fake directory server's engine model
// with a fixed engine latency (default 100 us). Measured, round after round:
//
//  1. route: POST .../serverSpecificAttrs for "Velkor-ShimConfigInfo" through the route (frame,
//     worker, reader, document reads, expansion, answer) for a simple-bind session;
//  2. raw: the same directory requests back to back on one `Conn` (the server check, the five .129
//     reads and the two policy-reference reads), nothing parsed or converted.
//
// p50 of both and their ratio (goal: route at most 1.5 times raw). The fake server is a Python
// process; the ratio is what to compare, and other builds on the machine move the figures.
//
// Usage: shim_config_bench [--rounds R] [--latency-us U]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";
constexpr const char* kSet = "cn=Set,o=system";
constexpr int kRefs = 200;
constexpr int kDefinitions = 500;

void Stream(quellis::testpeers::FakeDirPeer& fake, const std::string& dn, const std::string& attribute,
            const std::string& value) {
  Engine(fake, {{"action", "values"},
                {"object", Dotted(dn)},
                {"server", Dotted(kServer)},
                {"attribute", attribute},
                {"values", {value}},
                {"stream", true}});
}

// Document k: definitions "d<k>_<j>", each hidden, its value holding an escaped "<". Kept under the
// fake server's 64 KB command line.
std::string Document(int k) {
  std::string out = R"(<?xml version="1.0" encoding="UTF-8"?><configuration-values><definitions>)";
  for (int j = 0; j < kDefinitions; ++j) {
    const std::string name = "d" + std::to_string(k) + "_" + std::to_string(j);
    out += R"(<definition hide="true" name=")" + name + R"(" type="string"><value>&lt;v> )" + name +
           "</value></definition>";
  }
  return out + "</definitions></configuration-values>";
}

// 200 references, in turn to each document, to definitions spread over it.
std::string Shim() {
  std::string out = R"(<driver-config name="Drv"><driver-options>)";
  for (int i = 0; i < kRefs; ++i) {
    const int k = i % 4;
    const int j = (i * 7) % kDefinitions;
    out += R"(<option><gcv-ref name="d)" + std::to_string(k) + "_" + std::to_string(j) + R"("/></option>)";
  }
  return out + "</driver-options><subscriber-options/><publisher-options/></driver-config>";
}

// CPU time of this process (all its threads), in milliseconds.
double CpuMs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  int latencyUs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--latency-us") == 0) latencyUs = std::atoi(argv[i + 1]);
  }
  if (rounds < 1) Fail("--rounds must be at least 1");

  auto started = StartFake();
  auto& fake = *started;
  const std::string policies[] = {"cn=DrvValues,o=system", "cn=SetValues,o=system"};
  for (const auto& p : policies) {
    Put(fake, p, {{"objectClass", {"top", "Velkor-Policy"}}});
  }
  Put(fake, kDriver,
      {{"objectClass", {"top", "Velkor-Driver"}},
       {"cn", {"Drv"}},
       {"Velkor-Policies", {policies[0] + "#1#14"}}});
  Put(fake, kSet,
      {{"objectClass", {"top", "Velkor-DriverSet"}},
       {"cn", {"Set"}},
       {"Velkor-ServerList", {kServer}},
       {"Velkor-Policies", {policies[1] + "#1#14"}}});
  Stream(fake, kDriver, "Velkor-ShimConfigInfo", Shim());
  const std::string owners[] = {kDriver, kSet, policies[0], policies[1]};
  for (int k = 0; k < 4; ++k) Stream(fake, owners[k], "Velkor-ConfigValues", Document(k));
  Engine(fake, {{"action", "latency"}, {"us", latencyUs}});

  quellis::ldapclient::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);

  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, kUser));
  const std::string target = "/TrellAPI/v1/fakedir-tree/o=system/cn=Set/cn=Drv/serverSpecificAttrs";
  const std::string body = R"({"serverDN":"cn=srv,o=system","attrNames":["Velkor-ShimConfigInfo"]})";

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body);
    const double ms = MsSince(t0);
    if (a.status != 200 || a.body.find("Velkor-ShimConfigInfo") == std::string::npos) {
      Fail("read answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto search = [&](const std::string& base, std::vector<std::string> attributes) {
    auto request =
        quellis::ldapclient::NewSearchRequest(base, 0, 0, quellis::ldapclient::SearchBound::BaseRead(), 0,
                                              false, "(objectClass=*)", std::move(attributes), {});
    auto [result, err] = conn->Search(request);
    if (err) Fail(err->Text());
  };
  auto read = [&](const std::string& dn, const std::string& attribute) {
    auto r = engine::HandleServerSpecificAttrArr(
        *conn, engine::NewServerSpecificAttrRequestArr(Dotted(dn), Dotted(kServer), 1, 0, 1, {attribute}, 21,
                                                       "2.16.840.1.113719.1.14.100.129"));
    if (!r) Fail("engine request failed");
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    search(kServer, {"objectClass"});
    read(kDriver, "Velkor-ShimConfigInfo");
    read(kDriver, "Velkor-ConfigValues");
    read(kSet, "Velkor-ConfigValues");
    search(kDriver, {"Velkor-Policies"});
    read(policies[0], "Velkor-ConfigValues");
    search(kSet, {"Velkor-Policies"});
    read(policies[1], "Velkor-ConfigValues");
    return MsSince(t0);
  };

  std::vector<double> routeMs, rawMs;
  auto requests = [&] {
    auto all = fake.Requests();
    return all ? all->size() : size_t{0};
  };
  (void)fake.ClearRequests();
  (void)route();  // warm-up
  const size_t routeRequests = requests();
  (void)fake.ClearRequests();
  (void)raw();
  const size_t rawRequests = requests();
  std::vector<double> routeCpu, rawCpu;
  for (int r = 0; r < rounds; ++r) {
    (void)fake.ClearRequests();
    double c0 = CpuMs();
    rawMs.push_back(raw());
    rawCpu.push_back(CpuMs() - c0);
    c0 = CpuMs();
    routeMs.push_back(route());
    routeCpu.push_back(CpuMs() - c0);
  }
  std::printf(
      "shim configuration read, %d gcv-refs over 4 documents of %d definitions, engine latency %d us, "
      "%d rounds\n",
      kRefs, kDefinitions, latencyUs, rounds);
  std::printf("directory requests per call: route %zu, raw %zu\n", routeRequests, rawRequests);
  std::printf("%-44s %10.2f ms\n", "raw (3 searches + 5 .129 on Conn), p50", Median(rawMs));
  std::printf("%-44s %10.2f ms\n", "route, simple-bind session, p50", Median(routeMs));
  std::printf("CPU time of this process per call, p50: raw %.2f ms, route %.2f ms\n", Median(rawCpu),
              Median(routeCpu));
  std::printf("ratio route/raw p50 %.3f (goal <= 1.5)\n", Median(routeMs) / Median(rawMs));
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
