// The bounds of a chunked engine result, through the three routes that fetch one: the driver cache,
// job discovery and the statistics export. The engine's announced total is a hint only; the fetch has
// a cap on its total and on each piece. Driver cn=Drv of the set cn=Set,o=system, server cn=srv,o=system.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>

#include "config/settings.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/hex.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::Typed;
using testpeers::Reply;
using testpeers::Rule;

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kSet = "cn=Set,o=system";
const std::string kServer = "cn=srv,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";
const std::string kOid = "2.16.840.1.113719.1.14.100.";
constexpr int64_t kHandle = 5;
constexpr int64_t kLimit = 100000;  // the fetch cap of these tests

class EngineFetchTest : public testing::TrellTreeTest {
 protected:
  void SetUp() override {
    TrellTreeTest::SetUp();
    config::Set(config::Id::EngineFetchLimit, std::to_string(kLimit));
  }
  void TearDown() override {
    config::Set(config::Id::EngineFetchLimit,
                std::string(config::RowOf(config::Id::EngineFetchLimit).builtIn));
    TrellTreeTest::TearDown();
  }
  // A text of `size` "t" under the handle, read piece after piece by chunk requests.
  static void Text(int64_t size) {
    ASSERT_TRUE(
        Engine({{"action", "text"}, {"handle", kHandle}, {"text", ""}, {"fill", "t"}, {"count", size}}));
  }
  // The first chunk request answers a piece of `size` octets instead.
  static void OversizePiece(const std::string& oid, int64_t size) {
    ASSERT_TRUE(fake_->Script(Rule().Oid(kOid + oid).Then(Reply::Extended(0).PieceFill(size))));
  }
  size_t Requests(const std::string& oid) { return Received(kOid + oid).size(); }
};

// How one route announces a total, makes a piece oversize, is called, and which requests carry pieces.
struct Route {
  std::string name;
  std::function<void(int64_t total)> announce;
  std::function<void(int64_t size)> oversize;
  std::function<testsupport::Answer()> call;
  std::string pieceOid;
  size_t sizeRequests;  // requests of pieceOid that are not pieces
};

TEST_F(EngineFetchTest, TheTotalAndEachPieceAreBounded) {
  const Route routes[] = {
      {"driver cache",
       [](int64_t total) {
         Text(total > kLimit ? 0 : total);
         ASSERT_TRUE(
             Engine({{"action", "cache"}, {"driver", kDriver}, {"handle", kHandle}, {"size", total}}));
       },
       [](int64_t size) { OversizePiece("124", size); },
       [&] {
         return harness_.Call("POST", kDriverPath + "driverCache",
                              R"({"serverDN":"cn=srv,o=system","typeOfCache":-1})");
       },
       "124", 0},
      {"job discovery",
       [](int64_t total) {
         ASSERT_TRUE(Engine({{"action", "job_tree"}}));
         ASSERT_TRUE(fake_->PutEntry(kSet, {{"objectClass", {"top", "Velkor-DriverSet"}},
                                            {"cn", {"Set"}},
                                            {"Velkor-ServerList", {kServer}}}));
         Text(total > kLimit ? 0 : total);
         ASSERT_TRUE(Engine({{"action", "job_discover"},
                             {"container", kDriver},
                             {"server", Typed(kServer)},
                             {"numbers", {kHandle, total}}}));
       },
       [](int64_t size) { OversizePiece("124", size); },
       [&] {
         return harness_.Call("POST", kBase + "discoverJobs", R"({"containerDN":")" + kDriver + R"("})");
       },
       "124", 0},
      {"statistics export",
       [](int64_t total) {
         // The size query answers octets that add up to total / 1000; past the cap, 0xFF octets do.
         if (total > kLimit) {
           std::string octets(static_cast<size_t>(kLimit / 255000 + 2), '\xFF');
           std::string content = "\x04" + std::string(1, static_cast<char>(octets.size())) + octets;
           std::string value =
               testsupport::Unhex("30 84 00 00 00") + std::string(1, static_cast<char>(content.size()));
           ASSERT_TRUE(
               fake_->Script(Rule().Oid(kOid + "165").Then(Reply::Extended(0).Value(value + content))));
           return;
         }
         ASSERT_TRUE(Engine({{"action", "persist"}, {"size", total}, {"fill", "t"}, {"count", total}}));
       },
       [](int64_t size) {
         // The size query keeps the engine's answer; the first piece is oversize.
         ASSERT_TRUE(fake_->Script(Rule().Oid(kOid + "165").Then(Reply::Default())));
         OversizePiece("165", size);
       },
       [&] {
         return harness_.Call("POST", kDriverPath + "exportAStats",
                              R"({"serverdn":"cn=srv,o=system","driverId":5,"statsOperation":1})");
       },
       "165", 1},
  };
  struct Case {
    std::string name;
    int64_t total;     // announced
    int64_t oversize;  // > 0: the first piece brings this many octets
    int status;
    size_t pieces;  // piece requests made
  } cases[] = {
      {"within the cap", 70000, 0, 200, 2},
      {"a total of 2^63-1", std::numeric_limits<int64_t>::max(), 0, 500, 0},
      {"a total past the cap", kLimit + 1000, 0, 500, 0},
      {"a piece longer than asked", 1000, 2000, 500, 1},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      const std::string name = route.name + ", " + c.name;
      ASSERT_TRUE(Engine({{"action", "clear"}}));
      ASSERT_TRUE(fake_->ClearScript());
      route.announce(c.total);
      if (c.oversize > 0) route.oversize(c.oversize);
      ASSERT_TRUE(fake_->ClearRequests());
      auto a = route.call();
      EXPECT_EQ(a.status, c.status) << name << ": " << a.body;
      EXPECT_EQ(Requests(route.pieceOid), c.pieces + route.sizeRequests) << name;
      if (c.status == 500) {
        EXPECT_EQ(nlohmann::json::parse(a.body)["code"], 205) << name << ": " << a.body;
      }
    }
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
