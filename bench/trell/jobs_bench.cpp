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
#include "ldapclient/engine/passwords.hpp"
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
constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";
constexpr int kDnRefs = 10;
constexpr int kPasswordRefs = 5;
const std::vector<std::string> kServers = {"cn=srv,o=system", "cn=srv2,o=system", "cn=srv3,o=system"};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "jobs_bench: %s\n", what.c_str());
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

  quellis::testsupport::ResetProcessState();
  auto started = quellis::testpeers::FakeDirPeer::Start();
  if (!started) Fail(started.error());
  auto& fake = **started;
  Engine(fake, {{"action", "driver_tree"}});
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
    if (auto r = fake.PutEntry(dn, attributes); !r) Fail(r.error());
    for (const auto& server : kServers) {
      Engine(fake,
             {{"action", "named_passwords"}, {"object", dn}, {"server", Dotted(server)}, {"list", keys}});
    }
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

  quellis::auth::Session session;
  session.DN = kUser;
  session.Conn = conn;
  session.SimpleLogIn = true;
  session.LDAPServer = fake.Address();
  session.TreeName = kTree;
  session.TrellInstalled = true;
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(session);
  const std::string target = "/TrellAPI/v1/fakedir-tree/readJobs";
  const std::string body = std::string(R"({"objectDN":")") + kDriver + "\"}";

  auto route = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", target, body);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (a.status != 200 || a.body.find("XmlData") == std::string::npos) {
      Fail("listing answered " + std::to_string(a.status) + ": " + a.body.substr(0, 200));
    }
    return ms;
  };
  auto search = [&](const std::string& base, int scope, std::vector<std::string> attributes) {
    auto request = quellis::ldapclient::NewSearchRequest(
        base, scope, 0, 0, 0, false, "(objectClass=Velkor-Job)", std::move(attributes), {});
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
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };

  std::vector<double> routeMs, rawMs;
  (void)route();  // warm-up
  (void)raw();
  for (int r = 0; r < rounds; ++r) {
    (void)fake.ClearRequests();
    rawMs.push_back(raw());
    (void)fake.ClearRequests();
    routeMs.push_back(route());
  }
  std::printf(
      "job listing, %d jobs x (%d dn-refs, %d password-refs, %zu servers), engine latency %d us, %d rounds\n",
      jobs, kDnRefs, kPasswordRefs, kServers.size(), latencyUs, rounds);
  std::printf("%-40s %10s %10s\n", "", "p50 ms", "p99 ms");
  std::printf("%-40s %10.1f %10.1f\n", "raw (searches + .146 on Conn)", Percentile(rawMs, 0.5),
              Percentile(rawMs, 0.99));
  std::printf("%-40s %10.1f %10.1f\n", "route, simple-bind session", Percentile(routeMs, 0.5),
              Percentile(routeMs, 0.99));
  std::printf("ratio route/raw p50 %.3f (goal <= 1.2), p99 %.3f\n",
              Percentile(routeMs, 0.5) / Percentile(rawMs, 0.5),
              Percentile(routeMs, 0.99) / Percentile(rawMs, 0.99));
  conn->Close();
  quellis::testsupport::ResetProcessState();
  return 0;
}
