// Migration from the directory benchmark, against the fake directory server.
//
// A subtree of N objects (default 10,000) below ou=m,o=system, each of a class the driver's filter
// subscribes to and holding another driver's association, so every object is rewritten in every run
// (the driver's state moves 4 -> 3 -> 4 ...). Measured, round after round:
//  1. route: POST .../migrateFromSkarn of the subtree, timed until the task has ended;
//  2. raw: the same count search, and per object the class read, the association read, the value
//     modify and the one-level search, sent back to back on the same `Conn`.
// Objects per second of both and their ratio route/raw (goal: at least 0.85) are printed; then the
// abort latency (from the abort request until the task has ended) and the p50 of a session GET while
// a migration runs against the same GET idle (goal: at most 1.2 times).
//
// Usage: migrate_bench [--objects N] [--rounds R] [--gets G] [--warmup 0|1]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../common/trell_fixture.hpp"
#include "handlers/trell_extensions/association_value.hpp"
#include "handlers/trell_extensions/migrate_directory.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"

namespace {

using namespace quellis::bench;
namespace lc = quellis::ldapclient;
namespace te = quellis::trell_extensions;

constexpr const char* kUser = "cn=admin,o=org";
constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";
constexpr const char* kOtherDriver = "cn=Drv2,cn=Set,o=system";
constexpr const char* kBase = "ou=m,o=system";
const std::string kStart = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/migrateFromSkarn";
const std::string kStatus = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/migrateStatus";
const std::string kSessionGet = "/Quellis/v1/session";

void WaitForEnd() {
  if (!te::WaitForMigrationForTest(std::chrono::minutes(20))) Fail("the migration did not end");
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 10000, rounds = 3, gets = 200;
  bool warmup = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--objects") == 0) objects = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--gets") == 0) gets = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::atoi(argv[i + 1]) != 0;
  }
  if (objects < 1 || rounds < 1 || gets < 1) Fail("counts must be positive");

  auto started = StartFake();
  auto& fake = *started;
  // The application log as the service writes it: to its file, at its default level, in a private tree.
  char root[] = "/tmp/migrate_bench.XXXXXX";
  if (mkdtemp(root) == nullptr) Fail("no temp folder");
  setenv("QUELLIS_ROOT", root, 1);
  if (auto logging = quellis::logger::SetupLogging(); !logging) Fail(logging.error());
  auto tree = fake.Tree();
  if (!tree) Fail(tree.error());
  quellis::testpeers::Attributes schema;
  for (auto& [name, values] : (*tree)["cn=schema"].items()) schema.push_back({name, values});
  schema.push_back({"objectClasses", {"( 2.5.6.6 NAME 'person' SUP top STRUCTURAL X-SKARN_NAME 'User' )"}});
  Put(fake, "cn=schema", schema);
  Put(fake, kDriver,
      {{"objectClass", {"top", "Velkor-Driver"}},
       {"cn", {"Drv"}},
       {"Velkor-DriverFilter",
        {"<filter><filter-class class-name=\"User\" subscriber=\"sync\"/></filter>"}}});
  Put(fake, kBase, {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"m"}}});
  Put(fake, kUser, {{"objectClass", {"top", "person"}}, {"cn", {"admin"}}});
  Engine(fake,
         {{"action", "associated_objects"}, {"base", kBase}, {"count", objects}, {"drivers", {kOtherDriver}}},
         std::chrono::minutes(5));

  lc::ConnPtr conn = DialFake(fake);
  LoadSchema(conn);
  quellis::schemacache::InitializeObjectClassesSchema(kFakeTree, conn);
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, kUser));
  const std::string body = std::string(R"({"objectDNList":[")") + kBase + "\"]}";
  const int total = objects + 1;

  auto start = [&] {
    auto a = harness.Call("POST", kStart, body);
    if (a.status != 200) Fail("start answered " + std::to_string(a.status) + ": " + a.body);
  };
  auto route = [&] {
    const auto t0 = Clock::now();
    start();
    WaitForEnd();
    const double ms = MsSince(t0);
    if (te::ReadMigrationProgress().processedCount != total) Fail("the task did not walk every object");
    return ms;
  };

  auto search = [&](const std::string& base, int scope, const std::string& filter,
                    std::vector<std::string> attributes) {
    auto [result, err] =
        conn->Search(lc::NewSearchRequest(base, scope, 0, 0, 0, false, filter, attributes, {}));
    if (err) Fail(err->Text());
    return result;
  };
  auto migrateOne = [&](const std::string& dn) {
    (void)search(dn, 0, "(objectClass=*)", {"objectClass"});
    auto read = search(dn, 0, "(&(Velkor-Associations=*)(objectClass=*))", {"Velkor-Associations"});
    std::vector<std::string> remove, add;
    bool found = false;
    if (!read.Entries.empty() && !read.Entries[0].Attributes.empty()) {
      for (const auto& v : read.Entries[0].Attributes[0].Values) {
        auto parsed = te::ParseAssociationValue(v);
        if (!parsed || parsed->driverDN != kDriver) continue;
        found = true;
        remove.push_back(v);
        add.push_back(te::FormAssociationValue(kDriver, *te::MigratedState(parsed->state), parsed->objectID));
      }
    }
    if (!found) add.push_back(te::FormAssociationValue(kDriver, "4", ""));
    auto modify = lc::NewModifyRequest(dn, {});
    if (!remove.empty()) modify.Delete("Velkor-Associations", remove);
    modify.Add("Velkor-Associations", add);
    if (auto done = conn->Modify(modify); !done) Fail(done.error().Text());
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    (void)search(kBase, 2, "(objectClass=*)", {"objectClass"});
    (void)search(kBase, 0, "(objectClass=*)", {"objectClass"});  // the base is no sync class
    auto children = search(kBase, 1, "(objectClass=*)", {"objectClass"});
    for (const auto& child : children.Entries) {
      migrateOne(child.DN);
      (void)search(child.DN, 1, "(objectClass=*)", {"objectClass"});
    }
    return MsSince(t0);
  };

  if (warmup) {
    (void)route();
    (void)raw();
  }
  const auto [rawMs, routeMs] = RawThenRoute(fake, rounds, raw, route, /*clearBeforeRoute=*/true);
  std::printf("migration from the directory, %d objects below %s, %d rounds (shared machine)\n", objects,
              kBase, rounds);
  std::printf("%-34s %12s %12s\n", "", "p50 ms", "objects/s");
  std::printf("%-34s %12.1f %12.0f\n", "raw (same requests on Conn)", Percentile(rawMs, 0.5),
              total / Percentile(rawMs, 0.5) * 1000.0);
  std::printf("%-34s %12.1f %12.0f\n", "route (start until the task ends)", Percentile(routeMs, 0.5),
              total / Percentile(routeMs, 0.5) * 1000.0);
  std::printf("ratio objects/s route/raw p50 %.3f (goal >= 0.85)\n",
              Percentile(rawMs, 0.5) / Percentile(routeMs, 0.5));
  std::fflush(stdout);

  // Abort latency: the abort request after a quarter of the walk, until the task has ended.
  std::vector<double> abortMs;
  for (int r = 0; r < rounds; ++r) {
    (void)fake.ClearRequests();
    start();
    while (te::ReadMigrationProgress().processedCount < total / 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", kStatus, R"({"abortMigration":true})");
    if (a.status != 200 || a.body.find("\"migrationStatus\":2") == std::string::npos)
      Fail("abort: " + a.body);
    while (te::ReadMigrationProgress().migrationStatus != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    abortMs.push_back(MsSince(t0));
    WaitForEnd();
  }
  std::printf("abort latency p50 %.2f ms, max %.2f ms\n", Percentile(abortMs, 0.5), Percentile(abortMs, 1.0));
  std::fflush(stdout);

  // Session GET while a migration runs, against the same GET idle.
  auto getOnce = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("GET", kSessionGet);
    if (a.status != 200) Fail("session GET answered " + std::to_string(a.status));
    return MsSince(t0);
  };
  std::vector<double> idle, busy;
  for (int i = 0; i < gets; ++i) idle.push_back(getOnce());
  (void)fake.ClearRequests();
  start();
  for (int i = 0; i < gets && te::ReadMigrationProgress().migrationStatus == 1; ++i) {
    busy.push_back(getOnce());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The rest of the walk is not needed for the comparison.
  (void)harness.Call("POST", kStatus, R"({"abortMigration":true})");
  WaitForEnd();
  if (busy.empty()) Fail("the migration ended before the first GET");
  std::printf("session GET p50 idle %.3f ms, during a migration %.3f ms (%zu GETs)\n", Percentile(idle, 0.5),
              Percentile(busy, 0.5), busy.size());
  std::printf("ratio session GET busy/idle p50 %.3f (goal <= 1.2)\n",
              Percentile(busy, 0.5) / Percentile(idle, 0.5));
  std::printf("peak RSS %ld kB\n", StatusKb("VmHWM:"));
  conn->Close();
  quellis::testsupport::ResetProcessState();
  std::filesystem::remove_all(root);
  return 0;
}
