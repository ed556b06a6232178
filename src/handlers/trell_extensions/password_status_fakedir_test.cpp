// The password status check of one object against the fake directory server's engine model.
#include <gtest/gtest.h>

#include <functional>

#include "handlers/trell_extensions/password_status.hpp"
#include "handlers/trell_extensions/server_config_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

// The path spells the object's DN from the root down, the reverse of the order in kU1.
const std::string kPath = kBase + "driverset/o=system/ou=u/cn=U1/checkPasswordStatus";
const std::string kU1 = "cn=U1,ou=u,o=system";
// The dotted form with the tree name at the end, which is how the engine requests are expected to
// name objects and servers.
const std::string kTypedU1 = ".cn=U1.ou=u.o=system.T=fakedir-tree.";
const std::string kServer2 = "cn=srv2,o=system";
const std::string kTypedServer2 = ".cn=srv2.o=system.T=fakedir-tree.";
const std::string kGcv = "cn=Drv-GCVs,cn=Drv,cn=Set,o=system";
// The capability is written with capitals while the handler asks for "password-check", so each
// test on the baseline also relies on the comparison ignoring case.
const std::string kChecks = "<manifest><capability name=\"Password-Check\"/></manifest>";
const std::string kFanout = "com.pellinor.trell.driver.fanoutshim.FanoutDriverShim";
const std::string kSkarn = "com.vestrane.skarn.velkor.driver.skarn.DriverShimImpl";
const std::string kRefused = "insufficient access rights for the engine operation";

// An omitted subscribe gives an empty value, which is not "true", so by default the publish
// argument alone decides whether a row appears.
std::string Settings(const std::string& publish, const std::string& subscribe = "") {
  return "<?xml version=\"1.0\"?><configuration-values><definitions display-name=\"Password "
         "Synchronization\">"
         "<definition name=\"enable-password-publish\"><value>" +
         publish + "</value></definition><definition name=\"enable-password-subscribe\"><value>" + subscribe +
         "</value></definition></definitions></configuration-values>";
}

// The engine's version number of major.minor.patch.
int64_t Version(int major, int minor, int patch) {
  // Minor has only four bits here and must stay below 16, or it would run into major: 4.10.0 gives
  // 0x4A000070 and 4.0.2 gives 0x40020070. The 64-bit casts keep a major of 8 or more from
  // overflowing int.
  return (int64_t{major} << 28) | (int64_t{minor} << 24) | (int64_t{patch} << 16) | (7 << 4);
}

// Every test starts from a state in which both servers produce a row, and then changes only what
// it is about. Helpers that use ASSERT_TRUE have to return void, and a failure inside one leaves
// only that helper, not the test body.
class PasswordStatusTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    Baseline();
    // Forgets the requests made while setting up, so that what Sent returns comes from the test's
    // own call.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // One association of U1 with the driver, which checks passwords and publishes them on both servers.
  void Baseline() {
    ASSERT_TRUE(fake_->PutEntry(kServer2, {{"objectClass", {"top", "corvelServer"}}, {"cn", {"srv2"}}}));
    ASSERT_TRUE(fake_->PutEntry("ou=u,o=system", {{"objectClass", {"top", "organizationalUnit"}}}));
    ASSERT_TRUE(fake_->PutEntry(
        kDriver,
        {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}, {"Velkor-ConfigManifest", {kChecks}}}));
    ASSERT_TRUE(
        fake_->PutEntry(kGcv, {{"objectClass", {"top", "Velkor-GlobalConfigDef"}}, {"cn", {"Drv-GCVs"}}}));
    Servers({kServer, kServer2});
    Association("1");
    for (const auto& server : {kServer, kServer2}) {
      // Upper case is deliberate input here: the setting has to count as on whatever its case.
      Values(kGcv, "Velkor-ConfigValues", {Settings("TRUE")}, true, server);
      Values(kDriver, "Velkor-JavaModule", {"com.example.Shim"}, false, server);
    }
    // 4.0.2 is the lowest three-part version that passes, just above the excluded 4.0.1.
    for (const auto& typed : {kTypedServer, kTypedServer2}) ServerVersion(typed, Version(4, 0, 2));
  }
  void Servers(std::vector<std::string> servers) {
    ASSERT_TRUE(fake_->PutEntry(
        kSet,
        {{"objectClass", {"top", "Velkor-DriverSet"}}, {"cn", {"Set"}}, {"Velkor-ServerList", servers}}));
  }
  void Association(const std::string& state) {
    // The value joins driver DN, state and association ID with number signs. The ID contains a
    // dollar sign so that tests can tell the whole ID from the part before it.
    ASSERT_TRUE(fake_->PutEntry(kU1, {{"objectClass", {"top", "inetOrgPerson"}},
                                      {"Velkor-Associations", {kDriver + "#" + state + "#V1$x"}}}));
  }
  static void ServerVersion(const std::string& typed, int64_t number) {
    ASSERT_TRUE(Engine({{"action", "server_version"}, {"server", typed}, {"number", number}}));
  }
  // The row comes in by value and is completed with the fixed driver, object and first server, so
  // callers give only the request version and the answer. The second server cannot be set up
  // through this helper.
  static void Check(nlohmann::json row) {
    row["action"] = "password_check";
    row["driver"] = kTypedDriver;
    row["object"] = kTypedU1;
    row["server"] = kTypedServer;
    ASSERT_TRUE(Engine(row));
  }
  // The ID defaults to empty because only fan-out rows carry one.
  static nlohmann::json Row(const std::string& server, const std::string& message, int64_t status,
                            const std::string& id = "") {
    return {{"driverDN", kDriver},
            {"serverDN", server},
            {"assocObjectID", id},
            {"errMessage", message},
            {"syncStatus", status}};
  }
};

