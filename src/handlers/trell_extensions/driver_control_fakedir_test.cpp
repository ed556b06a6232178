// The driver lifecycle resources against the fake directory server's engine model: driver cn=Drv in
// the set cn=Set,o=system, server cn=srv,o=system.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/clock.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kTree;
using testing::kUser;

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kDriver2 = "cn=Drv2,cn=Set,o=system";
const std::string kServer = "cn=srv,o=system";
// The typed dotted form in which the engine requests name a server: outer dots, dots between the
// parts and the tree last.
const std::string kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
// The entry id requests name the driver in this form, while the state, cache and statistics
// requests use the LDAP form of kDriver.
const std::string kTypedDriver = ".cn=Drv.cn=Set.o=system.T=fakedir-tree.";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";
const std::string kSetPath = kBase + "driverset/o=system/cn=Set/";
const std::string kOid = "2.16.840.1.113719.1.14.100.";

// Replaces the wait between state polls and fixes the time zone, so that poll counts and converted
// times are the same on each run.
class DriverControlTest : public testing::TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    // The resynchronisation times are read as local time; with UTC the expected seconds do not
    // depend on the machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC", 1);
    tzset();
    sleeps_ = 0;
    // Counts the waits instead of sleeping; the case with 60 polls would otherwise take a minute.
    SetStateSleeperForTest([this](std::chrono::seconds) { ++sleeps_; });
  }
  void TearDown() override {
    // The counting sleeper holds `this`, so it must be taken out before the fixture goes away.
    SetStateSleeperForTest(nullptr);
    TrellFakeTest::TearDown();
  }
  // Successive state queries report `states` in turn. The last one goes on being reported, which
  // is how {1} keeps a driver at starting for 60 polls.
  static void State(const std::string& driver, std::vector<int> states) {
    ASSERT_TRUE(
        Engine({{"action", "state"}, {"driver", driver}, {"server", kTypedServer}, {"states", states}}));
  }
  static void StartOption(const std::string& driver, int option) {
    ASSERT_TRUE(Engine(
        {{"action", "start_option"}, {"driver", driver}, {"server", kTypedServer}, {"option", option}}));
  }
  // The fields of the engine requests of one OID suffix (".167" is "167").
  std::vector<nlohmann::json> Sent(const std::string& suffix) {
    std::vector<nlohmann::json> out;
    // A request without engine fields counts as an empty object, so the size of the result is
    // still the number of requests.
    for (auto& r : Received(kOid + suffix)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  std::atomic<int> sleeps_{0};
};

// The unknown key "other" does no harm in this read, whereas an unknown key in a state change is
// answered 400.
TEST_F(DriverControlTest, StateReadNamesTheDriverInLdapFormAndTheServerTyped) {
  State(kDriver, {2});
  auto a = harness_.Call("POST", kDriverPath + "driverState", R"({"serverDN":"cn=srv,o=system","other":1})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"state":2,"message":"Running","driverDN":"cn=Drv,cn=Set,o=system"})"
                    "\n");
  auto sent = Sent("167");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["texts"], nlohmann::json({kDriver, kTypedServer}));
}

// Covers three outcomes: changes answered from the stored values without any request, changes that
// reach their state, and changes whose polling ends without it.
TEST_F(DriverControlTest, StateChanges) {
  struct Case {
    std::string name;
    int action;
    std::vector<std::string> state, option;  // server-specific values; none: absent
    // In "start reaching running" the polls give 1, 1, 2, so the third one ends the wait. A start
    // ends as failed on 0, and a stop goes on only while it sees 3: a first poll of 2 ends it at
    // once.
    std::vector<int> polled;                 // what successive state queries report
    // -3 stands for a disabled driver and -1 for a failed start. A stop that runs out of polls
    // gives the state last seen instead, here 3 after 45 polls.
    int result;
    std::string message;
    std::string change;  // the change OID suffix sent, "" for none
    size_t polls;
  } cases[] = {
      {"start of a disabled driver", 2, {"0"}, {"0"}, {2}, -3, "The driver is disabled", "", 0},
      {"start without a start option", 2, {"0"}, {}, {2}, -3, "The driver is disabled", "", 0},
      {"start of a running driver", 2, {"2"}, {"1"}, {2}, 2, "Running", "", 0},
      {"stop of a stopped driver", 0, {"0"}, {"1"}, {0}, 0, "Stopped", "", 0},
      {"restart of a stopped driver", 9, {"0"}, {"1"}, {0}, 0, "Stopped", "", 0},
      {"start reaching running", 2, {"0"}, {"1"}, {1, 1, 2}, 2, "Running", "168", 3},
      {"start staying at starting",
       2,
       {"0"},
       {"1"},
       {1},
       -1,
       "The request to start the driver failed",
       "168",
       60},
      {"start falling to stopped",
       2,
       {"0"},
       {"1"},
       {0},
       -1,
       "The request to start the driver failed",
       "168",
       1},
      {"start without a state value", 2, {}, {"1"}, {2}, 2, "Running", "168", 1},
      {"stop staying at shutdown pending", 0, {"2"}, {"1"}, {3}, 3, "Shutdown Pending", "169", 45},
      {"stop whose first poll shows running", 0, {"2"}, {"1"}, {2}, 2, "Running", "169", 1},
      {"stop without a state value", 0, {}, {"1"}, {0}, 0, "Stopped", "169", 1},
      {"restart of a running driver", 9, {"2"}, {"1"}, {1, 2}, 2, "Running", "170", 2},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    sleeps_ = 0;
    // An empty list leaves the attribute unset, which differs from a stored "0": a start without a
    // state value is sent, and one without a start option counts as disabled.
    if (!c.state.empty()) Values(kDriver, "Velkor-State", c.state);
    if (!c.option.empty()) Values(kDriver, "Velkor-DriverStartOption", c.option);
    State(kDriver, c.polled);
    auto a =
        harness_.Call("PUT", kDriverPath + "driverState",
                      R"({"driverAction":)" + std::to_string(c.action) + R"(,"serverDN":"cn=srv,o=system"})");
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, R"({"state":)" + std::to_string(c.result) + R"(,"message":")" + c.message +
                          R"(","driverDN":"cn=Drv,cn=Set,o=system"})" + "\n")
        << c.name;
    // Looks at all three change requests, so a case also fails when the wrong one is sent or one
    // is sent twice.
    for (std::string change : {"168", "169", "170"}) {
      EXPECT_EQ(Sent(change).size(), change == c.change ? 1u : 0u) << c.name << " " << change;
    }
    EXPECT_EQ(Sent("167").size(), c.polls) << c.name;
    // One wait comes before each poll, the first included, so waits and polls are equal in number.
    EXPECT_EQ(sleeps_.load(), static_cast<int>(c.polls)) << c.name;
  }
}

