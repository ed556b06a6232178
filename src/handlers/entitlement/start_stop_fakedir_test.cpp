// Stop and restart of the entitlements driver under editor locks, against the fake directory server's
// engine model: driver cn=RBE in the set cn=Set,o=system, server cn=srv,o=system, container cn=EP.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "handlers/entitlement/entitlement_testing.hpp"
#include "handlers/entitlement/locks.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "support/clock.hpp"

namespace quellis::entitlement {
namespace {

// Sequence() cuts this prefix off a request's OID, so the tests name an engine request by what
// follows it, as in "169".
const std::string kOid = "2.16.840.1.113719.1.14.100.";
using testing::kContainer;
using testing::kSet;
using testing::kTypedServer;
const std::string kRBE = testing::kDriver;
const std::string kU1 = "uid=u1,ou=people,o=org";
const std::string kU2 = "uid=u2,ou=people,o=org";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/rbe/";
const std::string kBody = R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system"})";
// Lock() puts this time into a lock unless told otherwise, and locks are compared as whole
// strings. It therefore has to be the second at which the fake clock stands before a test advances
// it.
constexpr int64_t kT0 = 1'700'000'000;

// Fixture whose tests call the stop, restart and priority routes as one of two signed-in editors
// and then check three things: the answer, the locks stored on the container, and the order of
// requests the fake server received. The engine model is told beforehand which states to report.
// The fake clock fixes the times in the locks, and the replaced sleeper lets state polling run
// without waiting.
class StartStopTest : public testing::EntitlementTest {
 protected:
  void SetUp() override {
    EntitlementTest::SetUp();
    // A failed ASSERT in the base set-up returns from that function alone, so without this check
    // the steps below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    // After the base set-up, which puts the real clock back.
    clock_ = std::make_unique<testsupport::FakeClock>();
    SetUpEntries();
    StartOption(1);
    a_ = SignInAs(kU1);
    b_ = SignInAs(kU2);
    sleeps_ = 0;
    // Replaces the wait between two state reads. A poll loop then takes no real time, its waits
    // can be counted, and a test can change the directory in the middle of one through
    // duringSleep_.
    trell_extensions::SetStateSleeperForTest([this](std::chrono::seconds) {
      ++sleeps_;
      if (duringSleep_) duringSleep_();
    });
    // Comes last so that the traffic of the set-up and the sign-ins stays out of Sequence() and
    // Count().
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // The sleeper captures this, so it is taken out before the fixture goes away. The fake clock
  // outlives the base tear-down and is released last.
  void TearDown() override {
    trell_extensions::SetStateSleeperForTest(nullptr);
    duringSleep_ = nullptr;
    EntitlementTest::TearDown();
    clock_.reset();
  }

  // The entitlement tree with an empty container and a container at the top of the tree.
  void SetUpEntries() {
    ResetEntitlementTree();
    PutLocks({});
    ASSERT_TRUE(fake_->PutEntry("cn=TopEP",
                                {{"objectClass", {"top", "Velkor-SharedProfileSet"}}, {"cn", {"TopEP"}}}));
  }
  // Returns the handle that Stop() and Restart() pass to UseSession, so several users can be
  // signed in at once and each call picks one of them.
  std::string SignInAs(const std::string& dn, bool simple = true) {
    auto s = MakeSession(simple);
    s.DN = dn;
    s.ID.clear();
    return harness_.SignIn(s);
  }
  // ASSERT_TRUE needs a void function and on failure leaves just this helper. The calling test
  // carries on, so a failure here may be followed by others that it caused.
  void StartOption(int option) {
    ASSERT_TRUE(
        Engine({{"action", "start_option"}, {"driver", kRBE}, {"server", kTypedServer}, {"option", option}}));
  }
  // The engine model reports these states one per read and then keeps repeating the last one, so
  // {2} means a driver that stays at 2.
  void States(std::vector<int> states) {
    ASSERT_TRUE(
        Engine({{"action", "state"}, {"driver", kRBE}, {"server", kTypedServer}, {"states", states}}));
  }
  // Once the request with the OID suffix `change` has arrived, state reads follow this list
  // instead. With "169" and {3, 0}, the first read after the stop gives 3 and the next ones 0.
  void StatesAfter(const std::string& change, std::vector<int> states) {
    ASSERT_TRUE(Engine({{"action", "state_after"},
                        {"driver", kRBE},
                        {"server", kTypedServer},
                        {"oid", change},
                        {"states", states}}));
  }
  testsupport::Answer Stop(const std::string& session, const std::string& body = kBody) {
    harness_.UseSession(session);
    return harness_.Call("POST", kBase + "stopRBEDriver", body);
  }
  testsupport::Answer Restart(const std::string& session, bool force = false) {
    harness_.UseSession(session);
    return harness_.Call("POST", kBase + "restartRBEDriver",
                         R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","forceRestart":)" +
                             std::string(force ? "true" : "false") + "}");
  }
  // Reads the stored lock values straight from the fake server's tree, in stored order, so the
  // result does not depend on the handlers under test. If the tree can't be read the test is
  // marked failed and the list is empty; ASSERT can't be used in a function that returns a value.
  std::vector<std::string> Locks() {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree);
    std::vector<std::string> out;
    if (!tree) return out;
    for (auto& [dn, attrs] : tree->items()) {
      // Accepts the container's DN both as the tests write it and in lower case, since the match
      // on the tree's keys is exact.
      if (dn != kContainer && dn != "cn=ep,cn=set,o=system") continue;
      for (auto& [name, values] : attrs.items()) {
        if (name == "Velkor-SPUIEditorLock") {
          for (auto& v : values) out.push_back(v.get<std::string>());
        }
      }
    }
    return out;
  }
  // Puts the whole container entry anew, which also drops locks left by an earlier step. An empty
  // list leaves the attribute out rather than storing it without values.
  void PutLocks(const std::vector<std::string>& locks) {
    testpeers::Attributes attrs = {{"objectClass", {"top", "Velkor-SharedProfileSet"}}, {"cn", {"EP"}}};
    if (!locks.empty()) attrs.push_back({"Velkor-SPUIEditorLock", locks});
    ASSERT_TRUE(fake_->PutEntry(kContainer, attrs));
  }
  // The engine requests (OID suffix) and lock writes ("modify") in the order received.
  std::vector<std::string> Sequence() {
    std::vector<std::string> out;
    auto all = fake_->Requests();
    EXPECT_TRUE(all);
    if (!all) return out;
    for (const auto& r : *all) {
      // Requests without an OID yield an empty string here, fail the prefix test and are then
      // judged by their operation.
      const std::string oid = r.json.value("oid", "");
      if (oid.starts_with(kOid)) {
        std::string item = oid.substr(kOid.size());
        // The start option request also shows its numbers, because the same request precedes both
        // a stop and a start: "127([1,0])" sets option 1 and "127([2,0])" sets option 2.
        if (item == "127") {
          auto numbers = r.json["engine"].value("numbers", nlohmann::json::array());
          item += "(" + numbers.dump() + ")";
        }
        out.push_back(item);
      } else if (r.op == "modify") {
        // A modify is listed whatever entry or attribute it changes, so it stands for a lock write
        // only in tests whose call changes nothing else.
        out.push_back("modify");
      }
    }
    return out;
  }
  // Counts by prefix, so "127" also finds "127([1,0])". The count covers the requests since the
  // last ClearRequests().
  size_t Count(const std::string& suffix) {
    size_t n = 0;
    for (const auto& s : Sequence()) n += s.starts_with(suffix);
    return n;
  }
  void ClearLog() {
    std::lock_guard lock(logMu_);
    log_.clear();
  }
  static std::string Lock(const std::string& dn, const std::string& host = "127.0.0.1", int64_t t = kT0) {
    return dn + "#0#" + host + "#" + std::to_string(t);
  }

