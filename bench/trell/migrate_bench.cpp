// Migration from the directory benchmark, against the fake directory server or against slapd.
//
// A subtree of N objects (default 10,000) below one organizational unit, each of a class the driver's
// filter subscribes to and holding another driver's association, so every object is rewritten in every
// run (the driver's state moves 4 -> 3 -> 4 ...). Measured, round after round:
//  1. route: POST .../migrateFromSkarn of the subtree, timed until the task has ended;
//  2. raw: the same count search, and per object the class read, the association read, the value
//     modify and the one-level search, sent back to back on the same `Conn`.
// Objects per second of both and their ratio route/raw (goal: at least 0.85) are printed; then the
// abort latency (from the abort request until the task has ended) and the p50 of a session GET while
// a migration runs against the same GET idle (goal: at most 1.2 times), beside the GET's own directory
// round trip sent on the same `Conn` and on a second connection, idle and busy.
//
// The fake directory server answers one request at a time, so there a session GET waits behind the
// migration's requests inside the fake itself; the GET figure means something only against slapd,
// which serves the requests of one connection side by side as a directory server does. With --slapd
// the program works on a running slapd (bench/trell/run_migrate starts it with the subtree loaded):
// the session is a user's simple-bind connection, as a login makes it, and the migration, the raw
// requests and the GETs all share it.
//
// Usage: migrate_bench [--objects N] [--rounds R] [--gets G] [--warmup 0|1] [--slapd slapd.json]
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../common/raw_conn.hpp"
#include "../common/trell_fixture.hpp"
#include "handlers/trell_extensions/association_value.hpp"
#include "handlers/trell_extensions/migrate_directory.hpp"
#include "ldapclient/privileges.hpp"
#include "ldapclient/update.hpp"
#include "logger/logger.hpp"
#include "support/handler_harness.hpp"
#include "support/process_state.hpp"
#include "utils/dn.hpp"

namespace {

using namespace quellis::bench;
namespace lc = quellis::ldapclient;
namespace te = quellis::trell_extensions;

const std::string kSessionGet = "/Quellis/v1/session";

// What the measurements need of one directory: the session's connection, the routes of its driver,
// the subtree, and what is done before each timed side.
struct Target {
  lc::ConnPtr conn;
  lc::ConnPtr other;  // a second connection to the same directory, not the session's
  std::string tree;
  std::string userDN;  // the session's
  std::string driverDN;
  std::string base;
  std::string startPath, statusPath;
  int total = 0;  // the objects and their base
  std::function<void()> beforeSide = [] {};
};

void WaitForEnd() {
  if (!te::WaitForMigrationForTest(std::chrono::minutes(20))) Fail("the migration did not end");
}

// The application log, after the process state has been reset (QUELLIS_ROOT names its tree).
void StartLogging() {
  if (auto logging = quellis::logger::SetupLogging(); !logging) Fail(logging.error());
}

std::string DriverRoute(const std::string& tree, const std::string& driverDN, const char* what) {
  return "/TrellAPI/v1/" + tree + "/driver" + quellis::utils::TarnToRestRdn(driverDN) + "/" + what;
}

void Measure(const Target& t, quellis::testsupport::HandlerHarness& harness, int rounds, int gets,
             bool warmup) {
  const std::string body = R"({"objectDNList":[")" + t.base + "\"]}";
  const std::string counted = "{\"migratedObjectsCount\":" + std::to_string(t.total) + "}\n";
  auto start = [&] {
    auto a = harness.Call("POST", t.startPath, body);
    if (a.status != 200) Fail("start answered " + std::to_string(a.status) + ": " + a.body);
    if (a.body != counted) Fail("start counted " + a.body + ", not " + std::to_string(t.total));
  };
  auto route = [&] {
    const auto t0 = Clock::now();
    start();
    WaitForEnd();
    const double ms = MsSince(t0);
    if (te::ReadMigrationProgress().processedCount != t.total) Fail("the task did not walk every object");
    return ms;
  };