// A refused start does not stop the polling: the driver is still asked for its state, and the
// answer follows what the polls find.
TEST_F(DriverControlTest, FailedChangeAndQueriesAreLoggedAndPollingGoesOn) {
  Values(kDriver, "Velkor-State", {"0"});
  Values(kDriver, "Velkor-DriverStartOption", {"1"});
  State(kDriver, {2});
  ASSERT_TRUE(
      Engine({{"action", "fail"}, {"object", kDriver}, {"oid", kOid + "168"}, {"message", "no start"}}));
  // Only the first two state queries fail, so the third is the first to report 2.
  ASSERT_TRUE(Engine(
      {{"action", "fail"}, {"object", kDriver}, {"oid", kOid + "167"}, {"message", "busy"}, {"times", 2}}));
  auto a =
      harness_.Call("PUT", kDriverPath + "driverState", R"({"driverAction":2,"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find(R"("state":2)"), std::string::npos) << a.body;
  // Two failed polls and the one that succeeds; a failed poll uses up its turn but does not end
  // the loop.
  EXPECT_EQ(Sent("167").size(), 3u);
  EXPECT_NE(Log().find("no start"), std::string::npos);
  EXPECT_NE(Log().find("busy"), std::string::npos);
}

// An unsupported action is found only after the driver's values were read, while a body with an
// unknown or a missing key is refused before that.
TEST_F(DriverControlTest, StateChangeBodies) {
  Values(kDriver, "Velkor-State", {"2"});
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
    bool readValues;
  } cases[] = {
      {"unsupported action", R"({"driverAction":5,"serverDN":"cn=srv,o=system"})", 400,
       R"({"code":0,"message":"Unsupported Operation"})"
       "\n",
       true},
      {"unknown key", R"({"driverAction":2,"serverDN":"cn=srv,o=system","x":1})", 400, "", false},
      {"no action", R"({"serverDN":"cn=srv,o=system"})", 400, "", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PUT", kDriverPath + "driverState", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
    // Both sides are negated: the list of reads must be empty exactly when the case expects no
    // read.
    EXPECT_EQ(Received(testing::kServerSpecificOID).empty(), !c.readValues) << c.name;
    EXPECT_TRUE(Sent("168").empty() && Sent("167").empty()) << c.name;
  }
}

// The drivers of a set are changed one after another, each polled to its end before the next is
// started.
TEST_F(DriverControlTest, DriverSetChangesDriverAfterDriver) {
  for (const auto& d : {kDriver, kDriver2}) {
    Values(d, "Velkor-State", {"0"});
    Values(d, "Velkor-DriverStartOption", {"1"});
  }
  // Two polls for the first driver and one for the second make the sequence of requests below
  // unambiguous.
  State(kDriver, {1, 2});
  State(kDriver2, {2});
  auto a =
      harness_.Call("PUT", kSetPath + "driverSetState", R"({"driverAction":2,"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"response":[{"state":2,"message":"Running","driverDN":"cn=Drv,cn=Set,o=system"},)"
                    R"({"state":2,"message":"Running","driverDN":"cn=Drv2,cn=Set,o=system"}]})"
                    "\n");
  // The second driver's start comes after the first driver's last poll.
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& r : *all) {
    const std::string oid = r.json.value("oid", "");
    // Only start and state requests are kept, each joined with the driver it names, which is the
    // first text.
    if (oid == kOid + "168" || oid == kOid + "167") {
      order.push_back(oid.substr(kOid.size()) + ":" + r.json["engine"]["texts"][0].get<std::string>());
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"168:" + kDriver, "167:" + kDriver, "167:" + kDriver,
                                             "168:" + kDriver2, "167:" + kDriver2}));

  // Nothing lies below this entry, and the list is then written as null, not as an empty array.
  auto empty = harness_.Call("PUT", kBase + "driverset/o=system/cn=srv/driverSetState",
                             R"({"driverAction":2,"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"response\":null}\n");
}

