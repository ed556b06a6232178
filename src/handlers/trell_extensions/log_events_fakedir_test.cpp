// Log events and the log level page against the fake directory server: driver cn=Drv in the driver set
// cn=Set,o=system; the engine model records the event lists, the fake's tree holds the attributes.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kSet = "cn=Set,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";
const std::string kSetPath = kBase + "driverset/o=system/cn=Set/";
const std::string kSetOID = "2.16.840.1.113719.1.14.100.63";
const std::string kClearOID = "2.16.840.1.113719.1.14.100.65";
const std::string kVersionOID = "2.16.840.1.113719.1.14.100.11";
// The version sits in the top byte of 32 bits: 0x48 << 24 is 1207959552. The write cases take the
// first constant as 4.8 and the second as another version; 0 in a case means that no version is
// set.
constexpr int64_t kVersion48 = int64_t{0x48} << 24;
constexpr int64_t kVersion47 = int64_t{0x47} << 24;

using Attrs = testpeers::Attributes;

// The fake server keeps a record of the requests it receives, and the helpers below cut out the
// parts that the cases compare. Calls go in through `harness_`; the outcome is read from that
// record, the engine model or the fake's tree, so a test sees what reached the server and not just
// the HTTP answer.
class LogEventsTest : public testing::TrellFakeTest {
 protected:
  // The driver (or the set) with these attributes beside its class and name.
  void Store(bool driver, Attrs extra) {
    Attrs attrs = {{"objectClass", {"top", driver ? "Velkor-Driver" : "Velkor-DriverSet"}},
                   {"cn", {driver ? "Drv" : "Set"}}};
    for (auto& a : extra) attrs.push_back(std::move(a));
    ASSERT_TRUE(fake_->PutEntry(driver ? kDriver : kSet, attrs));
  }
  void Reset() {
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(Engine({{"action", "driver_tree"}}));
    // Emptied last, so that nothing the two engine actions may have left in the record is counted
    // for the next case.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // The event lists of the .63 requests, in order.
  std::vector<nlohmann::json> SetRequests() {
    // No request gives an empty vector, while one request with an empty list gives a vector
    // holding one empty array; the write cases depend on this difference.
    std::vector<nlohmann::json> out;
    for (auto& r : Received(kSetOID)) out.push_back(r.json["engine"]["events"]);
    return out;
  }
  // The changes of the modify requests, in order.
  std::vector<nlohmann::json> Modifies() {
    // One element per modify request, each the full array of its changes, so comparing it also
    // proves that the attributes went out together, in one request and in this order.
    std::vector<nlohmann::json> out;
    for (auto& r : Received("modify")) out.push_back(r.json["changes"]);
    return out;
  }
  // The operation is the LDAP modify code: 0 adds, 1 deletes, 2 replaces. A delete without values
  // removes the whole attribute.
  static nlohmann::json Change(int operation, const std::string& type, std::vector<std::string> values) {
    return {{"operation", operation}, {"type", type}, {"values", values}};
  }
};

TEST_F(LogEventsTest, SetAndClear) {
  // The unknown key "x" is passed over here, and [38,3] must arrive unsorted, unlike a driver's
  // list on the page route. An empty list is a valid request and is sent as one.
  for (const auto& [body, events] : std::vector<std::pair<std::string, nlohmann::json>>{
           {R"({"logEvents":[]})", nlohmann::json::array()}, {R"({"logEvents":[38,3],"x":1})", {38, 3}}}) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PUT", kDriverPath + "logEvents", body);
    EXPECT_EQ(a.status, 204) << body;
    EXPECT_EQ(a.body, "");
    auto sent = Received(kSetOID);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["engine"]["texts"], nlohmann::json({kDriver}));
    EXPECT_EQ(sent[0].json["engine"]["events"], events);
  }
  auto set = harness_.Call("PUT", kSetPath + "logEvents", R"({"logEvents":[5]})");
  EXPECT_EQ(set.status, 204);
  EXPECT_EQ(Received(kSetOID).back().json["engine"]["texts"], nlohmann::json({kSet}));
  auto cleared = harness_.Call("DELETE", kDriverPath + "logEvents");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body, "");
  ASSERT_EQ(Received(kClearOID).size(), 1u);
  EXPECT_EQ(Received(kClearOID)[0].json["engine"]["events"], nlohmann::json::array());
  // The engine model ends with the set's list alone: the DELETE took the driver's [38,3] away and
  // left the set's [5].
  auto stored = Engine({{"action", "events"}});
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["events"], nlohmann::json({{kSet, {5}}}));
  for (const char* body : {"not json", R"({"logEvents":[1.5]})", R"({"logEvents":"1"})"}) {
    auto bad = harness_.Call("PUT", kDriverPath + "logEvents", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, "") << body;
  }
  EXPECT_EQ(harness_.Call("GET", kDriverPath + "logEvents").status, 400);
}