TEST_F(PasswordStatusTest, OneRowPerEnabledServerTheFirstCarryingTheOpeningMessage) {
  auto a = harness_.Call("POST", kPath);
  ASSERT_EQ(a.status, 200) << a.body;
  // The second row's message is empty because the first row took the opening text and no step of
  // the second check set a new one.
  EXPECT_EQ(nlohmann::json::parse(a.body),
            nlohmann::json({Row(kServer, "Check password connection validation", 0), Row(kServer2, "", 0)}));
  // "177" is the last component of the OID the handler uses for its check request.
  auto checks = Sent("177");
  ASSERT_EQ(checks.size(), 2u);
  // This is the plain form of the request, sent because "com.example.Shim" is not the fan-out
  // class; names is empty as no association part is passed.
  EXPECT_EQ(checks[0], nlohmann::json({{"server", kTypedServer},
                                       {"object", kTypedU1},
                                       {"driver", kTypedDriver},
                                       {"rdn", nullptr},
                                       {"version", 1},
                                       {"timeout", 1},
                                       {"names", nlohmann::json::array()}}));
  EXPECT_EQ(checks[1]["server"], kTypedServer2);
}

// Each case compares the rows and also counts the requests sent, which shows that the handler
// stops as early as it should: a disabled association, for instance, sends no version request.
TEST_F(PasswordStatusTest, StatusCases) {
  struct Case {
    std::string name;
    // Runs after the baseline has been rebuilt, so it needs to state only its difference from it.
    std::function<void()> setUp;
    nlohmann::json rows;  // of the one server
    size_t versions, checks, commands;
  } cases[] = {
      {"association disabled",
       [this] { Association("2"); },
       {Row(kServer, "Check password connection validation", 8019)},
       0,
       0,
       0},
      {"engine 4.0.1",
       [] { ServerVersion(kTypedServer, Version(4, 0, 1)); },
       {Row(kServer, "Check password connection validation", 0)},
       1,
       0,
       0},
      {"engine 3.10.0",
       [] { ServerVersion(kTypedServer, Version(3, 10, 0)); },
       {Row(kServer, "Check password connection validation", 0)},
       1,
       0,
       0},
      {"engine 4.10.0",
       [] {
         // With 10 as the minor part this is above 4.0.1 only because the major parts tie and 10
         // is above 0 as a number.
         ServerVersion(kTypedServer, Version(4, 10, 0));
         // The first number is the result code, and it reaches the row unchanged as status 7.
         Check({{"version", 1}, {"numbers", {7, 0, 0}}});
       },
       {Row(kServer, "Check password connection validation", 7)},
       1,
       1,
       0},
      {"fan-out driver",
       [this] {
         Values(kDriver, "Velkor-JavaModule", {kFanout}, false, kServer);
         // The answer is set up for version 2, the form used for fan-out modules. The row's ID is
         // "V1", the part of "V1$x" before the dollar sign.
         Check({{"version", 2}, {"numbers", {5, 0, 0}}});
       },
       {Row(kServer, "Check password connection validation", 5, "V1")},
       1,
       1,
       0},
      {"check text",
       [] {
         // The numbers are result, handle and text size: the text "locked" is stored under 7001
         // and is 6 characters long.
         Check({{"version", 1}, {"numbers", {9221, 7001, 6}}});
         ASSERT_TRUE(Engine({{"action", "text"}, {"handle", 7001}, {"text", "locked"}}));
       },
       {Row(kServer, "locked", 9221)},
       1,
       1,
       0},
      {"skarn login disabled",
       [this] {
         Values(kDriver, "Velkor-JavaModule", {kSkarn}, false, kServer);
         Check({{"version", 1}, {"numbers", {9046, 7002, 8}}});
         ASSERT_TRUE(Engine({{"action", "text"}, {"handle", 7002}, {"text", "mismatch"}}));
         // The command is matched on the whole association, which shows that the query does not
         // cut it at the dollar sign. The answer's root element differs from the query's, and the
         // handler's path accepts that.
         ASSERT_TRUE(Engine({{"action", "command"},
                             {"contains", "<association>V1$x</association>"},
                             {"text",
                              "<nds><output><instance><attr><value>true</value></attr></instance>"
                              "</output></nds>"}}));
       },
       {Row(kServer, "mismatch", -2)},
       1,
       1,
       1},
      {"skarn login enabled",
       [this] {
         Values(kDriver, "Velkor-JavaModule", {kSkarn}, false, kServer);
         Check({{"version", 1}, {"numbers", {9046, 7002, 8}}});
         ASSERT_TRUE(Engine({{"action", "text"}, {"handle", 7002}, {"text", "mismatch"}}));
         // With "false" in the answer the same mismatch keeps its status of 9046, although the
         // command was still sent.
         ASSERT_TRUE(Engine({{"action", "command"},
                             {"contains", "V1$x"},
                             {"text",
                              "<nds><output><instance><attr><value>false</value></attr></instance>"
                              "</output></nds>"}}));
       },
       {Row(kServer, "mismatch", 9046)},
       1,
       1,
       1},
      {"refused check",
       [] {
         // The refused request still gives a 200 answer: its message becomes the row's text and
         // its status is -1.
         Check({{"version", 1}, {"code", 53}, {"message", "busy shim"}});
       },
       {Row(kServer, "busy shim", -1)},
       1,
       1,
       0},
      {"no true setting",
       [this] { Values(kGcv, "Velkor-ConfigValues", {Settings("false", "no")}, true, kServer); },
       nlohmann::json::array(), 0, 0, 0},
      {"subscribe alone",
       [this] { Values(kGcv, "Velkor-ConfigValues", {Settings("", "True")}, true, kServer); },
       {Row(kServer, "Check password connection validation", 0)},
       1,
       1,
       0},
      {"no password-check",
       [this] {
         // The entry is written without a manifest, which counts as having no capabilities and not
         // as an error.
         ASSERT_TRUE(fake_->PutEntry(kDriver, {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}}));
       },
       nlohmann::json::array(), 0, 0, 0},
      {"no associations",
       [this] {
         // With no association to visit, the answer is an empty array with status 200.
         ASSERT_TRUE(fake_->PutEntry(kU1, {{"objectClass", {"top", "inetOrgPerson"}}}));
       },
       nlohmann::json::array(), 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing has to come before Baseline, which registers the server versions with the engine
    // model again; the other way round they would be lost.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    Baseline();
    // One server only, so a case's counts are those of a single row.
    Servers({kServer});
    c.setUp();
    // Has to follow setUp, or requests made there could count toward the case.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kPath);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(nlohmann::json::parse(a.body), c.rows);
    // "125" counts version requests, "177" password checks and "153" driver commands.
    EXPECT_EQ(Sent("125").size(), c.versions);
    EXPECT_EQ(Sent("177").size(), c.checks);
    EXPECT_EQ(Sent("153").size(), c.commands);
  }
}