  // Held by pointer because it has to be created after the base set-up and destroyed after the
  // base tear-down, which a plain member could not do.
  std::unique_ptr<testsupport::FakeClock> clock_;
  std::string a_, b_;
  std::atomic<int> sleeps_{0};
  // Runs inside each replaced wait when set, which places a change exactly between two state
  // reads.
  std::function<void()> duringSleep_;
};

const std::string kStopped = R"({"code":0,"message":"Driver stopped"})"
                             "\n";

TEST_F(StartStopTest, TwoEditorsStopAndTheLastOneRestarts) {
  States({2});
  // After the stop, the first "167" reads 3 and the second reads 0. The stop waits past 3 here,
  // hence the two reads after "169" in the expected sequence.
  StatesAfter("169", {3, 0});
  auto a = Stop(a_);
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, kStopped);
  // Validation reads the start option first; then the stop proper.
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"126", "167", "126", "modify", "127([1,0])", "167", "169",
                                                  "167", "167", "126"}));
  EXPECT_EQ(Locks(), std::vector<std::string>{Lock(kU1)});

  ASSERT_TRUE(fake_->ClearRequests());
  // Moves the clock so that the second editor's lock carries kT0 + 5 and can be told from the
  // first by its time as well as its owner. The driver already stands at 0, so this stop adds a
  // lock and sends no start option.
  clock_->Advance(std::chrono::seconds(5));
  auto b = Stop(b_);
  EXPECT_EQ(b.status, 201);
  EXPECT_EQ(Count("127"), 0u);
  EXPECT_EQ(Locks(), (std::vector<std::string>{Lock(kU1), Lock(kU2, "127.0.0.1", kT0 + 5)}));

  ASSERT_TRUE(fake_->ClearRequests());
  auto ra = Restart(a_);
  EXPECT_EQ(ra.status, 200);
  // The answer lists the lock that still holds the driver. Its owner "uid=u2,ou=people,o=org"
  // appears with the components reversed and joined by "%2F", and volumePath carries the lock's
  // host.
  EXPECT_EQ(ra.body,
            R"({"entitlementsEditLocks":[{"nameSpaceType":0,"volumeDN":"/o=org%2Fou=people%2Fuid=u2",)"
            R"("volumePath":"127.0.0.1"}],"driverState":0})"
            "\n");
  EXPECT_EQ(Locks(), std::vector<std::string>{Lock(kU2, "127.0.0.1", kT0 + 5)});
  // With another editor's lock in force the restart ends after removing its own lock: it neither
  // reads the state nor changes anything on the engine.
  for (const char* change : {"167", "127", "168", "169", "170"}) EXPECT_EQ(Count(change), 0u) << change;

  ASSERT_TRUE(fake_->ClearRequests());
  // Three reads are needed to see the driver running: 1, 1, then 2. They are the three "167" that
  // end the sequence below.
  StatesAfter("168", {1, 1, 2});
  auto rb = Restart(b_);
  EXPECT_EQ(rb.status, 200);
  EXPECT_EQ(rb.body, R"({"entitlementsEditLocks":null,"driverState":2})"
                     "\n");
  EXPECT_EQ(Sequence(), (std::vector<std::string>{"126", "modify", "167", "126", "126", "127([2,0])", "167",
                                                  "168", "167", "167", "167"}));
  EXPECT_TRUE(Locks().empty());
}