// Whole answers are compared as text, so key order counts as well. A driver without a readable
// level follows the set and shows 7, and a limit of 0 means that logging is turned off. Its events
// keep the directory's order, and "x" reads as 0. A set's level comes from its events, which end
// up sorted: "4" and "3" become [3,4], level 0 has no 3, so level 1 is shown. A level stored on
// the set is not used.
TEST_F(LogEventsTest, PageRead) {
  struct Case {
    std::string name;
    bool driver;
    Attrs attrs;
    std::string want;
  } cases[] = {
      {"a driver without level and limit",
       true,
       {},
       R"({"useDriverSetLogSettingsFlag":true,"turnOffLoggingToDSetFlag":false,"logLimit":50,"logLevel":7,"logEvents":[]})"},
      {"a driver's events in directory order, its level from the attribute",
       true,
       {{"Velkor-DriverTraceLevel", {"1"}},
        {"Velkor-LogLimit", {"0"}},
        {"Velkor-LogEvents", {"38", "3", "x"}}},
       R"({"useDriverSetLogSettingsFlag":false,"turnOffLoggingToDSetFlag":true,"logLimit":0,"logLevel":1,"logEvents":[38,3,0]})"},
      {"a driver whose level is no number",
       true,
       {{"Velkor-DriverTraceLevel", {"high"}}, {"Velkor-LogLimit", {"80"}}},
       R"({"useDriverSetLogSettingsFlag":true,"turnOffLoggingToDSetFlag":false,"logLimit":80,"logLevel":7,"logEvents":[]})"},
      {"a set whose events fit level 0",
       false,
       {{"Velkor-LogEvents", {"38", "4", "5"}}},
       R"({"useDriverSetLogSettingsFlag":false,"turnOffLoggingToDSetFlag":false,"logLimit":50,"logLevel":0,"logEvents":[4,5,38]})"},
      {"a set with one event of level 0",
       false,
       {{"Velkor-LogEvents", {"5"}}},
       R"({"useDriverSetLogSettingsFlag":false,"turnOffLoggingToDSetFlag":false,"logLimit":50,"logLevel":0,"logEvents":[5]})"},
      {"a set of level 1",
       false,
       {{"Velkor-LogEvents", {"4", "3"}}},
       R"({"useDriverSetLogSettingsFlag":false,"turnOffLoggingToDSetFlag":false,"logLimit":50,"logLevel":1,"logEvents":[3,4]})"},
      {"a set fitting no level",
       false,
       {{"Velkor-LogEvents", {"60"}}},
       R"({"useDriverSetLogSettingsFlag":false,"turnOffLoggingToDSetFlag":false,"logLimit":50,"logLevel":7,"logEvents":[60]})"},
      {"a set without events",
       false,
       {{"Velkor-DriverTraceLevel", {"1"}}},
       R"({"useDriverSetLogSettingsFlag":false,"turnOffLoggingToDSetFlag":false,"logLimit":50,"logLevel":7,"logEvents":[]})"},
  };
  for (const auto& c : cases) {
    Reset();
    Store(c.driver, c.attrs);
    auto a = harness_.Call("GET", (c.driver ? kDriverPath : kSetPath) + "logLevelPage");
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, c.want + "\n") << c.name;
    // The page is built from directory attributes; asking the engine would show up as an extended
    // request.
    EXPECT_TRUE(Received("extended").empty()) << c.name;
  }
}

