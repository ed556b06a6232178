// Job listing benchmark. The fake directory server holds N jobs (default 200) below one driver, each
// with a definition of 10 dn-refs and 5 password-refs and three servers that hold every password; the
// engine answers after a fixed latency (default 100 us). Measured, round after round:
//
//  1. route: POST .../readJobs through the route (frame, listing, definition rewrite, answer) for a
//     session that came from a simple bind;
//  2. raw: the same directory requests sent back to back on one `Conn`, nothing parsed or written: the
//     listing search, per job its 10 dn-ref searches, its server-list search and the 15 named-password
//     listings.
//
// p50 and p99 of the rounds are printed with the ratio route/raw (goal: at most 1.2). Times depend on
// the fake server (a Python process) as much as on the service; the ratios are what to compare.
//
// Usage: jobs_bench [--jobs N] [--rounds R] [--latency-us U]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "ldapclient/engine/passwords.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace engine = quellis::ldapclient::engine;

constexpr const char* kUser = "cn=admin,o=org";
constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";
constexpr int kDnRefs = 10;
constexpr int kPasswordRefs = 5;
const std::vector<std::string> kServers = {"cn=srv,o=system", "cn=srv2,o=system", "cn=srv3,o=system"};

std::string Definition() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job-aggregation>\n\t<job-definition disabled=\"false\">\n"
      "\t\t<configuration-values>\n\t\t\t<definitions>\n";
  for (int i = 0; i < kDnRefs; ++i) {
    xml += "\t\t\t\t<definition attr-name=\"Velkor-Ref" + std::to_string(i) + "\" name=\"r" +
           std::to_string(i) + "\" type=\"dn-ref\"><value>old</value></definition>\n";
  }
  for (int i = 0; i < kPasswordRefs; ++i) {
    xml += "\t\t\t\t<definition name=\"p" + std::to_string(i) + "\" type=\"password-ref\"><value>k" +
           std::to_string(i) + "</value></definition>\n";
  }
  return xml + "\t\t\t</definitions>\n\t\t</configuration-values>\n\t</job-definition>\n</job-aggregation>\n";
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = 200;
  int rounds = 5;
  int latencyUs = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--jobs") == 0) jobs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--latency-us") == 0) latencyUs = std::atoi(argv[i + 1]);
  }
  if (jobs < 1 || rounds < 1) Fail("--jobs and --rounds must be at least 1");

  auto started = StartFake();
  auto& fake = *started;
  const std::string definition = Definition();
  nlohmann::json keys = nlohmann::json::array();
  for (int i = 0; i < kPasswordRefs; ++i) keys.push_back({"k" + std::to_string(i), "shown"});
  for (int j = 0; j < jobs; ++j) {
    const std::string dn = "cn=J" + std::to_string(j) + "," + kDriver;
    quellis::testpeers::Attributes attributes = {{"objectClass", {"top", "Velkor-Job"}},
                                                 {"cn", {"J" + std::to_string(j)}},
                                                 {"Velkor-ServerList", kServers},
                                                 {"XmlData", {definition}}};
    for (int i = 0; i < kDnRefs; ++i) {
      attributes.push_back({"Velkor-Ref" + std::to_string(i), {"cn=T" + std::to_string(i) + ",o=system"}});
    }
    Put(fake, dn, attributes);
    for (const auto& server : kServers) {
      Engine(fake,
             {{"action", "named_passwords"}, {"object", dn}, {"server", Dotted(server)}, {"list", keys}});
    }
  }
  Engine(fake, {{"action", "latency"}, {"us", latencyUs}});

  quellis::ldapclient::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);

  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, kUser));
  const std::string target = "/TrellAPI/v1/fakedir-tree/readJobs";
  const std::string body = std::string(R"({"objectDN":")") + kDriver + "\"}";

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body);
    const double ms = MsSince(t0);
    if (a.status != 200 || a.body.find("XmlData") == std::string::npos) {
      Fail("listing answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto search = [&](const std::string& base, int scope, std::vector<std::string> attributes) {
    auto request = quellis::ldapclient::NewSearchRequest(
        base, scope, 0, quellis::ldapclient::SearchBound::Collected(), 0, false, "(objectClass=Velkor-Job)",
        std::move(attributes), {});
    auto [result, err] = conn->Search(request);
    if (err) Fail(err->Text());
    return result;
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    auto listed = search(kDriver, 1,
                         {"XmlData", "cn", "Velkor-ServerList", "Velkor-Scope", "Velkor-EmailTemplates",
                          "Velkor-EmailServer", "Velkor-uiXMLBigPerReplica"});
    for (const auto& entry : listed.Entries) {
      for (int i = 0; i < kDnRefs; ++i) (void)search(entry.DN, 0, {"Velkor-Ref" + std::to_string(i)});
      (void)search(entry.DN, 0, {"Velkor-ServerList"});
      for (int i = 0; i < kPasswordRefs; ++i) {
        for (const auto& server : kServers) {
          auto listedKeys = engine::HandleNamedPassword(
              *conn,
              engine::NewNamedPasswordAllRequest(entry.DN, engine::kListNamedPasswordsOID, Dotted(server)));
          if (!listedKeys) Fail(listedKeys.error().Text());
        }
      }
    }
    return MsSince(t0);
  };

  (void)route();  // warm-up
  (void)raw();
  const auto [rawMs, routeMs] = RawThenRoute(fake, rounds, raw, route, /*clearBeforeRoute=*/true);
  std::printf(
      "job listing, %d jobs x (%d dn-refs, %d password-refs, %zu servers), engine latency %d us, %d rounds\n",
      jobs, kDnRefs, kPasswordRefs, kServers.size(), latencyUs, rounds);
  PrintP50P99Header(40);
  PrintP50P99Row(40, "raw (searches + .146 on Conn)", rawMs);
  PrintP50P99Row(40, "route, simple-bind session", routeMs);
  PrintRatio("route/raw", "1.2", routeMs, rawMs);
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