TEST_F(StartStopTest, StopAndRestartCases) {
  struct Case {
    std::string name;
    std::vector<std::string> locks;  // stored before
    int option;
    std::vector<int> states;
    std::string change;  // a change after which `after` is reported
    std::vector<int> after;
    // The letter picks the session: a is kU1 and b is kU2. "force a" is a restart with
    // forceRestart set.
    std::string call;  // "stop a", "restart a", "restart b", "force a"
    int status;
    std::string answer;
    std::vector<std::string> locksAfter;
    std::vector<std::string> absent;  // engine requests never sent
  };
  const std::string u1 = Lock(kU1), u2 = Lock(kU2);
  // An hour and one second old at the clock's time, which this test leaves at kT0.
  const std::string old = Lock(kU1, "127.0.0.1", kT0 - 3601);
  // Same owner as u1 but another host, for showing that a lock belongs to owner and host together.
  const std::string elsewhere = Lock(kU1, "10.0.0.9");
  // Two results are easy to misread. With start option 0 a restart answers driverState 2 although
  // the engine reports 0, because the start is skipped without sending anything. A stop that fails
  // with 400 still leaves the caller's lock, since the lock is written before the driver is
  // touched.
  Case cases[] = {
      {"disabled driver: stop leaves it alone",
       {},
       0,
       {2},
       "",
       {},
       "stop a",
       201,
       kStopped,
       {u1},
       {"127", "169"}},
      {"disabled driver: restart answers it running untouched",
       {u1},
       0,
       {0},
       "",
       {},
       "restart a",
       200,
       R"({"entitlementsEditLocks":null,"driverState":2})"
       "\n",
       {},
       {"127", "168", "169"}},
      {"forced restart removes every lock",
       {u1, u2},
       1,
       {0},
       "168",
       {2},
       "force a",
       200,
       R"({"entitlementsEditLocks":null,"driverState":2})"
       "\n",
       {},
       {}},
      {"the owner from another address removes nothing",
       {elsewhere},
       1,
       {0},
       "",
       {},
       "restart a",
       200,
       R"({"entitlementsEditLocks":[{"nameSpaceType":0,"volumeDN":"/o=org%2Fou=people%2Fuid=u1",)"
       R"("volumePath":"10.0.0.9"}],"driverState":0})"
       "\n",
       {elsewhere},
       {"167", "168"}},
      {"an abandoned lock is dropped by another editor's restart",
       {old, u2},
       1,
       {0},
       "168",
       {2},
       "restart b",
       200,
       R"({"entitlementsEditLocks":null,"driverState":2})"
       "\n",
       {},
       {}},
      {"a lock without a time never ages",
       {kU1 + "#0#127.0.0.1"},
       1,
       {0},
       "",
       {},
       "restart b",
       200,
       R"({"entitlementsEditLocks":[{"nameSpaceType":0,"volumeDN":"/o=org%2Fou=people%2Fuid=u1",)"
       R"("volumePath":"127.0.0.1"}],"driverState":0})"
       "\n",
       {kU1 + "#0#127.0.0.1"},
       {"168"}},
      {"a stop the driver ignores",
       {},
       1,
       {2},
       "169",
       {2},
       "stop a",
       400,
       R"({"code":80,"message":"failed to stop rbe driver"})"
       "\n",
       {u1},
       {}},
      {"a starting driver is stopped too", {}, 1, {1}, "169", {0}, "stop a", 201, kStopped, {u1}, {}},
  };
  for (const auto& c : cases) {
    // Clears the engine model first, so that a state change armed by the previous case can't fire
    // in this one. The start option and states are therefore set again, and the request log is
    // emptied last so that Count() sees the call alone.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    StartOption(c.option);
    States(c.states);
    if (!c.change.empty()) StatesAfter(c.change, c.after);
    PutLocks(c.locks);
    ASSERT_TRUE(fake_->ClearRequests());
    // A call text that matches none of the three spelled out here runs as the forced restart.
    auto got = c.call == "stop a"      ? Stop(a_)
               : c.call == "restart a" ? Restart(a_)
               : c.call == "restart b" ? Restart(b_)
                                       : Restart(a_, true);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.answer) << c.name;
    EXPECT_EQ(Locks(), c.locksAfter) << c.name;
    for (const auto& s : c.absent) EXPECT_EQ(Count(s), 0u) << c.name << " " << s;
  }
}