// Limits of 50, 100 and 500 are kept, while 49, 501 and an absent limit become 50; with logging
// turned off the limit is 0 whatever the body says. A driver's list is checked against its level:
// [1,2] does not fit level 0 and gives way to [4,5,38]. A set's list goes out as received. The
// events type is 0 except for level 5 on 4.8, where the last event sent decides: [71,72] gives 1
// and [72,71] gives 2.
TEST_F(LogEventsTest, PageWrite) {
  // These attributes exist beforehand, so the level 0 write has to replace them (2), where a bare
  // entry gets an add (0).
  const Attrs stored = {
      {"Velkor-DriverTraceLevel", {"3"}}, {"Velkor-LogEventsType", {"1"}}, {"Velkor-LogLimit", {"60"}}};
  const std::string invalid = R"({"code":80,"message":"Invalid log level"})";
  struct Case {
    std::string name;
    bool driver;
    Attrs attrs;
    // Zero leaves the engine model's version alone and also expects that no version was asked for.
    int64_t version;
    std::string body;
    int status;
    std::string answer;
    std::vector<nlohmann::json> events;  // of the .63 requests
    std::vector<nlohmann::json> modifies;
  } cases[] = {
      {"level 1: the fitting list sorted, everything added where absent",
       true,
       {},
       0,
       R"({"logLevel":1,"logEvents":[38,3],"logLimit":100})",
       200,
       "",
       {{3, 38}},
       {{Change(0, "Velkor-DriverTraceLevel", {"1"}), Change(0, "Velkor-LogEventsType", {"0"}),
         Change(0, "Velkor-LogLimit", {"100"})}}},
      {"level 0 with a list that does not fit: the level's list, replaced where present",
       true,
       stored,
       0,
       R"({"logLevel":0,"logEvents":[1,2]})",
       200,
       "",
       {{4, 5, 38}},
       {{Change(2, "Velkor-DriverTraceLevel", {"0"}), Change(2, "Velkor-LogEventsType", {"0"}),
         Change(2, "Velkor-LogLimit", {"50"})}}},
      {"a stored level of 7 is added again",
       true,
       {{"Velkor-DriverTraceLevel", {"7"}}},
       0,
       R"({"logLevel":2,"logLimit":500})",
       200,
       "",
       {{-1}},
       {{Change(0, "Velkor-DriverTraceLevel", {"2"}), Change(0, "Velkor-LogEventsType", {"0"}),
         Change(0, "Velkor-LogLimit", {"500"})}}},
      {"level 5 with an event outside it",
       true,
       stored,
       0,
       R"({"logLevel":5,"logEvents":[80]})",
       400,
       invalid,
       {},
       {}},
      {"level 4", true, stored, 0, R"({"logLevel":4,"logEvents":[]})", 400, invalid, {}, {}},
      {"level 5 without events", true, stored, 0, R"({"logLevel":5})", 400, invalid, {}, {}},
      {"a set takes any level and stores none",
       false,
       {},
       0,
       R"({"logLevel":4,"logEvents":[9,1],"logLimit":49})",
       200,
       "",
       {{9, 1}},
       {{Change(0, "Velkor-LogEventsType", {"0"}), Change(0, "Velkor-LogLimit", {"50"})}}},
      {"a limit above the range",
       false,
       {},
       0,
       R"({"logLimit":501})",
       200,
       "",
       {nlohmann::json::array()},
       {{Change(0, "Velkor-LogEventsType", {"0"}), Change(0, "Velkor-LogLimit", {"50"})}}},
      {"logging turned off",
       false,
       {{"Velkor-LogLimit", {"70"}}},
       0,
       R"({"logLimit":300,"turnOffLoggingToDSetFlag":true})",
       200,
       "",
       {nlohmann::json::array()},
       {{Change(0, "Velkor-LogEventsType", {"0"}), Change(2, "Velkor-LogLimit", {"0"})}}},
      {"level 5 on 4.8: the driver's sorted list ends with 72",
       true,
       {},
       kVersion48,
       R"({"logLevel":5,"logEvents":[72,71],"logLimit":50})",
       200,
       "",
       {{71, 72}},
       {{Change(0, "Velkor-DriverTraceLevel", {"5"}), Change(0, "Velkor-LogEventsType", {"1"}),
         Change(0, "Velkor-LogLimit", {"50"})}}},
      {"level 5 on 4.8: a set's list as received ends with 71",
       false,
       {},
       kVersion48,
       R"({"logLevel":5,"logEvents":[72,71]})",
       200,
       "",
       {{72, 71}},
       {{Change(0, "Velkor-LogEventsType", {"2"}), Change(0, "Velkor-LogLimit", {"50"})}}},
      {"level 5 on another version",
       true,
       {},
       kVersion47,
       R"({"logLevel":5,"logEvents":[71,72]})",
       200,
       "",
       {{71, 72}},
       {{Change(0, "Velkor-DriverTraceLevel", {"5"}), Change(0, "Velkor-LogEventsType", {"0"}),
         Change(0, "Velkor-LogLimit", {"50"})}}},
      {"the set's settings: the level deleted and the list cleared, nothing else",
       true,
       stored,
       0,
       R"({"useDriverSetLogSettingsFlag":true,"logLevel":1,"logLimit":400})",
       200,
       "",
       {},
       {{Change(1, "Velkor-DriverTraceLevel", {})}}},
  };
  for (const auto& c : cases) {
    Reset();
    Store(c.driver, c.attrs);
    if (c.version) {
      ASSERT_TRUE(Engine({{"action", "version"}, {"number", c.version}}));
    }
    auto a = harness_.Call("PUT", (c.driver ? kDriverPath : kSetPath) + "logLevelPage", c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer.empty() ? "" : c.answer + "\n") << c.name;
    EXPECT_EQ(SetRequests(), c.events) << c.name;
    EXPECT_EQ(Modifies(), c.modifies) << c.name;
    // The version is asked for once in the level 5 writes that pass the check; a refused level 5
    // and the other levels must not ask.
    EXPECT_EQ(Received(kVersionOID).size(), c.version ? 1u : 0u) << c.name;
    // The engine's list changes before the attributes.
    auto all = fake_->Requests();
    ASSERT_TRUE(all);
    // -1 stands for not seen. The last engine request is set against the first modify, so the
    // comparison holds only if the whole engine part came first.
    int engineAt = -1, modifyAt = -1;
    for (const auto& r : *all) {
      const std::string oid = r.json.value("oid", "");
      if (oid == kSetOID || oid == kClearOID) engineAt = r.index;
      if (r.op == "modify" && modifyAt < 0) modifyAt = r.index;
    }
    // Refused writes have neither request, and a driver going over to the set's settings changes
    // the level first, so both are left out here.
    if (!c.events.empty()) {
      EXPECT_LT(engineAt, modifyAt) << c.name;
    }
  }
}