// Each case sets the current start option and state in the engine model, and the answer depends on
// both. The two sent numbers are the new option and the resync suppression.
TEST_F(DriverControlTest, StartOptionRules) {
  struct Case {
    std::string name, body;
    // Suppression is accepted only when the current option is 0. Changing the option to 0 is
    // refused while the state is 2, but going from 2 to 1 is allowed in that state.
    int current, state;
    int status;
    std::string answer;
    std::vector<int64_t> sent;  // the .127 numbers, none when nothing is set
  } cases[] = {
      {"option 3",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":3})",
       0,
       0,
       400,
       R"({"code":80,"message":"unsupported Operation"})",
       {}},
      {"option -1",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":-1})",
       0,
       0,
       400,
       R"({"code":80,"message":"unsupported Operation"})",
       {}},
      {"suppress on an enabled driver",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":2,"suppressResync":1})",
       1,
       0,
       400,
       R"({"code":80,"message":"resync unsupported as driver is not disabled"})",
       {}},
      {"enable with suppress",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":2,"suppressResync":1})",
       0,
       0,
       200,
       R"({"code":0,"message":"Driver start option set successfully"})",
       {2, 1}},
      {"suppress 7 sent as 0",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":2,"suppressResync":7})",
       0,
       0,
       200,
       R"({"code":0,"message":"Driver start option set successfully"})",
       {2, 0}},
      {"disable a running driver",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":0})",
       2,
       2,
       400,
       R"({"code":80,"message":"driver cannot be disabled when it is running"})",
       {}},
      {"disable a stopped driver",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":0})",
       2,
       0,
       200,
       R"({"code":0,"message":"Driver start option set successfully"})",
       {0, 0}},
      {"running from 2 to 1",
       R"({"serverDN":"cn=srv,o=system","driverStartOption":1})",
       2,
       2,
       200,
       R"({"code":0,"message":"Driver start option set successfully"})",
       {1, 0}},
      {"no server",
       R"({"driverStartOption":1})",
       0,
       0,
       404,
       R"({"code":32,"message":"server not found"})",
       {}},
      {"not a server",
       R"({"serverDN":"cn=Set,o=system","driverStartOption":1})",
       0,
       0,
       404,
       R"({"code":32,"message":"server not found"})",
       {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    StartOption(kDriver, c.current);
    State(kDriver, {c.state});
    auto a = harness_.Call("PUT", kDriverPath + "driverStartOption", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer + "\n") << c.name;
    auto set = Sent("127");
    // The table uses an empty list for "nothing set", so refused cases must show no 127 at all and
    // accepted ones exactly one.
    ASSERT_EQ(set.size(), c.sent.empty() ? 0u : 1u) << c.name;
    if (!c.sent.empty()) {
      EXPECT_EQ(set[0]["numbers"], nlohmann::json(c.sent)) << c.name;
    }
    // An option out of range is refused before the current one is read from the engine.
    if (c.name == "option 3" || c.name == "option -1") {
      EXPECT_TRUE(Sent("126").empty()) << c.name;
    }
    // With no server named the 404 comes without a directory search. The case "not a server" gets
    // the same answer for a DN that does name an entry.
    if (c.name == "no server") {
      EXPECT_TRUE(Received("search").empty()) << c.name;
    }
  }
  // Reads back through the POST route what was just set in the engine model.
  StartOption(kDriver, 2);
  auto read = harness_.Call("POST", kDriverPath + "driverStartOption", R"({"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(read.body, "{\"driverStartOption\":2}\n");
}

TEST_F(DriverControlTest, Resynchronisation) {
  // This is 22:13:20 UTC, so the case "a minute ahead" at 10:14 PM lies only 40 seconds in the
  // future and is still refused.
  testsupport::FakeClock clock(seam::TimePoint(std::chrono::seconds(1700000000)));  // 11/14/2023 10:13 PM UTC
  const std::string wrong = "Unable to synchronize the driver. The date/time entered is in the wrong format.";
  struct Case {
    // The afternoon case is 3:07 PM on 28 February 2023, or 1677596820, and "15:07 PM" gives the
    // same. For 12:30 AM the hour counts as 0, which gives 1672533000.
    std::string name, option, modTime;
    int status;
    std::string message;
    // A given time goes out as {seconds, 1}; an empty one asks for everything and goes out as {0,
    // 0}.
    std::vector<int64_t> sent;  // the .164 numbers, none when nothing is sent
  } cases[] = {
      {"day first", "1", "13/01/2023 10:00 AM", 400, wrong, {}},
      {"two-digit year", "1", "1/1/23 10:00 AM", 400, wrong, {}},
      {"one-digit minutes", "1", "1/1/2023 10:0 AM", 400, wrong, {}},
      {"a day its month lacks", "1", "2/30/2023 10:00 AM", 400, wrong, {}},
      {"a minute ahead",
       "1",
       "11/14/2023 10:14 PM",
       400,
       "Unable to synchronize the driver. The date/time entered is in the future.",
       {}},
      {"afternoon", "1", "2/28/2023 3:07 PM", 200, "Driver Synchronised Successfully", {1677596820, 1}},
      {"afternoon in 24 hours",
       "1",
       "2/28/2023 15:07 PM",
       200,
       "Driver Synchronised Successfully",
       {1677596820, 1}},
      {"half past midnight",
       "1",
       "1/1/2023 12:30 AM",
       200,
       "Driver Synchronised Successfully",
       {1672533000, 1}},
      {"everything", "1", "", 200, "Driver Synchronised Successfully", {0, 0}},
      {"disabled", "0", "", 400, "Unable to synchronize the driver. The driver is disabled.", {}},
      {"no start option", "", "", 400, "Unable to synchronize the driver. The driver is disabled.", {}},
      {"start option no number", "x", "", 400, "", {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    // An empty option leaves the attribute unset, and the answer is the same as for a stored "0".
    // The option "x" is refused as well, but with an empty message.
    if (!c.option.empty()) Values(kDriver, "Velkor-DriverStartOption", {c.option});
    auto a = harness_.Call("POST", kDriverPath + "driverResync",
                           R"({"serverDN":"cn=srv,o=system","modTime":")" + c.modTime + "\"}");
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, R"({"code":0,"message":")" + c.message + "\"}\n") << c.name;
    auto sent = Sent("164");
    ASSERT_EQ(sent.size(), c.sent.empty() ? 0u : 1u) << c.name;
    if (!c.sent.empty()) {
      EXPECT_EQ(sent[0]["numbers"], nlohmann::json(c.sent)) << c.name;
      EXPECT_EQ(sent[0]["texts"], nlohmann::json({kDriver, kTypedServer})) << c.name;
    }
  }
  // Whichever way the model handles the resync request, the caller is told that it succeeded.
  for (std::string mode : {"fail", "never", "late"}) {
    ASSERT_TRUE(Engine({{"action", "resync"}, {"mode", mode}}));
    Values(kDriver, "Velkor-DriverStartOption", {"1"});
    // The body has no modTime key at all, where the cases above send it as an empty text.
    auto a = harness_.Call("POST", kDriverPath + "driverResync", R"({"serverDN":"cn=srv,o=system"})");
    EXPECT_EQ(a.status, 200) << mode;
    EXPECT_EQ(a.body, "{\"code\":0,\"message\":\"Driver Synchronised Successfully\"}\n") << mode;
  }
}

// Without a server in the body the version is asked for with request 11 and no texts; with one,
// request 125 carries the name.
TEST_F(DriverControlTest, Version) {
  ASSERT_TRUE(Engine({{"action", "version"}, {"number", 0x48000000}}));
  auto a = harness_.Call("POST", "/Quellis/v1/fakedir-tree/version", "{}");
  EXPECT_EQ(a.status, 200);
  // Only the start is compared: the number 0x48000000 gives a version beginning with 4.8.
  EXPECT_EQ(a.body.rfind("{\"Version\":\"4.8", 0), 0u) << a.body;
  auto own = Received(kOid + "11");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].json["engine"]["texts"], nlohmann::json::array());

  auto named = harness_.Call("POST", "/Quellis/v1/fakedir-tree/version", R"({"serverDN":"x"})");
  EXPECT_EQ(named.status, 200);
  auto sent = Sent("125");
  ASSERT_EQ(sent.size(), 1u);
  // The name arrives just as the body gave it, with no conversion to the typed form.
  EXPECT_EQ(sent[0]["texts"], nlohmann::json({"x"}));

  EXPECT_EQ(harness_.Call("GET", "/Quellis/v1/fakedir-tree/version").status, 400);
  harness_.UseSession("");
  auto anonymous = harness_.Call("GET", "/Quellis/v1/fakedir-tree/version");
  EXPECT_EQ(anonymous.status, 400);
  EXPECT_EQ(anonymous.body, "");
}

