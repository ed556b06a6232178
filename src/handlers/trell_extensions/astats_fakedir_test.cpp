// The association statistics export against the fake directory server's persistent result: driver
// cn=Drv of the set cn=Set,o=system, server cn=srv,o=system.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

// Posts to the export route through the HTTP harness and checks both the HTTP answer and the
// engine requests the fake server recorded. A test first tells the fake which persistent result,
// entry id and rights it holds, signs in anew where the session's rights are to be checked, then
// posts a body and reads the recorded requests by OID. The recorded requests matter as much as the
// status: a refusal must leave no read behind, and a failed export must still close its result.
const std::string kPath = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/exportAStats";
const std::string kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
const std::string kRead = "2.16.840.1.113719.1.14.100.165", kClose = "2.16.840.1.113719.1.14.100.166";

class ExportTest : public testing::TrellTreeTest {
 protected:
  // Sets up a persistent result of `size` times "x". `fail` counts chunk reads from 1 and leaves
  // the read of the size out: with 2 the second chunk fails, which is the third read request. 0
  // lets every chunk through.
  static void Result(int size, int fail = 0) {
    ASSERT_TRUE(Engine(
        {{"action", "persist"}, {"size", size}, {"fill", "x"}, {"count", size}, {"fail_chunk", fail}}));
  }
  // The numbers of the requests of one OID, in order.
  std::vector<nlohmann::json> Numbers(const std::string& oid) {
    // The server in its typed form is the only text of a read or close; the driver travels as a
    // number, its entry id.
    std::vector<nlohmann::json> out;
    for (auto& r : Received(oid)) {
      EXPECT_EQ(r.json["engine"]["texts"], nlohmann::json({kTypedServer}));
      out.push_back(r.json["engine"]["numbers"]);
    }
    return out;
  }
  // The engine's entry id of the driver cn=Drv.
  static void EntryId(int64_t id) {
    ASSERT_TRUE(
        Engine({{"action", "entry_id"}, {"driver", ".cn=Drv.cn=Set.o=system.T=fakedir-tree."}, {"id", id}}));
  }
  // The entry rights of the test's user on an entry.
  static void Rights(const std::string& dn, int entryRights) {
    ASSERT_TRUE(Engine({{"action", "rights"},
                        {"trustee", std::string(testing::kUser)},
                        {"dn", dn},
                        {"rights", {{"[Entry Rights]", entryRights}}}}));
  }
  // The time-out of 9 is there to be ignored: the reads expected below carry 0. "statsOperation"
  // comes back as the sub-key 1.
  static std::string Body(int64_t driverId) {
    return R"({"serverdn":"cn=srv,o=system","driverId":)" + std::to_string(driverId) +
           R"(,"statsOperation":1,"typeOfCache":3,"timeout":9})";
  }
};

TEST_F(ExportTest, ReadsTheResultInChunksOfOneSizeThenClosesIt) {
  using J = nlohmann::json;
  // The first read asks 4 bytes for the size, the others ask min(size, 64512) each. For 65000 that
  // is 64512 twice, although only 488 bytes are left for the second; for 0 no chunk is read, but
  // the result is still closed. A driver id of 0 drops out of the numbers, so the key is missing
  // there.
  struct Case {
    int size;
    int64_t driverId;
    std::vector<J> reads;  // handle, amount, time-out, key, sub-key, type (0 left out)
    J close;
  } cases[] = {
      {0, 5, {J{1, 4, 0, 5, 1, 1}}, J{1, 5, 1}},
      {1000, 5, {J{1, 4, 0, 5, 1, 1}, J{1, 1000, 0, 5, 1, 2}}, J{1, 5, 1}},
      {65000, 5, {J{1, 4, 0, 5, 1, 1}, J{1, 64512, 0, 5, 1, 2}, J{1, 64512, 0, 5, 1, 2}}, J{1, 5, 1}},
      {1000, 0, {J{1, 4, 0, 1, 1}, J{1, 1000, 0, 1, 2}}, J{1, 1}},
  };
  for (const auto& c : cases) {
    Result(c.size);
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kPath, Body(c.driverId));
    EXPECT_EQ(a.status, 200) << c.size;
    EXPECT_EQ(a.body,
              R"({"driverDN":"cn=Drv,cn=Set,o=system","statistics":")" + std::string(c.size, 'x') + "\"}\n")
        << c.size;
    EXPECT_EQ(Numbers(kRead), c.reads) << c.size;
    EXPECT_EQ(Numbers(kClose), std::vector<J>{c.close}) << c.size;
  }
}

