// The password synchronization settings of a driver set against the fake directory server's engine
// model.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/driver_control.hpp"
#include "handlers/trell_extensions/server_config_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

const std::string kPath = kBase + "driverset/o=system/cn=Set/passwordSync";
const std::string kServer2 = "cn=srv2,o=system";
// The dotted server name carries a leading and a trailing dot, while the object names expected in
// the write test have neither.
const std::string kTypedServer2 = ".cn=srv2.o=system.T=fakedir-tree.";
const std::string kGcv = "cn=Drv-GCVs,cn=Drv,cn=Set,o=system";
const std::string kGcv2 = "cn=Other-GCVs,cn=Drv,cn=Set,o=system";
// Letter case differs from the setting names on purpose, so publish is found only by a match that
// ignores case. The subscribe value is present but empty, which must be told apart from a setting
// that is not defined: it reads as "", not "Not Available".
const std::string kDocument =
    "<?xml version=\"1.0\"?><configuration-values><definitions display-name=\"password SYNCHRONIZATION\">"
    "<definition name=\"Enable-Password-Publish\"><value>true</value></definition>"
    "<definition name=\"enable-password-subscribe\"><value></value></definition></definitions>"
    "</configuration-values>";
// Declares subscribe alone, in mixed case. Publish is still expected as "true" with it, so the
// read answer does not make publish depend on the manifest.
const std::string kSubscribes = "<manifest><capability name=\"Password-Subscribe\">x</capability></manifest>";

// Sets up one driver that refers to kGcv, plus a second server and a second configuration object.
// Each test then stores values or rewrites the driver before it calls the handler and compares the
// answer or the engine requests.
class PasswordSyncTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // The restart polls the state with pauses between; a sleeper that returns at once keeps the
    // test from really waiting. TearDown must reset it, since the replacement is not held by the
    // fixture and would outlast it.
    SetStateSleeperForTest([](std::chrono::seconds) {});
    ASSERT_TRUE(fake_->PutEntry(kServer2, {{"objectClass", {"top", "corvelServer"}}, {"cn", {"srv2"}}}));
    for (const auto& dn : {kGcv, kGcv2}) {
      ASSERT_TRUE(fake_->PutEntry(dn, {{"objectClass", {"top", "Velkor-GlobalConfigDef"}}}));
    }
    Driver(kSubscribes);
    // Drops the requests of the setup, so that Sent finds only what the test itself causes.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  void TearDown() override {
    SetStateSleeperForTest(nullptr);
    ConfigTest::TearDown();
  }
  // An empty manifest leaves the attribute off altogether rather than storing an empty value.
  // Tests call this again to replace the entry that SetUp stored.
  void Driver(const std::string& manifest) {
    testpeers::Attributes attrs{{"objectClass", {"top", "Velkor-Driver"}},
                                {"cn", {"Drv"}},
                                {"Velkor-Policies", {"cn=Z,o=system#1#0", kGcv + "#1#14"}}};
    if (!manifest.empty()) attrs.push_back({"Velkor-ConfigManifest", {manifest}});
    ASSERT_TRUE(fake_->PutEntry(kDriver, attrs));
  }
  // Builds the answer expected for one driver on one server; `xml` is the base64 text, or "" where
  // there is no document.
  static nlohmann::json Info(const std::string& server, const std::string& gcv, const std::string& publish,
                             const std::string& subscribe, const std::string& xml) {
    return {{"serverDN", server},
            {"gcvDN", gcv},
            {"trellPasswordSync", publish},
            {"appPasswordSync", subscribe},
            {"gcvXML", xml}};
  }
};