  auto search = [&](const std::string& base, int scope, const std::string& filter,
                    std::vector<std::string> attributes) {
    auto [result, err] = t.conn->Search(lc::NewSearchRequest(
        base, scope, 0, quellis::ldapclient::SearchBound::Collected(), 0, false, filter, attributes, {}));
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
        if (!parsed || parsed->driverDN != t.driverDN) continue;
        found = true;
        remove.push_back(v);
        add.push_back(
            te::FormAssociationValue(t.driverDN, *te::MigratedState(parsed->state), parsed->objectID));
      }
    }
    if (!found) add.push_back(te::FormAssociationValue(t.driverDN, "4", ""));
    auto modify = lc::NewModifyRequest(dn, {});
    if (!remove.empty()) modify.Delete("Velkor-Associations", remove);
    modify.Add("Velkor-Associations", add);
    if (auto done = t.conn->Modify(modify); !done) Fail(done.error().Text());
  };
  auto raw = [&] {
    const auto t0 = Clock::now();
    (void)search(t.base, 2, "(objectClass=*)", {"objectClass"});
    (void)search(t.base, 0, "(objectClass=*)", {"objectClass"});  // the base is no sync class
    auto children = search(t.base, 1, "(objectClass=*)", {"objectClass"});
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
  std::vector<double> rawMs, routeMs;
  for (int r = 0; r < rounds; ++r) {
    t.beforeSide();
    rawMs.push_back(raw());
    t.beforeSide();
    routeMs.push_back(route());
  }
  std::printf("%-34s %12s %12s\n", "", "p50 ms", "objects/s");
  std::printf("%-34s %12.1f %12.0f\n", "raw (same requests on Conn)", Percentile(rawMs, 0.5),
              t.total / Percentile(rawMs, 0.5) * 1000.0);
  std::printf("%-34s %12.1f %12.0f\n", "route (start until the task ends)", Percentile(routeMs, 0.5),
              t.total / Percentile(routeMs, 0.5) * 1000.0);
  std::printf("ratio objects/s route/raw p50 %.3f (goal >= 0.85)\n",
              Percentile(rawMs, 0.5) / Percentile(routeMs, 0.5));
  std::fflush(stdout);

  // Abort latency: the abort request after a quarter of the walk, until the task has ended.
  std::vector<double> abortMs;
  for (int r = 0; r < rounds; ++r) {
    t.beforeSide();
    start();
    while (te::ReadMigrationProgress().processedCount < t.total / 4) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t0 = Clock::now();
    auto a = harness.Call("POST", t.statusPath, R"({"abortMigration":true})");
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

  // Session GETs one after another with the same pause between them, idle, while a migration runs,
  // and idle again: a sample counts as busy only when the task still ran after it. Beside each GET,
  // the directory round trip it makes (the base search of the session's entry and the
  // effective-privileges request) sent directly on the same `Conn`, and on a second connection: what
  // the shared connection and what the directory alone add under the migration, without the handler.
  auto getOnce = [&] {
    const auto t0 = Clock::now();
    auto a = harness.Call("GET", kSessionGet);
    if (a.status != 200) Fail("session GET answered " + std::to_string(a.status));
    return MsSince(t0);
  };
  auto rawGetOnce = [&](lc::Conn& conn) {
    const auto t0 = Clock::now();
    auto [found, err] =
        conn.Search(lc::NewSearchRequest(t.userDN, 0, 0, quellis::ldapclient::SearchBound::BaseRead(), 0,
                                         false, "(objectclass=*)", {"entryDN"}, {}));
    if (err) Fail(err->Text());
    // slapd has no such operation and refuses it; the refusal is the same round trip.
    (void)lc::GetEffectivePrivileges(
        conn, lc::NewGetEffetctivePrivilegesRequest(t.userDN, "t=" + t.tree,
                                                    {std::string(lc::EntryRightsName)}, std::nullopt));
    return MsSince(t0);
  };
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  struct Samples {
    std::vector<double> get, raw, other;
  } idle, busy;
  auto idlePhase = [&] {
    for (int i = 0; i < gets; ++i) {
      idle.get.push_back(getOnce());
      pause();
      idle.raw.push_back(rawGetOnce(*t.conn));
      pause();
      idle.other.push_back(rawGetOnce(*t.other));
      pause();
    }
  };
  auto running = [] { return te::ReadMigrationProgress().migrationStatus == 1; };
  idlePhase();
  t.beforeSide();
  start();
  for (int i = 0; i < gets && running(); ++i) {
    const double get = getOnce();
    if (running()) busy.get.push_back(get);
    pause();
    const double raw = rawGetOnce(*t.conn);
    if (running()) busy.raw.push_back(raw);
    pause();
    const double other = rawGetOnce(*t.other);
    if (running()) busy.other.push_back(other);
    pause();
  }
  // The rest of the walk is not needed for the comparison.
  (void)harness.Call("POST", t.statusPath, R"({"abortMigration":true})");
  WaitForEnd();
  idlePhase();
  if (busy.get.empty() || busy.raw.empty() || busy.other.empty())
    Fail("the migration ended before the first GET");
  std::printf("%-34s %12s %12s %8s\n", "", "idle p50 ms", "busy p50 ms", "ratio");
  auto row = [](const char* label, const std::vector<double>& i, const std::vector<double>& b) {
    std::printf("%-34s %12.3f %12.3f %8.3f\n", label, Percentile(i, 0.5), Percentile(b, 0.5),
                Percentile(b, 0.5) / Percentile(i, 0.5));
  };
  row("session GET (route)", idle.get, busy.get);
  row("its round trip (raw, same Conn)", idle.raw, busy.raw);
  row("its round trip (raw, other conn)", idle.other, busy.other);
  std::printf("%zu idle and %zu busy GETs\n", idle.get.size(), busy.get.size());
  std::printf("ratio session GET busy/idle p50 %.3f (goal <= 1.2)\n",
              Percentile(busy.get, 0.5) / Percentile(idle.get, 0.5));
  std::printf("peak RSS %ld kB\n", StatusKb("VmHWM:"));
  std::fflush(stdout);
}

// The fake directory server with N objects below ou=m,o=system, built in the fake's memory.
void AgainstFake(int objects, int rounds, int gets, bool warmup) {
  constexpr const char* kUser = "cn=admin,o=org";
  constexpr const char* kDriver = "cn=Drv,cn=Set,o=system";
  constexpr const char* kOtherDriver = "cn=Drv2,cn=Set,o=system";
  constexpr const char* kBase = "ou=m,o=system";

  auto started = StartFake();
  auto& fake = *started;
  StartLogging();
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
  lc::ConnPtr other = DialFake(fake);
  LoadSchema(conn);
  quellis::schemacache::InitializeObjectClassesSchema(kFakeTree, conn);
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(FakeSession(fake, conn, kUser));

  Target t;
  t.conn = conn;
  t.other = other;
  t.tree = kFakeTree;
  t.userDN = kUser;
  t.driverDN = kDriver;
  t.base = kBase;
  t.startPath = DriverRoute(kFakeTree, kDriver, "migrateFromSkarn");
  t.statusPath = DriverRoute(kFakeTree, kDriver, "migrateStatus");
  t.total = objects + 1;
  // The fake keeps a log of every request: emptied before each side so that it never grows.
  t.beforeSide = [&fake] { (void)fake.ClearRequests(); };
  std::printf(
      "migration from the directory, %d objects below %s on the fake directory server, %d rounds "
      "(shared machine)\n",
      objects, kBase, rounds);
  Measure(t, harness, rounds, gets, warmup);
  conn->Close();
  other->Close();
}

// A running slapd, described by its slapd.json, holding cn=Drv,<sandbox> and N objects below
// ou=m,<sandbox> (bench/trell/run_migrate loads them).
void AgainstSlapd(const std::string& infoFile, int objects, int rounds, int gets, bool warmup) {
  quellis::testsupport::ResetProcessState();
  StartLogging();
  nlohmann::json info;
  try {
    std::ifstream in(infoFile);
    info = nlohmann::json::parse(in);
  } catch (const std::exception& e) {
    Fail(infoFile + ": " + e.what());
  }
  const auto text = [&](const char* key) { return info.at(key).get<std::string>(); };
  const auto& user = info.at("users").at(0);
  const std::string sandbox = text("sandbox_dn");
  std::string tree = text("tree_name");
  std::transform(tree.begin(), tree.end(), tree.begin(), [](unsigned char c) { return std::tolower(c); });

  // A connection bound as the user, as a login makes the session's.
  auto dial = [&] {
    return DialAndBind(text("address"), text("ca_file").c_str(), user.at("dn").get<std::string>(),
                       user.at("password").get<std::string>());
  };
  lc::ConnPtr conn = dial();
  lc::ConnPtr other = dial();
  // The filter names the class by its LDAP name, which the class list read from slapd's schema holds.
  quellis::schemacache::InitializeObjectClassesSchema(tree, conn);

  quellis::auth::Session s;
  s.DN = user.at("dn").get<std::string>();
  s.Conn = conn;
  s.SimpleLogIn = true;
  s.LDAPServer = text("address");
  s.TreeName = tree;
  s.TrellInstalled = true;
  quellis::testsupport::HandlerHarness harness;
  harness.SignIn(s);

  Target t;
  t.conn = conn;
  t.other = other;
  t.tree = tree;
  t.userDN = s.DN;
  t.driverDN = "cn=Drv," + sandbox;
  t.base = "ou=m," + sandbox;
  t.startPath = DriverRoute(tree, t.driverDN, "migrateFromSkarn");
  t.statusPath = DriverRoute(tree, t.driverDN, "migrateStatus");
  t.total = objects + 1;
  std::printf("migration from the directory, %d objects below %s on slapd, %d rounds (shared machine)\n",
              objects, t.base.c_str(), rounds);
  Measure(t, harness, rounds, gets, warmup);
  conn->Close();
  other->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int objects = 10000, rounds = 3, gets = 200;
  bool warmup = true;
  std::string slapd;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--objects") == 0) objects = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--gets") == 0) gets = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--warmup") == 0) warmup = std::atoi(argv[i + 1]) != 0;
    if (std::strcmp(argv[i], "--slapd") == 0) slapd = argv[i + 1];
  }
  if (objects < 1 || rounds < 1 || gets < 1) Fail("counts must be positive");

  // The application log as the service writes it: to its file, at its default level, in a private tree.
  char root[] = "/tmp/migrate_bench.XXXXXX";
  if (mkdtemp(root) == nullptr) Fail("no temp folder");
  setenv("QUELLIS_ROOT", root, 1);
  if (slapd.empty()) {
    AgainstFake(objects, rounds, gets, warmup);
  } else {
    AgainstSlapd(slapd, objects, rounds, gets, warmup);
  }
  quellis::testsupport::ResetProcessState();
  std::filesystem::remove_all(root);
  return 0;
}