TEST_F(StartStopTest, AnOwnerWhoseDNHoldsAHashFindsItsLock) {
  const std::string dn = "cn=a#1,ou=people,o=org";  // "#" inside an RDN value needs no escape
  const std::string h = SignInAs(dn);
  States({0});
  StatesAfter("168", {2});
  EXPECT_EQ(Stop(h).status, 201);
  // Without the advance both stops would write the same text, and the check below could not tell a
  // replaced lock from one left alone.
  clock_->Advance(std::chrono::seconds(5));
  EXPECT_EQ(Stop(h).status, 201);
  // The second stop took the place of the first: one lock, the later one.
  EXPECT_EQ(Locks(), std::vector<std::string>{Lock(dn, "127.0.0.1", kT0 + 5)});
  auto got = Restart(h);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"entitlementsEditLocks":null,"driverState":2})"
                      "\n");
  EXPECT_TRUE(Locks().empty());
}

TEST_F(StartStopTest, StartThatNeverCompletesFailsAfterSixtyPolls) {
  States({0});
  // State 1 is repeated on each read, so the driver stays in its start and the poll loop runs to
  // its limit.
  StatesAfter("168", {1});
  auto got = Restart(a_);
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, R"({"code":80,"message":"failed to start rbe driver"})"
                      "\n");
  EXPECT_EQ(sleeps_.load(), 60);
  EXPECT_EQ(Count("167"), 62u);  // the restart's read and the start's, then one per poll
}

TEST_F(StartStopTest, LockTakenWhileTheDriverStartsStopsItAgain) {
  States({0});
  // The first read after the start gives 1, which causes a wait, and the lock is put during that
  // wait. The second read gives 2, so the start succeeds and the locks are read again, now with a
  // lock of kU2 among them.
  StatesAfter("168", {1, 2});
  StatesAfter("169", {0});
  // Makes the hook act once, so that a wait during the later stop can't write the lock again.
  bool put = false;
  duringSleep_ = [&] {
    if (put) return;
    put = true;
    PutLocks({Lock(kU2)});
  };
  auto got = Restart(a_);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body,
            R"({"entitlementsEditLocks":[{"nameSpaceType":0,"volumeDN":"/o=org%2Fou=people%2Fuid=u2",)"
            R"("volumePath":"127.0.0.1"}],"driverState":0})"
            "\n");
  auto seq = Sequence();
  auto started = std::find(seq.begin(), seq.end(), "168");
  ASSERT_NE(started, seq.end());
  // Compares just the part from the start request onwards: two reads until the driver runs, then
  // start option 1, the stop and one read that finds 0.
  std::vector<std::string> rest(started, seq.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"168", "167", "167", "127([1,0])", "169", "167"}));
}

