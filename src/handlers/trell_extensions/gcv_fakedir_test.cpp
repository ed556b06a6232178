// The global configuration value documents of a driver or driver set against the fake directory
// server's engine model.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/server_config_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

const std::string kGcvPath = kDriverPath + "GCV";
// Two references carry the wanted suffix and two do not. "#140" contains "#14" without ending in
// it, so a plain substring search would be caught. B stands before A, so sorting the results would
// be noticed too.
const std::vector<std::string> kPolicies = {"cn=B,o=system#1#14", "cn=Z,o=system#2#0", "cn=Y,o=system#2#140",
                                            "cn=A,o=system#3#14"};

// Gives the driver four policy references and each referenced object a document that holds its own
// DN, so the content of an answer shows which object it was read from.
class GCVTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_TRUE(fake_->PutEntry(
        kDriver,
        {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}, {"Velkor-Policies", kPolicies}}));
    for (const auto* dn : {"cn=B,o=system", "cn=Z,o=system", "cn=Y,o=system", "cn=A,o=system"}) {
      Values(dn, "Velkor-ConfigValues", {std::string("<c>") + dn + "</c>"}, true);
    }
  }
  // The expected item carries the document as it is answered, after the cut, and not as it was
  // stored.
  static nlohmann::json Item(const std::string& dn, const std::string& document) {
    return {{"dn", dn}, {"configValues", B64(document)}};
  }
};

TEST_F(GCVTest, OwnDocumentFirstThenTheGlobalValuePoliciesInValueOrder) {
  // The stored text starts with the three bytes of a byte order mark, which the expected item
  // lacks.
  Values(kDriver, "Velkor-ConfigValues", {"\xef\xbb\xbf<?xml version=\"1.0\"?><c/>"}, true);
  auto a = harness_.Call("POST", kGcvPath, kServerBody);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json({Item(kDriver, "<?xml version=\"1.0\"?><c/>"),
                                                           Item("cn=B,o=system", "<c>cn=B,o=system</c>"),
                                                           Item("cn=A,o=system", "<c>cn=A,o=system</c>")}));
  // The other two policies must not even be asked for; their absence from the answer alone would
  // not prove that.
  for (const auto& r : Sent("129")) {
    EXPECT_NE(r["object"], ".cn=Z.o=system.T=fakedir-tree.");
    EXPECT_NE(r["object"], ".cn=Y.o=system.T=fakedir-tree.");
  }
}

TEST_F(GCVTest, Cases) {
  // `own` is the driver's stored document, `ownFails` makes the engine fail on it, and a null
  // `want` stands for an empty body.
  struct Case {
    std::string name, body, own;
    bool ownFails;
    int status;
    nlohmann::json want;
  } cases[] = {
      {"unknown key", R"({"serverDN":"cn=srv,o=system","other":1})", "<c/>", false, 400, nullptr},
      {"not a server", R"({"serverDN":"cn=Set,o=system"})", "<c/>", false, 400, nullptr},
      {"own document unreadable",
       kServerBody,
       "<c/>",
       true,
       200,
       {Item("cn=B,o=system", "<c>cn=B,o=system</c>"), Item("cn=A,o=system", "<c>cn=A,o=system</c>")}},
      {"no markup kept as stored",
       kServerBody,
       "plain",
       false,
       200,
       {{{"dn", kDriver}, {"configValues", B64("plain")}},
        Item("cn=B,o=system", "<c>cn=B,o=system</c>"),
        Item("cn=A,o=system", "<c>cn=A,o=system</c>")}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    Values(kDriver, "Velkor-ConfigValues", {c.own}, true);
    if (c.ownFails) {
      // The failure is set for the driver object alone, so the answer stays 200, loses the
      // driver's item and keeps both policy items.
      ASSERT_TRUE(Engine({{"action", "fail"}, {"object", kTypedDriver}, {"code", 80}, {"times", 1}}));
    }
    auto a = harness_.Call("POST", kGcvPath, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.want.is_null()) {
      EXPECT_EQ(a.body, "") << c.name;
    } else {
      EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false), c.want) << c.name << a.body;
    }
  }
}

TEST_F(GCVTest, DriverSetRouteReadsTheDriverSetEvenWithDriverInItsPath) {
  // The set's name contains "driver", so a handler that told the two kinds apart by searching the
  // path for that word would use the wrong filter.
  const std::string set = "cn=Xdriver,o=system";
  ASSERT_TRUE(fake_->PutEntry(set, {{"objectClass", {"top", "Velkor-DriverSet"}},
                                    {"cn", {"Xdriver"}},
                                    {"Velkor-Policies", {"cn=A,o=system#1#14"}}}));
  auto a = harness_.Call("POST", kBase + "driverset/o=system/cn=Xdriver/GCV", kServerBody);
  ASSERT_EQ(a.status, 200) << a.body;
  // A set without a document of its own still has its (empty) item.
  EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json({{{"dn", set}, {"configValues", ""}},
                                                           Item("cn=A,o=system", "<c>cn=A,o=system</c>")}));
  // Without this flag the test would pass with no filter compared if the set were never searched.
  bool searched = false;
  for (const auto& r : Received("search")) {
    if (r.json.value("base", "") != set) continue;
    searched = true;
    EXPECT_EQ(r.json.value("filter", ""), "(objectClass=Velkor-DriverSet)");
  }
  EXPECT_TRUE(searched);
}

TEST_F(GCVTest, FailedPolicySearchAnswersTheError) {
  // The policy search comes after the driver's own document has been dealt with, so this also
  // shows that items already gathered give way to the error.
  ASSERT_TRUE(fake_->Script(testpeers::Rule().Op("search").Dn(kDriver).Then(testpeers::Reply::Result(53))));
  auto a = harness_.Call("POST", kGcvPath, kServerBody);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(nlohmann::json::parse(a.body)["code"], 53);
}

}  // namespace
}  // namespace quellis::trell_extensions
