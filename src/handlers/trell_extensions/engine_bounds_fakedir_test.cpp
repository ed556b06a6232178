// What one request may cost, whatever the engine answers: the searches that feed a loop of engine
// requests ask for a bounded number of drivers, the answer and the replies it decodes share one byte
// budget, state polling has one deadline, and a value that does not decode leaves the session alive.
#include <gtest/gtest.h>

#include <atomic>

#include "config/settings.hpp"
#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/clock.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::Typed;

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kDriver2 = "cn=Drv2,cn=Set,o=system";
const std::string kTypedServer = Typed("cn=srv,o=system");
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";
const std::string kSetPath = kBase + "driverset/o=system/cn=Set/";
const std::string kServerBody = R"({"serverDN":"cn=srv,o=system"})";
const std::string kOid = "2.16.840.1.113719.1.14.100.";

class EngineBoundsTest : public testing::TrellFakeTest {
 protected:
  void TearDown() override {
    SetStateSleeperForTest(nullptr);
    TrellFakeTest::TearDown();
  }
  size_t Count(const std::string& oidSuffix) { return Received(kOid + oidSuffix).size(); }
};

// The dashboard fetches every driver's statistics whole and the server-specific search reads every
// entry's values: beyond ENGINESEARCHLIMIT drivers both answer the size-limit error and ask the engine
// nothing.
TEST_F(EngineBoundsTest, LoopsOverDriversRefuseMoreDriversThanTheLimit) {
  ASSERT_TRUE(Engine({{"action", "entry_id"}, {"driver", Typed(kDriver)}, {"id", 40}}));
  ASSERT_TRUE(Engine({{"action", "entry_id"}, {"driver", Typed(kDriver2)}, {"id", 41}}));
  const std::string search =
      R"j({"serverDN":"cn=srv,o=system","scope":"one","filter":"(objectClass=Velkor-Driver)",)j"
      R"j("attributes":["Velkor-State"]})j";
  struct Case {
    std::string name;
    std::string path, body;
    std::string engineOid;  // what each driver costs
  } cases[] = {
      {"dashboard", kSetPath + "dashboard", kServerBody, "119"},
      {"server-specific search", kBase + "o=system/cn=Set/serverSpecificSearch", search, "129"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Set(config::Id::EngineSearchLimit, "1");
    ASSERT_TRUE(fake_->ClearRequests());
    auto refused = harness_.Call("POST", c.path, c.body);
    EXPECT_EQ(refused.status, utils::HTTPStatusForFailure(ldapclient::LDAPResultSizeLimitExceeded));
    EXPECT_EQ(refused.body.rfind("{\"code\":4,", 0), 0u) << refused.body;
    EXPECT_EQ(Count(c.engineOid), 0u);
    size_t driverSearches = 0;
    for (const auto& r : Received("search")) {
      if (r.json.value("base", "") != "cn=Set,o=system") continue;
      ++driverSearches;
      EXPECT_EQ(r.json.value("size_limit", -1), 1) << r.json.dump();
    }
    EXPECT_EQ(driverSearches, 1u);

    // At the limit, every driver is served.
    config::Set(config::Id::EngineSearchLimit, "2");
    ASSERT_TRUE(fake_->ClearRequests());
    auto served = harness_.Call("POST", c.path, c.body);
    EXPECT_EQ(served.status, 200) << served.body;
    EXPECT_EQ(Count(c.engineOid), 2u);
  }
}

// The answer is counted as it is written: a text whose escapes make it six times longer ends the request
// with the budget's error, and a text within the budget is answered.
TEST_F(EngineBoundsTest, AnAnswerBeyondTheBudgetEndsTheRequestWithItsError) {
  ASSERT_TRUE(Engine({{"action", "text"}, {"handle", 7}, {"fill", "<"}, {"count", 1000}}));
  ASSERT_TRUE(Engine({{"action", "stats"}, {"driver", kDriver}, {"handle", 7}, {"size", 1000}}));
  struct Case {
    std::string limit;
    int status;
    std::string start;
  } cases[] = {
      {"4096", 500, "{\"code\":205,\"message\":\"the answer is larger than the limit of 4096 bytes"},
      {"16384", 200, "{\"driverDN\":\"cn=Drv,cn=Set,o=system\""},
      {"0", 200, "{\"driverDN\":\"cn=Drv,cn=Set,o=system\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    config::Set(config::Id::AnswerLimit, c.limit);
    auto a = harness_.Call("POST", kDriverPath + "driverStats", kServerBody);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body.rfind(c.start, 0), 0u) << a.body.substr(0, 200);
    EXPECT_LT(a.body.size(), 7000u);
  }
}

// A driver set's state change polls every driver until one deadline (ENGINEPOLLTIMEOUT) for the whole
// request: drivers that stay "starting" no longer hold the request a minute each.
TEST_F(EngineBoundsTest, DriverSetPollingEndsAtTheRequestsDeadline) {
  testsupport::FakeClock clock;
  std::atomic<int> sleeps{0};
  SetStateSleeperForTest([&](std::chrono::seconds s) {
    ++sleeps;
    clock.Advance(s);
  });
  config::Set(config::Id::EnginePollTimeout, "10");
  for (const auto& d : {kDriver, kDriver2}) {
    Values(d, "Velkor-State", {"0"});
    Values(d, "Velkor-DriverStartOption", {"1"});
    ASSERT_TRUE(Engine({{"action", "state"}, {"driver", d}, {"server", kTypedServer}, {"states", {1}}}));
  }
  auto a =
      harness_.Call("PUT", kSetPath + "driverSetState", R"({"driverAction":2,"serverDN":"cn=srv,o=system"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"response":[{"state":-1,"message":"The request to start the driver failed",)"
                    R"("driverDN":"cn=Drv,cn=Set,o=system"},{"state":-1,"message":)"
                    R"("The request to start the driver failed","driverDN":"cn=Drv2,cn=Set,o=system"}]})"
                    "\n");
  // Ten seconds of polls in all, where each driver alone would have had sixty; both were started.
  EXPECT_EQ(sleeps.load(), 10);
  EXPECT_EQ(Count("167"), 10u);
  EXPECT_EQ(Count("168"), 2u);
}

// A cache limit that does not decode is the reply's error (205): the session and its connection live on.
TEST_F(EngineBoundsTest, AnOutOfRangeCacheLimitIsAnsweredAndTheSessionLivesOn) {
  ASSERT_TRUE(fake_->PutEntry(kDriver, {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}}));
  ASSERT_TRUE(Engine(
      {{"action", "cache_limit"}, {"driver", kDriver}, {"server", kTypedServer}, {"limit", -2147483648LL}}));
  auto a = harness_.Call("POST", kDriverPath + "driverConfig", kServerBody);
  EXPECT_EQ(a.status, utils::HTTPStatusForFailure(ldapclient::ErrorUnexpectedResponse));
  EXPECT_EQ(a.body.rfind("{\"code\":205,", 0), 0u) << a.body;
  EXPECT_NE(a.body.find("80000000"), std::string::npos) << a.body;
  EXPECT_EQ(auth::SessionCache().Size(), 1u);

  ASSERT_TRUE(
      Engine({{"action", "cache_limit"}, {"driver", kDriver}, {"server", kTypedServer}, {"limit", 4096}}));
  auto next = harness_.Call("POST", kDriverPath + "driverConfig", kServerBody);
  EXPECT_EQ(next.status, 200) << next.body;
  EXPECT_NE(next.body.find("\"driverCacheLimit\":4096"), std::string::npos) << next.body;
  ResetTree();
}

}  // namespace
}  // namespace quellis::trell_extensions