// This write runs in the reverse order of the others: the level goes first, then the engine's
// list. The stored limit shows that nothing else on the driver is touched.
TEST_F(LogEventsTest, TheSetsSettingsClearTheEngineListAfterTheLevel) {
  Store(true, {{"Velkor-DriverTraceLevel", {"3"}}, {"Velkor-LogLimit", {"60"}}});
  auto a = harness_.Call("PUT", kDriverPath + "logLevelPage", R"({"useDriverSetLogSettingsFlag":true})");
  EXPECT_EQ(a.status, 200);
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  std::vector<std::string> order;
  for (const auto& r : *all) {
    if (r.op == "modify") order.push_back("modify");
    if (r.json.value("oid", "") == kClearOID) order.push_back("clear");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"modify", "clear"}));
  auto tree = fake_->Tree();
  ASSERT_TRUE(tree);
  auto driver = (*tree)[kDriver];
  EXPECT_FALSE(driver.contains("Velkor-DriverTraceLevel")) << driver.dump();
  EXPECT_EQ(driver["Velkor-LogLimit"], nlohmann::json({"60"}));
  // The page refuses an unknown key with 400, where the logEvents route lets one through.
  auto body = harness_.Call("PUT", kDriverPath + "logLevelPage", R"({"logLevel":1,"unknown":true})");
  EXPECT_EQ(body.status, 400);
  EXPECT_EQ(body.body, "");
}

}  // namespace
}  // namespace quellis::trell_extensions