TEST_F(StartStopTest, RefusedRequests) {
  struct Case {
    std::string name, body;
    // Left empty when the standard tree will do. The one that is set captures nothing, so fake_
    // and Engine() must be usable without an object.
    std::function<void()> setup;
    int status;
    std::string answer;
  } cases[] = {
      {"not a container",
       R"({"sharedProfileSetDN":"cn=Set,o=system"})",
       {},
       400,
       R"({"code":80,"message":"invalid dn: object is not a shared profile set"})"},
      {"a container without a driver set",
       R"({"sharedProfileSetDN":"cn=TopEP"})",
       {},
       400,
       R"({"code":80,"message":"driver set not found"})"},
      {"two usable servers", kBody,
       [] {
         // The second server gets an entry of its own, a place in the driver set's list beside the
         // first, and a start option for the driver under its typed dotted name. The request names
         // no server, so the choice between the two can't be made.
         ASSERT_TRUE(fake_->PutEntry("cn=srv2,o=system",
                                     {{"objectClass", {"top", "corvelServer"}}, {"cn", {"srv2"}}}));
         ASSERT_TRUE(fake_->PutEntry(kSet, {{"objectClass", {"top", "Velkor-DriverSet"}},
                                            {"cn", {"Set"}},
                                            {"Velkor-ServerList", {"cn=srv,o=system", "cn=srv2,o=system"}}}));
         ASSERT_TRUE(Engine({{"action", "start_option"},
                             {"driver", kRBE},
                             {"server", ".cn=srv2.o=system.T=fakedir-tree."},
                             {"option", 3}}));
       },
       400, R"({"code":80,"message":"unsupported configuration: too many servers"})"},
      {"a driver that is not the entitlements driver",
       R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","entitlementDriverDN":"cn=Drv,cn=Set,o=system"})",
       {},
       400,
       R"({"code":80,"message":"invalid entitlement driver dn"})"},
      {"a server outside the driver set",
       R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","entitlementServer":"cn=srv2,o=system"})",
       {},
       400,
       R"({"code":80,"message":"invalid entitlement server"})"},
      {"a server named in another case",
       R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","entitlementServer":"CN=SRV,o=system"})",
       {},
       201,
       R"({"code":0,"message":"Driver stopped"})"},
      {"an unknown key", R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","x":1})", {}, 400, ""},
  };
  for (const auto& c : cases) {
    if (c.setup) c.setup();
    PutLocks({});
    ASSERT_TRUE(fake_->ClearRequests());
    auto got = Stop(a_, c.body);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.answer.empty() ? "" : c.answer + "\n") << c.name;
    // A refusal has to come before the lock is written. The one accepted case, the server named in
    // other letter case, does leave a lock.
    if (c.status != 201) {
      EXPECT_TRUE(Locks().empty()) << c.name;
    }
    // Rebuilds the tree for the next case. A later one names cn=srv2 as a server outside the
    // driver set, which holds only once the two-server list is gone.
    SetUpEntries();
  }
}

TEST_F(StartStopTest, SessionWithoutSupervisorRightIsRefusedBeforeTheLock) {
  States({2});
  ASSERT_TRUE(
      Engine({{"action", "rights"},
              {"trustee", kU1},
              {"dn", kRBE},
              {"rights", {{"[Entry Rights]", 0}, {"Velkor-State", 2}, {"Velkor-DriverStartOption", 2}}}}));
  // Signs the same user in again without the `simple` flag that the session in a_ was made with.
  const std::string bearer = SignInAs(kU1, false);
  ASSERT_TRUE(fake_->ClearRequests());
  auto got = Stop(bearer);
  EXPECT_EQ(got.status, 403);
  EXPECT_NE(got.body.find(R"("code":50)"), std::string::npos) << got.body;
  EXPECT_TRUE(Locks().empty());
  EXPECT_EQ(Count("127"), 0u);
  // No state read either: the request is turned down before the driver's state is asked for.
  EXPECT_EQ(Count("167"), 0u);
}