TEST_F(PasswordSyncTest, ReadsEachDriversSettingsPerServer) {
  Values(kGcv, "Velkor-ConfigValues", {kDocument}, true);
  // A driver without a configuration object still gets an entry for each server asked for, with
  // empty DN and document and both settings "Not Available".
  const nlohmann::json drv2 = {
      {"driverDN", "cn=Drv2,cn=Set,o=system"},
      {"driverCN", "Drv2"},
      {"passwordServerInfo", {Info(kServer, "", "Not Available", "Not Available", "")}}};
  struct Case {
    // `subscribe` is the expected answer: "" is the empty value stored in kDocument, passed on
    // because the capability is there. Without the capability the same stored value is hidden
    // behind "Not Available".
    std::string name, manifest, subscribe;
  } cases[] = {
      {"subscribe capable", kSubscribes, ""},
      {"no capability", "<manifest><capability name=\"password-check\"/></manifest>", "Not Available"},
      {"no manifest", "", "Not Available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Driver(c.manifest);
    auto a = harness_.Call("POST", kPath, R"({"serverDNList":["cn=srv,o=system"]})");
    ASSERT_EQ(a.status, 200) << a.body;
    // Arrays compare in order, so the drivers must come as Drv, then Drv2. Publish stays "true" in
    // all three cases, and the document is returned whole even where subscribe is withheld.
    EXPECT_EQ(
        nlohmann::json::parse(a.body),
        nlohmann::json({{{"driverDN", kDriver},
                         {"driverCN", "Drv"},
                         {"passwordServerInfo", {Info(kServer, kGcv, "true", c.subscribe, B64(kDocument))}}},
                        drv2}));
  }
}

// Configuration values that do not read are an error naming them, never settings "Not Available".
TEST_F(PasswordSyncTest, ConfigurationValuesThatDoNotReadAreAnError) {
  Driver(kSubscribes);
  // The text breaks off with two elements open. The reader's offset 56 is its full length: 21
  // characters of declaration, 22 of the root tag and 13 of "definitions".
  Values(kGcv, "Velkor-ConfigValues", {"<?xml version=\"1.0\"?><configuration-values><definitions>"}, true);
  auto a = harness_.Call("POST", kPath, R"({"serverDNList":["cn=srv,o=system"]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"code":80,"message":"The configuration values stored in Velkor-ConfigValues of )" +
                        kGcv +
                        R"( on cn=srv,o=system do not read: Start-end tags mismatch at offset 56"})"
                        "\n");
}

// A manifest that does not read is an error naming its driver, never a driver without capabilities.
TEST_F(PasswordSyncTest, AManifestThatDoesNotReadIsAnError) {
  Values(kGcv, "Velkor-ConfigValues", {kDocument}, true);
  // The capability stands complete before the undefined entity, yet must not be used. Offset 49
  // points at the "&": 10 characters of root tag and 39 of the capability element.
  Driver("<manifest><capability name=\"password-subscribe\"/>&nbsp;</manifest>");
  auto a = harness_.Call("POST", kPath, R"({"serverDNList":["cn=srv,o=system"]})");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, R"({"code":80,"message":"The manifest stored in Velkor-ConfigManifest of )" + kDriver +
                        R"( does not read: Undefined entity reference at offset 49"})"
                        "\n");
}