TEST_F(PasswordStatusTest, SkarnQueryNamesTheAssociationEscaped) {
  EXPECT_EQ(
      SkarnLoginDisabledQuery("V1$<x>&"),
      "<skarn dtdversion=\"\"><input><query class-name=\"User\" scope=\"entry\"><association>"
      "V1$&lt;x&gt;&amp;</association><read-attr attr-name=\"Login Disabled\"/></query></input></skarn>");
}

// Only the first server's settings are broken, but a document that does not parse ends the whole
// request. It fails before that server's status is looked up, so no check is sent for either
// server.
TEST_F(PasswordStatusTest, UnreadableSettingsEndTheRequest) {
  Values(kGcv, "Velkor-ConfigValues", {"<configuration-values><definitions>"}, true, kServer);
  auto a = harness_.Call("POST", kPath);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(nlohmann::json::parse(a.body)["code"], 80);
  EXPECT_TRUE(Sent("177").empty());
}

TEST_F(PasswordStatusTest, WithoutSupervisorOnTheDriverRowsFailAndNothingIsChecked) {
  harness_.SignIn(MakeSession(false));
  // The grants cover the two attributes the handler reads, so the run gets as far as the
  // supervisor test on the driver, and that is what refuses.
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kGcv}, {"rights", {{"Velkor-ConfigValues", 2}}}}));
  ASSERT_TRUE(Engine(
      {{"action", "rights"}, {"trustee", kUser}, {"dn", kDriver}, {"rights", {{"Velkor-JavaModule", 2}}}}));
  auto a = harness_.Call("POST", kPath);
  ASSERT_EQ(a.status, 200) << a.body;
  // The refusal replaces the opening text in the first row and is set again for the second, so
  // both rows carry it.
  EXPECT_EQ(nlohmann::json::parse(a.body),
            nlohmann::json({Row(kServer, kRefused, -1), Row(kServer2, kRefused, -1)}));
  EXPECT_TRUE(Sent("177").empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
