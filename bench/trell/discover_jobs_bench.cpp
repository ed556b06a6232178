// Job discovery benchmark. The fake directory server's engine offers the same S templates (default
// 2,000 "java" templates of about 2 KB, 4 MB in all) on each of three servers of the driver set;
// the engine answers after a fixed latency (default 0 us). Measured, round after round:
//
//  1. route: POST .../discoverJobs for the driver through the route (frame, server list, one .158 and
//     the .124 chunks per server, cleaning, parsing, de-duplication, indentation, answer) for a session
//     that came from a simple bind;
//  2. raw: the same .158 and .124 requests sent back to back on one `Conn`, nothing parsed or written.
//
// p50 and p99 of the rounds are printed with the ratio route/raw (goal: at most 1.5). Then the
// template work alone (no directory): the de-duplication of 1,000 and 4,000 templates offered by two
// servers, whose time per template should stay flat (linear growth).
//
// Usage: discover_jobs_bench [--templates S] [--rounds R] [--latency-us U]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "handlers/trell_extensions/jobs.hpp"
#include "ldapclient/engine/engine.hpp"
#include "ldapclient/engine/jobs.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace engine = quellis::ldapclient::engine;

constexpr const char* kUser = "cn=admin,o=org";
constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";
constexpr const char* kSet = "cn=Set,o=system";
constexpr int64_t kHandle = 4242;
constexpr int64_t kChunk = 64512;
const std::vector<std::string> kServers = {"cn=srv,o=system", "cn=srv2,o=system", "cn=srv3,o=system"};

// One engine reply of `count` templates of about 2 KB each, every one a "java" job of its own class.
std::string Reply(int count) {
  const std::string filler(1800, 'x');
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<jobs>\n";
  for (int i = 0; i < count; ++i) {
    xml += "\t<job-aggregation>\n\t\t<job-definition type=\"java\" name=\"job" + std::to_string(i) +
           "\">\n\t\t\t<java-class>com.example.Job" + std::to_string(i) +
           "</java-class>\n\t\t\t<containment>Velkor-Driver</containment>\n\t\t\t<description>" + filler +
           "</description>\n\t\t\t<configuration-values><definitions><definition name=\"d\" type=\"string\">"
           "<value>v</value></definition></definitions></configuration-values>\n"
           "\t\t</job-definition>\n\t</job-aggregation>\n";
  }
  return xml + "</jobs>\n";
}

}  // namespace

int main(int argc, char** argv) {
  int templates = 2000;
  int rounds = 5;
  int latencyUs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--templates") == 0) templates = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--latency-us") == 0) latencyUs = std::atoi(argv[i + 1]);
  }
  if (templates < 1 || rounds < 1) Fail("--templates and --rounds must be at least 1");

  auto started = StartFake();
  auto& fake = *started;
  Engine(fake, {{"action", "job_tree"}});
  Put(fake, kSet,
      {{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Set"}}, {"Velkor-ServerList", kServers}});
  const std::string reply = Reply(templates);
  const auto size = static_cast<int64_t>(reply.size());
  // One text for every server: each discover request starts its reading over.
  // The text goes over in pieces: one control line holds at most 64 KiB.
  for (size_t at = 0; at < reply.size(); at += 30000) {
    Engine(fake,
           {{"action", "text"}, {"handle", kHandle}, {"text", reply.substr(at, 30000)}, {"append", at > 0}});
  }
  for (const auto& server : kServers) {
    Engine(fake, {{"action", "job_discover"},
                  {"container", kDriver},
                  {"server", Dotted(server)},
                  {"numbers", {kHandle, size}}});
  }
  Engine(fake, {{"action", "latency"}, {"us", latencyUs}});

  quellis::ldapclient::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, kUser));
  const std::string target = "/TrellAPI/v1/fakedir-tree/discoverJobs";
  const std::string body = std::string(R"({"containerDN":")") + kDriver + "\"}";

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body);
    const double ms = MsSince(t0);
    if (a.status != 200 ||
        a.body.find("com.example.Job" + std::to_string(templates - 1)) == std::string::npos) {
      Fail("discovery answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    for (const auto& server : kServers) {
      auto found = engine::HandleDiscoverJobsRequest(
          *conn, engine::NewDiscoverJobsRequest(kDriver, 0, 0, Dotted(server)));
      if (!found) Fail(found.error().Text());
      int64_t got = 0;
      for (int64_t left = found->DataTotalSize; left > 0; left -= kChunk) {
        auto piece = engine::HandleChunkedResult(
            *conn, engine::NewChunkedresultRequestV2(found->DataHandle, std::min(left, kChunk), 0,
                                                     Dotted(server), engine::ChunkedResultOID));
        if (!piece) Fail(piece.error().Text());
        got += static_cast<int64_t>(piece->ResponseString.size());
      }
      if (got != size)
        Fail("raw fetch got " + std::to_string(got) + " of " + std::to_string(size) + " octets");
    }
    return MsSince(t0);
  };

  (void)route();  // warm-up
  (void)raw();
  const auto [rawMs, routeMs] = RawThenRoute(fake, rounds, raw, route, /*clearBeforeRoute=*/true);
  std::printf("job discovery, %zu servers x %d templates (%.1f MB each), engine latency %d us, %d rounds\n",
              kServers.size(), templates, static_cast<double>(size) / 1e6, latencyUs, rounds);
  PrintP50P99Header(40);
  PrintP50P99Row(40, "raw (.158 + .124 chunks on Conn)", rawMs);
  PrintP50P99Row(40, "route, simple-bind session", routeMs);
  PrintRatio("route/raw", "1.5", routeMs, rawMs);

  std::printf("\nde-duplication of the templates of two servers offering the same ones (no directory)\n");
  std::printf("%-12s %10s %16s\n", "templates", "p50 ms", "us per template");
  for (int count : {1000, 4000}) {
    const std::vector<std::string> replies(2, Reply(count));
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      auto listed = quellis::trell_extensions::DiscoveredJobTemplates(replies, true);
      ms.push_back(MsSince(t0));
      if (!listed)
        Fail("de-duplication could not read reply " + std::to_string(listed.error().index) + ": " +
             listed.error().fault);
      if (listed->size() != static_cast<size_t>(count))
        Fail("de-duplication kept " + std::to_string(listed->size()));
    }
    const double p50 = Percentile(ms, 0.5);
    std::printf("%-12d %10.1f %16.2f\n", count, p50, p50 * 1000.0 / (2.0 * count));
  }
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