// The engine's code 2 is answered as 404 with its message, and that message must not appear in the
// log.
TEST_F(DriverControlTest, VersionUnknownToTheServerIs404WithoutARecord) {
  ASSERT_TRUE(Engine({{"action", "version"}, {"code", 2}}));
  const size_t before = Log().find("\"level\":\"error\"");
  auto a = harness_.Call("POST", "/Quellis/v1/fakedir-tree/version", "");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "{\"code\":2,\"message\":\"unknown request\"}\n");
  // Confirms that the log held no error record before the call.
  EXPECT_EQ(before, std::string::npos);
  EXPECT_EQ(Log().find("unknown request"), std::string::npos);
}

// The first driver refuses its statistics and the second has some, so one dashboard shows both a
// failed and a complete entry.
TEST_F(DriverControlTest, StatisticsAndDashboard) {
  // These are the 31 bytes announced as the size below. The clean-up removes the line feeds and
  // then the declaration, which leaves "<s>a</s>".
  ASSERT_TRUE(Engine({{"action", "text"}, {"handle", 7}, {"text", "\n<?xml version=\"1.0\"?>\n<s>a</s>"}}));
  ASSERT_TRUE(Engine({{"action", "stats"}, {"driver", kDriver2}, {"handle", 7}, {"size", 31}}));
  // Entry ids are registered under the typed dotted names because that is how the entry id request
  // names a driver.
  ASSERT_TRUE(
      Engine({{"action", "entry_id"}, {"driver", ".cn=Drv2.cn=Set.o=system.T=fakedir-tree."}, {"id", 41}}));
  ASSERT_TRUE(Engine({{"action", "entry_id"}, {"driver", kTypedDriver}, {"id", 40}}));
  // Set for the first driver only; requests for the second are still answered.
  ASSERT_TRUE(
      Engine({{"action", "fail"}, {"object", kDriver}, {"oid", kOid + "119"}, {"message", "refused"}}));

  auto refused = harness_.Call("POST", kDriverPath + "driverStats", R"({"serverDN":"cn=srv,o=system"})");
  // A refused statistics request leaves the text empty, but the entry id is still fetched and the
  // answer stays 200.
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.body, R"({"driverDN":"cn=Drv,cn=Set,o=system","entryId":40,"statistics":""})"
                          "\n");
  auto sent = Sent("119");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["texts"], nlohmann::json({kDriver, kTypedServer}));
  // The server is required and no other key is accepted; both faults give 400 with an empty body.
  for (std::string body : {R"({})", R"({"serverDN":"cn=srv,o=system","x":1})"}) {
    auto a = harness_.Call("POST", kDriverPath + "driverStats", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "") << body;
  }

  // Forgets the requests of the single-driver calls, so that the order below holds the dashboard's
  // alone.
  ASSERT_TRUE(fake_->ClearRequests());
  auto dash = harness_.Call("POST", kSetPath + "dashboard", R"({"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(dash.status, 200);
  EXPECT_EQ(
      dash.body,
      R"([{"driverDN":"cn=Drv,cn=Set,o=system","entryId":40,"statistics":""},)"
      R"({"driverDN":"cn=Drv2,cn=Set,o=system","entryId":41,"statistics":"\u003cs\u003ea\u003c/s\u003e"}])"
      "\n");
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& r : *all) {
    const std::string oid = r.json.value("oid", "");
    if (oid.rfind(kOid, 0) == 0) order.push_back(oid.substr(kOid.size()));
  }
  // The first driver's 119 is refused, so no text is fetched and its entry id request follows. The
  // second driver's 119 gives a handle, whose text is read with 124 before the entry id.
  EXPECT_EQ(order, (std::vector<std::string>{"119", "152", "119", "124", "152"}));

  // A missing server is reported with status 200 and code 80 in the body, while a body that is not
  // JSON gives 400 with code 0.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"{}", 200, "{\"code\":80,\"message\":\"Server DN Required\"}\n"},
      {"[", 400, "{\"code\":0,\"message\":\"\"}\n"},
  };
  for (const auto& c : cases) {
    auto a = harness_.Call("POST", kSetPath + "dashboard", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  // The entry has no drivers below it, and the whole answer is then null.
  auto none = harness_.Call("POST", kBase + "driverset/o=system/cn=srv/dashboard",
                            R"({"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
}

// The cache text is fetched in chunks of up to 64512 bytes, then filtered and sent in Base64.
TEST_F(DriverControlTest, CacheReadInChunks) {
  // One byte short of a chunk, so that "<" and this piece together fill exactly one.
  const std::string piece(64511, 'a');
  struct Case {
    std::string name;
    std::string text;  // then `fill` bytes "a"
    // `size` is what the cache request announces, and the amounts follow from it: 64513 bytes are
    // asked for as 64512 and 1. Handle 0 means there is nothing to fetch, so no chunk is asked
    // for.
    int64_t fill, handle, size;
    // With 2, the second chunk fails: it was asked for, so it counts in the amounts, and the text
    // of the first chunk is still shown.
    int failChunk;
    std::vector<int64_t> amounts;
    // In "bytes dropped" the CR and the two bytes C3 A9 go because they are not printable ASCII,
    // and the "x" goes because it stands before the first "<". Text without any "<" shows nothing.
    std::string shown;
  } cases[] = {
      {"one full chunk", "<", 64511, 5, 64512, 0, {64512}, "<" + piece},
      {"a chunk and one byte", "<", 64512, 5, 64513, 0, {64512, 1}, "<" + piece + "a"},
      {"handle 0", "<x/>", 0, 0, 4, 0, {}, ""},
      {"failed second chunk", "<", 64512, 5, 64513, 2, {64512, 1}, "<" + piece},
      {"bytes dropped", "x\r<a>\xC3\xA9\t\n</a>", 0, 5, 13, 0, {13}, "<a>\t\n</a>"},
      {"no tag", "plain", 0, 5, 5, 0, {5}, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    // The text is handed over as hex digits, high half first, so "<" (0x3C) becomes "3c" and each
    // byte arrives as it stands.
    std::string hex;
    for (unsigned char ch : c.text) {
      static const char* digits = "0123456789abcdef";
      hex += digits[ch >> 4];
      hex += digits[ch & 15];
    }
    ASSERT_TRUE(Engine({{"action", "text"},
                        {"handle", c.handle},
                        {"hex", hex},
                        {"fill", "a"},
                        {"count", c.fill},
                        {"fail_chunk", c.failChunk}}));
    ASSERT_TRUE(Engine({{"action", "cache"}, {"driver", kDriver}, {"handle", c.handle}, {"size", c.size}}));
    auto a = harness_.Call("POST", kDriverPath + "driverCache",
                           R"({"serverDN":"cn=srv,o=system","typeOfCache":-1})");
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, R"({"driverDN":"cn=Drv,cn=Set,o=system","entryId":0,"cacheEntries":")" +
                          utils::Base64Encode(c.shown) + "\"}\n")
        << c.name;
    std::vector<int64_t> amounts;
    // The second number of a chunk request is the amount asked for.
    for (const auto& s : Sent("124")) amounts.push_back(s["numbers"][1]);
    EXPECT_EQ(amounts, c.amounts) << c.name;
  }
  auto read = Sent("150");
  ASSERT_FALSE(read.empty());
  // The reading starts at 0 and asks for up to 2147483647, the largest 32-bit signed value. The
  // last number is the type, where -1 from the body is sent as 0.
  EXPECT_EQ(read.back()["numbers"], nlohmann::json({0, 0, 2147483647, 0}));
}

// Type 1 of the body is sent as 2. Other refusals come before the cache request, which -1 in the
// type column marks.
TEST_F(DriverControlTest, CacheBodies) {
  struct Case {
    std::string name, body;
    int status;
    int64_t type;  // the type sent with .150
  } cases[] = {
      {"type 1", R"({"serverDN":"cn=srv,o=system","typeOfCache":1})", 200, 2},
      {"type 2", R"({"serverDN":"cn=srv,o=system","typeOfCache":2})", 400, -1},
      {"key server", R"({"server":"cn=srv,o=system"})", 400, -1},
      {"not a server", R"({"serverdn":"cn=Set,o=system"})", 400, -1},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kDriverPath + "driverCache", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    auto read = Sent("150");
    ASSERT_EQ(read.size(), c.type < 0 ? 0u : 1u) << c.name;
    if (c.type >= 0) {
      EXPECT_EQ(read[0]["numbers"][3], c.type) << c.name;
    }
  }
  // The path names the driver set through the driver route; being no driver, it is answered 400
  // with an empty body.
  auto notDriver = harness_.Call("POST", kBase + "driver/o=system/cn=Set/driverCache",
                                 R"({"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(notDriver.status, 400);
  EXPECT_EQ(notDriver.body, "");
  // From here the engine refuses the cache read itself, which still gives 200, with no entries.
  ASSERT_TRUE(Engine({{"action", "fail"}, {"object", kDriver}, {"oid", kOid + "150"}}));
  auto refused = harness_.Call("POST", kDriverPath + "driverCache", R"({"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find(R"("cacheEntries":"")"), std::string::npos) << refused.body;
}

// One route does both jobs: with event ids in the body it deletes those events, and without them
// it clears the cache.
TEST_F(DriverControlTest, CacheEventDeleteAndClear) {
  // The failure is tied to the event name "b", so "a" goes through in the same call and both lists
  // of the answer are filled.
  ASSERT_TRUE(
      Engine({{"action", "fail"}, {"name", "b"}, {"oid", kOid + "151"}, {"message", "no such event"}}));
  for (int type : {0, 1}) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call(
        "PUT", kDriverPath + "driverCache",
        R"({"eventIds":["a","b"],"serverDN":"cn=srv,o=system","typeOfCache":)" + std::to_string(type) + "}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"success":false,"succeeded":["a"],"failed":[{"key":"b","error":)"
                      R"({"code":80,"message":"no such event"}}]})"
                      "\n");
    auto sent = Sent("151");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["texts"], nlohmann::json({kDriver, "a", kTypedServer}));
    // The last number depends on the type: 0 is sent as 1 and 1 as 3.
    EXPECT_EQ(sent[0]["numbers"], nlohmann::json({0, 1, type == 1 ? 3 : 1}));
  }
  // Clearing works by disabling the driver and then restoring its start option with the resync
  // suppressed. Option 2 comes back as 2, but option 3 comes back as 1; with 0 or 5 nothing is
  // sent.
  struct Case {
    int option;
    std::string answer;
    std::vector<nlohmann::json> sets;
  } cases[] = {
      {3, "{\"success\":true}\n", {{0, 0}, {1, 1}}},
      {2, "{\"success\":true}\n", {{0, 0}, {2, 1}}},
      {0,
       "{\"code\":80,\"message\":\"The driver's startup setting will not allow the cache to be cleared.\"}\n",
       {}},
      {5,
       "{\"code\":80,\"message\":\"The driver's startup setting will not allow the cache to be cleared.\"}\n",
       {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    StartOption(kDriver, c.option);
    auto a = harness_.Call("PUT", kDriverPath + "driverCache", R"({"serverDN":"cn=srv,o=system"})");
    // The refused options also give 200; only the code 80 in the body tells them apart.
    EXPECT_EQ(a.status, 200) << c.option;
    EXPECT_EQ(a.body, c.answer) << c.option;
    std::vector<nlohmann::json> sets;
    for (const auto& s : Sent("127")) sets.push_back(s["numbers"]);
    EXPECT_EQ(sets, c.sets) << c.option;
  }
}

// If the second step of a clear fails, the driver is left disabled, so the error is answered and
// the log names what has to be restored.
TEST_F(DriverControlTest, ARestoreThatFailsAfterDisablingIsAnsweredAndNamed) {
  StartOption(kDriver, 3);
  // With "after" at 1, the first 127, which disables the driver, succeeds and the second, which
  // restores it, fails.
  ASSERT_TRUE(Engine({{"action", "fail"},
                      {"object", kDriver},
                      {"oid", kOid + "127"},
                      {"after", 1},
                      {"code", 51},
                      {"message", "busy"}}));
  auto a = harness_.Call("PUT", kDriverPath + "driverCache", R"({"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"code\":51,\"message\":\"busy\"}\n");
  EXPECT_EQ(Sent("127").size(), 2u);
  const std::string log = Log();
  EXPECT_NE(log.find("could not be restored"), std::string::npos) << log;
  // The value is 1 and not the 3 set above, because that is what a clear restores for option 3.
  EXPECT_NE(log.find("startOptionToRestore=1"), std::string::npos) << log;
  EXPECT_NE(log.find("serverDN=\"cn=srv,o=system\""), std::string::npos) << log;
}

// With no body the server is empty, and its typed name shrinks to the tree between the dots,
// "..T=fakedir-tree.".
TEST_F(DriverControlTest, EntryInfoWithoutABody) {
  ASSERT_TRUE(Engine({{"action", "entry_id"}, {"driver", kTypedDriver}, {"id", 1234}}));
  auto a = harness_.Call("POST", kDriverPath + "entryInfo");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"entryId\":1234}\n");
  auto sent = Sent("152");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["texts"], nlohmann::json({kTypedDriver, "..T=fakedir-tree."}));
}