TEST_F(ExportTest, AFailedChunkClosesTheResultAndAnswersTheFailure) {
  Result(65000, 2);
  auto a = harness_.Call("POST", kPath, Body(5));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json::parse(R"({"code":80,"message":"chunk failed"})"));
  // One read for the size, one good chunk and the failed one.
  EXPECT_EQ(Received(kRead).size(), 3u);
  EXPECT_EQ(Received(kClose).size(), 1u);
}

TEST_F(ExportTest, RefusedBeforeAnyEngineRequest) {
  // These answers have no body, unlike the refusals for missing rights, which carry a code and a
  // message.
  struct Case {
    std::string name, method, body;
  } cases[] = {
      {"a key outside the record", "POST", R"({"serverdn":"cn=srv,o=system","driverDN":"x"})"},
      {"no server", "POST", R"({"driverId":5})"},
      {"not a server", "POST", R"({"serverDN":"cn=Set,o=system","driverId":5})"},
      {"not JSON", "POST", "{"},
      {"another method", "PUT", Body(5)},
  };
  for (const auto& c : cases) {
    auto a = harness_.Call(c.method, kPath, c.body);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.body, "") << c.name;
  }
  EXPECT_TRUE(Received(kRead).empty());
  EXPECT_TRUE(Received(kClose).empty());
}

TEST_F(ExportTest, ASessionWithoutSupervisorOnTheDriverIsRefused) {
  Result(1000);
  // The entry id matches the body's, so only the missing right can cause the refusal.
  EntryId(5);
  // Supervisor on another object (the server named in the body) is no right on the driver.
  Rights("cn=srv,o=system", 16);
  harness_.SignIn(MakeSession(false));
  auto a = harness_.Call("POST", kPath, Body(5));
  EXPECT_EQ(a.status, 403);
  EXPECT_TRUE(Received(kRead).empty());
}

TEST_F(ExportTest, ACheckedSessionExportsOnlyThePathsDriverByItsEntryId) {
  const std::string refused =
      "{\"code\":50,\"message\":\"insufficient access rights for the engine operation\"}\n";
  struct Case {
    std::string name, path;
    int64_t driverId;
    int status;
  } cases[] = {
      // The path names the server, on which the session holds Supervisor, and the body any driver id.
      {"a path that names no driver", "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=srv/exportAStats", 5,
       403},
      {"another driver's id", kPath, 6, 403},
      {"no id", kPath, 0, 403},
      {"the driver's own id", kPath, 5, 200},
  };
  for (const auto& c : cases) {
    Result(1000);
    EntryId(5);
    Rights("cn=srv,o=system", 16);
    Rights("cn=Drv,cn=Set,o=system", 16);
    harness_.SignIn(MakeSession(false));
    // Cleared after the set-up and sign-in, so that the counts below belong to this case alone.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", c.path, Body(c.driverId));
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 403) {
      EXPECT_EQ(a.body, refused) << c.name;
      EXPECT_TRUE(Received(kRead).empty()) << c.name;
      EXPECT_TRUE(Received(kClose).empty()) << c.name;
    } else {
      // One read for the size and one chunk of 1000.
      EXPECT_EQ(Received(kRead).size(), 2u) << c.name;
    }
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