TEST_F(StartStopTest, LockChangeThatLosesARaceIsTriedOnce) {
  // The rule answers one modify with result 20, the LDAP code for a value that already exists, and
  // then no longer applies. The second attempt reaches the directory and stores the lock, which
  // makes two modify requests in all.
  ASSERT_TRUE(fake_->Script(testpeers::Rule()
                                .Op("modify")
                                .Dn(kContainer)
                                .Times(1)
                                .Then(testpeers::Reply::Result(20, "", "value exists"))));
  auto got = Stop(a_);
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(Locks(), std::vector<std::string>{Lock(kU1)});
  EXPECT_EQ(Count("modify"), 2u);
}

TEST_F(StartStopTest, WritePriorities) {
  const std::string body =
      R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","entitlementPolicyList":[)"
      R"({"entitlementPolicyDN":"cn=P1,cn=EP,cn=Set,o=system","priority":-1},)"
      R"({"entitlementPolicyDN":"cn=P2,cn=EP,cn=Set,o=system","priority":2,"priorityDuplicateFlag":true}]})";
  // The priority is written as an unsigned 32-bit number, so -1 becomes 4294967295. The last field
  // is 0 for both policies, even though the second one sets priorityDuplicateFlag.
  const std::vector<std::string> written = {"cn=P1,cn=EP,cn=Set,o=system#4294967295#0",
                                            "cn=P2,cn=EP,cn=Set,o=system#2#0"};
  struct Case {
    std::string name;
    std::vector<int> states;
    // States reported once the stop has been sent; empty when the case expects no stop.
    std::vector<int> afterStop;
    std::string body;
    std::vector<std::string> values;
    std::vector<std::string> locks;
    size_t stops;
  } cases[] = {
      {"stopped driver: no lock, no stop", {0}, {}, body, written, {}, 0},
      {"running driver: lock and stop first", {2}, {0}, body, written, {Lock(kU1)}, 1},
      {"a failed stop still saves", {2}, {2}, body, written, {Lock(kU1)}, 1},
      {"an empty list removes the values",
       {0},
       {},
       R"({"sharedProfileSetDN":"cn=EP,cn=Set,o=system","entitlementPolicyList":[]})",
       {},
       {},
       0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    StartOption(1);
    States(c.states);
    if (!c.afterStop.empty()) StatesAfter("169", c.afterStop);
    // Starts from an old priority value, so that the checks show it being replaced and, for an
    // empty list, removed.
    ASSERT_TRUE(fake_->PutEntry(kContainer, {{"objectClass", {"top", "Velkor-SharedProfileSet"}},
                                             {"cn", {"EP"}},
                                             {"Velkor-SPPriority", {"cn=old,cn=EP,cn=Set,o=system#1#0"}}}));
    ASSERT_TRUE(fake_->ClearRequests());
    // The log outlives a case, so a failed stop recorded by one would otherwise be found again in
    // the next.
    ClearLog();
    harness_.UseSession(a_);
    auto got = harness_.Call("POST", kBase + "writePriorities", c.body);
    EXPECT_EQ(got.status, 200) << c.name;
    EXPECT_EQ(got.body, "") << c.name;
    EXPECT_EQ(Locks(), c.locks) << c.name;
    EXPECT_EQ(Count("169"), c.stops) << c.name;
    // A stop that fails does not stop the save; it is only recorded.
    EXPECT_EQ(Log().find("failed to stop rbe driver") != std::string::npos,
              c.name == "a failed stop still saves")
        << c.name;
    // A lock write is a modify too, so the changes are filtered by attribute before they are
    // counted.
    std::vector<nlohmann::json> priorityChanges;
    for (const auto& m : Received("modify")) {
      for (const auto& ch : m.json["changes"]) {
        if (ch["type"] == "Velkor-SPPriority") priorityChanges.push_back(ch);
      }
    }
    // Must be an ASSERT, because the next lines index the first element.
    ASSERT_EQ(priorityChanges.size(), 1u) << c.name;
    // Operation 2 is the LDAP replace. Replacing with no values deletes the attribute, which is
    // how an empty list clears the priorities.
    EXPECT_EQ(priorityChanges[0]["operation"], 2) << c.name;
    EXPECT_EQ(priorityChanges[0]["values"], nlohmann::json(c.values)) << c.name;
  }
}

}  // namespace
}  // namespace quellis::entitlement