// A state change needs Supervisor on the driver, and for a set on each of its drivers before the
// first one is touched.
TEST_F(DriverControlTest, SessionsWithoutSupervisorChangeNothing) {
  for (const auto& d : {kDriver, kDriver2}) {
    Values(d, "Velkor-State", {"0"});
    Values(d, "Velkor-DriverStartOption", {"1"});
  }
  // The set's second driver is the refused one: a worker that checked each driver just before changing
  // it would have started the first.
  ASSERT_TRUE(
      Engine({{"action", "rights"},
              {"trustee", kUser},
              {"dn", kDriver},
              {"rights", {{"[Entry Rights]", 16}, {"Velkor-State", 2}, {"Velkor-DriverStartOption", 2}}}}));
  // Entry rights of 0 take away Supervisor while Read on both attributes stays, so the refusal can
  // only come from the missing Supervisor.
  ASSERT_TRUE(
      Engine({{"action", "rights"},
              {"trustee", kUser},
              {"dn", kDriver2},
              {"rights", {{"[Entry Rights]", 0}, {"Velkor-State", 2}, {"Velkor-DriverStartOption", 2}}}}));
  harness_.SignIn(MakeSession(false));
  auto one = harness_.Call("PUT", kBase + "driver/o=system/cn=Set/cn=Drv2/driverState",
                           R"({"driverAction":2,"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(one.status, 403);
  EXPECT_NE(one.body.find("\"code\":50"), std::string::npos) << one.body;
  auto set =
      harness_.Call("PUT", kSetPath + "driverSetState", R"({"driverAction":2,"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(set.status, 403);
  // Covers both calls: not even the set's first driver, for which the user does have Supervisor,
  // was started or polled.
  EXPECT_TRUE(Sent("168").empty());
  EXPECT_TRUE(Sent("167").empty());
}

// A value the user may not read looks the same as one that is absent. The handlers must answer 403
// here and not act on the default that an absent value stands for.
TEST_F(DriverControlTest, ValuesLeftOutForLackOfReadAreRefusedNotTakenAsAbsent) {
  const std::string refused =
      "{\"code\":50,\"message\":\"insufficient access rights for the engine operation\"}\n";
  const std::string drv2 = kBase + "driver/o=system/cn=Set/cn=Drv2/";
  struct Case {
    std::string name, method, path, body;
    // 16 on the entry is Supervisor and 2 on an attribute is Read; leaving an attribute out of the
    // map gives no Read on it.
    nlohmann::json rights;  // the user's on cn=Drv2; on cn=Drv Supervisor and Read on both values
    int status;
    std::string answer;  // "" for the refusal
  } cases[] = {
      // Answered 400 "The driver is disabled" were the option taken as absent.
      {"resync without Read on the start option",
       "POST",
       drv2 + "driverResync",
       R"({"serverDN":"cn=srv,o=system"})",
       {{"[Entry Rights]", 16}, {"Velkor-State", 2}},
       403,
       ""},
      // Answered 200 state -3 were the option taken as absent.
      {"start without Read on the start option",
       "PUT",
       drv2 + "driverState",
       R"({"driverAction":2,"serverDN":"cn=srv,o=system"})",
       {{"[Entry Rights]", 16}, {"Velkor-State", 2}},
       403,
       ""},
      // A stop sent on an assumed running state were the state taken as absent.
      {"stop without Read on the state",
       "PUT",
       drv2 + "driverState",
       R"({"driverAction":0,"serverDN":"cn=srv,o=system"})",
       {{"[Entry Rights]", 16}, {"Velkor-DriverStartOption", 2}},
       403,
       ""},
      {"restart without Read on the state",
       "PUT",
       drv2 + "driverState",
       R"({"driverAction":9,"serverDN":"cn=srv,o=system"})",
       {{"[Entry Rights]", 16}, {"Velkor-DriverStartOption", 2}},
       403,
       ""},
      {"a set's stop with its second driver's state unreadable",
       "PUT",
       kSetPath + "driverSetState",
       R"({"driverAction":0,"serverDN":"cn=srv,o=system"})",
       {{"[Entry Rights]", 16}, {"Velkor-DriverStartOption", 2}},
       403,
       ""},
      // A stop goes by the state alone.
      {"stop with Read on the state only",
       "PUT",
       drv2 + "driverState",
       R"({"driverAction":0,"serverDN":"cn=srv,o=system"})",
       {{"[Entry Rights]", 16}, {"Velkor-State", 2}},
       200,
       R"({"state":0,"message":"Stopped","driverDN":"cn=Drv2,cn=Set,o=system"})"
       "\n"},
  };
  harness_.SignIn(MakeSession(false));
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    for (const auto& d : {kDriver, kDriver2}) {
      // A stored state of 2 makes a stop or restart worth sending, so a missing request comes from
      // the refusal and not from a driver already stopped.
      Values(d, "Velkor-State", {"2"});
      Values(d, "Velkor-DriverStartOption", {"1"});
      // The first poll after the allowed stop finds 0, which gives the "Stopped" of the last case.
      State(d, {0});
    }
    ASSERT_TRUE(
        Engine({{"action", "rights"},
                {"trustee", kUser},
                {"dn", kDriver},
                {"rights", {{"[Entry Rights]", 16}, {"Velkor-State", 2}, {"Velkor-DriverStartOption", 2}}}}));
    // The first driver keeps full rights, so in the set case the refusal comes from the second
    // one.
    ASSERT_TRUE(Engine({{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver2}, {"rights", c.rights}}));
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer.empty() ? refused : c.answer) << c.name;
    // Nothing is changed before a refusal; the allowed stop is sent.
    EXPECT_EQ(Sent("169").size(), c.status == 200 ? 1u : 0u) << c.name;
    for (std::string oid : {"164", "168", "170"}) EXPECT_TRUE(Sent(oid).empty()) << c.name << " " << oid;
  }
}