// A set without drivers is no error and answers "null". The refused bodies are an empty list, a
// blank DN, a DN that is the driver set and not a server, and an unknown key.
TEST_F(PasswordSyncTest, ReadRefusals) {
  ASSERT_TRUE(fake_->PutEntry("cn=Empty,o=system", {{"objectClass", {"top", "Velkor-DriverSet"}}}));
  auto none = harness_.Call("POST", kBase + "driverset/o=system/cn=Empty/passwordSync",
                            R"({"serverDNList":["cn=srv,o=system"]})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "null\n");
  ASSERT_TRUE(fake_->ClearRequests());
  for (const auto& body :
       {R"({"serverDNList":[]})", R"({"serverDNList":[""]})", R"({"serverDNList":["cn=Set,o=system"]})",
        R"({"serverDNList":["cn=srv,o=system"],"other":1})"}) {
    SCOPED_TRACE(body);
    auto a = harness_.Call("POST", kPath, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
  // The log was cleared after the successful call, so this shows that the refused bodies stop
  // before such a request is sent.
  EXPECT_TRUE(Sent("129").empty());
  auto get = harness_.Call("GET", kPath, R"({"serverDNList":["cn=srv,o=system"]})");
  EXPECT_EQ(get.status, 400);
}

TEST_F(PasswordSyncTest, WritesEachServersObjectAndRestartsOnlyARunningSet) {
  Values(kSet, "Velkor-State", {"2"}, false, kServer);
  Values(kSet, "Velkor-DriverStartOption", {"1"}, false, kServer);
  Values(kSet, "Velkor-State", {"0"}, false, kServer2);
  // Scripts the states that the engine reports for the set on the first server: 1, then 2. The two
  // "167" requests expected below correspond to these two answers.
  ASSERT_TRUE(Engine({{"action", "state"}, {"driver", kSet}, {"server", kTypedServer}, {"states", {1, 2}}}));
  // Servers and objects pair up by position: srv gets kGcv, srv2 gets kGcv2. The document travels
  // as base64 and must arrive decoded.
  const std::string body = R"({"serverDNList":["cn=srv,o=system","cn=srv2,o=system"],"gcvDN":[")" + kGcv +
                           R"(",")" + kGcv2 + R"("],"gcvXML":")" + B64(kDocument) + "\"}";
  auto a = harness_.Call("PUT", kPath, body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"code\":0,\"message\":\"Password Sync GCV Value Updated Successfully\"}\n");
  auto writes = Sent("148");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["object"], "cn=Drv-GCVs.cn=Drv.cn=Set.o=system.T=fakedir-tree");
  EXPECT_EQ(writes[0]["server"], kTypedServer);
  EXPECT_EQ(writes[0]["changes"][0]["values"], nlohmann::json({kDocument}));
  EXPECT_EQ(writes[1]["object"], "cn=Other-GCVs.cn=Drv.cn=Set.o=system.T=fakedir-tree");
  EXPECT_EQ(writes[1]["server"], kTypedServer2);
  // Both servers are written, but only srv, whose stored state is "2", is restarted; srv2 has "0"
  // and stays as it is.
  auto restarts = Sent("170");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(restarts[0]["texts"], nlohmann::json({kSet, kTypedServer}));
  EXPECT_EQ(Sent("167").size(), 2u);  // polled until running
}

// Each body fails before the first write, even where the fault is not tied to one server. The
// lists must be of equal length, and only the base64 fault is answered with a text.
TEST_F(PasswordSyncTest, WriteRefusalsWriteNothing) {
  struct Case {
    std::string name, body;
    int status;
    std::string answer;
  } cases[] = {
      {"not base64",
       R"({"serverDNList":["cn=srv,o=system","cn=srv2,o=system"],"gcvDN":[")" + kGcv + R"(",")" + kGcv2 +
           R"("],"gcvXML":"%%%"})",
       400, "\"attribute should be in base64 format\"\n"},
      {"one object for two servers",
       R"({"serverDNList":["cn=srv,o=system","cn=srv2,o=system"],"gcvDN":[")" + kGcv +
           R"("],"gcvXML":"PGEvPg=="})",
       400, ""},
      {"no document", R"({"serverDNList":["cn=srv,o=system"],"gcvDN":[")" + kGcv + R"("]})", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = harness_.Call("PUT", kPath, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_TRUE(Sent("148").empty());

  // A session acting through the service account needs Supervisor on the object.
  harness_.SignIn(MakeSession(false));
  // One server, one object and a base64 document get past the checks above, so the 403 comes from
  // the rights of the session and not from the body.
  auto refused = harness_.Call(
      "PUT", kPath,
      R"({"serverDNList":["cn=srv,o=system"],"gcvDN":[")" + kGcv + R"("],"gcvXML":"PGEvPg=="})");
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(Sent("148").empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