// The second driver gets no rights here, and the whole dashboard is refused before the first
// driver's statistics or entry id are asked for.
TEST_F(DriverControlTest, ADashboardWithADriverWithoutSupervisorAsksNoStatistics) {
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", {{"[Entry Rights]", 16}}}}));
  harness_.SignIn(MakeSession(false));
  auto a = harness_.Call("POST", kSetPath + "dashboard", R"({"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"code\":50,\"message\":\"insufficient access rights for the engine operation\"}\n");
  EXPECT_TRUE(Sent("119").empty());
  EXPECT_TRUE(Sent("152").empty());
}

// Reading the start option depends on Read on that attribute alone: Supervisor on the entry does
// not replace it and is not needed beside it.
TEST_F(DriverControlTest, StartOptionReadNeedsReadOnTheAttribute) {
  const std::string refused =
      "{\"code\":50,\"message\":\"insufficient access rights for the engine operation\"}\n";
  struct Case {
    std::string name;
    // With the session's own bind the rights are not checked by the handler, so the read succeeds
    // although the table grants none.
    bool simple;  // the session's own bind
    // The 5 in the second case is compare (1) and write (4) together, without the 2 for read.
    nlohmann::json rights;
    int status;
    std::string answer;
  } cases[] = {
      {"supervisor without rights on the option",
       false,
       {{"[Entry Rights]", 16}, {"Velkor-State", 2}},
       403,
       refused},
      {"compare and write without read",
       false,
       {{"[Entry Rights]", 16}, {"Velkor-DriverStartOption", 5}},
       403,
       refused},
      {"read without supervisor",
       false,
       {{"[Entry Rights]", 0}, {"Velkor-DriverStartOption", 2}},
       200,
       "{\"driverStartOption\":1}\n"},
      {"own bind without rights", true, {{"[Entry Rights]", 0}}, 200, "{\"driverStartOption\":1}\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    StartOption(kDriver, 1);
    State(kDriver, {0});
    ASSERT_TRUE(Engine({{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", c.rights}}));
    harness_.SignIn(MakeSession(c.simple));
    ASSERT_TRUE(fake_->ClearRequests());
    auto read = harness_.Call("POST", kDriverPath + "driverStartOption", R"({"serverDN":"cn=srv,o=system"})");
    EXPECT_EQ(read.status, c.status) << c.name;
    EXPECT_EQ(read.body, c.answer) << c.name;
    EXPECT_EQ(Sent("126").size(), c.status == 200 ? 1u : 0u) << c.name;
    if (c.status != 200) {
      // Setting reads the current option first: refused before anything reaches the engine.
      ASSERT_TRUE(fake_->ClearRequests());
      auto set = harness_.Call("PUT", kDriverPath + "driverStartOption",
                               R"({"serverDN":"cn=srv,o=system","driverStartOption":2})");
      EXPECT_EQ(set.status, 403) << c.name;
      EXPECT_EQ(set.body, refused) << c.name;
      // Neither the current option nor the state was asked for, and nothing was set.
      for (std::string oid : {"126", "127", "167"}) EXPECT_TRUE(Sent(oid).empty()) << c.name << " " << oid;
    }
  }
}

// The bodies are one that is cut off, one with a number where a text belongs and one with a list
// in place of the DN. Each must leave one error record naming the tree and the directory server.
TEST_F(DriverControlTest, ResyncBodyThatDoesNotDecodeIsRecordedAndSendsNothing) {
  Values(kDriver, "Velkor-DriverStartOption", {"1"});
  for (std::string body : {"[", R"({"serverDN":"cn=srv,o=system","modTime":5})", R"({"serverDN":["x"]})"}) {
    ASSERT_TRUE(fake_->ClearRequests());
    // Remembers where the log ends, so that a record from an earlier body cannot satisfy the
    // checks.
    const size_t logged = Log().size();
    auto a = harness_.Call("POST", kDriverPath + "driverResync", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "") << body;
    const std::string log = Log().substr(logged);
    const size_t at = log.find("msg=\"Decode error:");
    ASSERT_NE(at, std::string::npos) << body << "\n" << log;
    // Goes back from the message to the start of its line, or to the start of the text when no
    // line feed comes before it. The level, tree and server must then stand in that same record.
    const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::string record = log.substr(begin, log.find('\n', at) - begin);
    EXPECT_NE(record.find("level=error"), std::string::npos) << record;
    EXPECT_NE(record.find("treeName=fakedir-tree"), std::string::npos) << record;
    EXPECT_NE(record.find("ldapServer=\"" + fake_->Address() + "\""), std::string::npos) << record;
    // The body is refused before the driver's start option is read, so neither that read nor the
    // resync request goes out.
    EXPECT_TRUE(Received(testing::kServerSpecificOID).empty()) << body;
    EXPECT_TRUE(Sent("164").empty()) << body;
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
