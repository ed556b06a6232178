// The driver health actions against the fake directory server: a provisioning request below the
// driver cn=Drv of the set cn=Set,o=system, which lists the server cn=srv,o=system.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/server_config_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

// The request sits directly below cn=Drv, and the driver directly below the set, so one stored DN
// is enough for the handler to reach both containers.
const std::string kRequest = "cn=req,cn=Drv,cn=Set,o=system";
const std::string kActionPath = kDriverPath + "healthStartWorkflowAction";
const std::string kClearPath = kDriverPath + "clearDriverHealthStatus";
const std::string kActionBody = R"({"provisioningDN":"cn=req,cn=Drv,cn=Set,o=system"})";
// Three data-items cover the parameter rules. "who" is required because the field "WHO" matches it
// in any letter case and its control carries required="TRUE"; "why" has a field but no control, so
// it is optional; the item without a name must not show up in either list of the answer.
const std::string kRequestXml =
    R"(<request><data-item name="who"/><data-item name="why"/><data-item/><form><content>)"
    R"(<field name="WHO"><control required="TRUE"/></field><field name="why"/></content></form></request>)";

std::string Shim(const std::string& host) {
  return R"(<driver-configuration><driver-config><driver-options><definition name="Host"><value>)" + host +
         R"(</value></definition><definition name="Port"><value>8180</value></definition>)"
         R"(<definition name="ApplicationContext"><value>ctx</value></definition></driver-options>)"
         R"(</driver-config></driver-configuration>)";
}

class HealthTest : public ConfigTest {
 protected:
  // ASSERT_TRUE in a void helper ends only the helper. When the entry cannot be stored the calling
  // test still runs on, so look at this failure first when later expectations fail too.
  void Request(const std::string& status) {
    ASSERT_TRUE(fake_->PutEntry(kRequest, {{"objectClass", {"top", "srvprvRequest"}},
                                           {"cn", {"req"}},
                                           {"srvprvStatus", {status}},
                                           {"srvprvFlowStrategy", {"flowpermember"}},
                                           {"srvprvRequestXML", {kRequestXml}}}));
  }
  // Writes the driver set with exactly the given servers. The number of them decides the outcome:
  // one lets the workflow start, while none or two are refused.
  void Servers(std::vector<std::string> servers) {
    ASSERT_TRUE(fake_->PutEntry(kSet, {{"objectClass", {"top", "Velkor-DriverSet"}},
                                       {"cn", {"Set"}},
                                       {"Velkor-ServerList", std::move(servers)}}));
  }
  // The objects whose named passwords were listed, in order.
  std::vector<std::string> Listed() {
    // The order is that of the requests received, so a test can tell a driver-first lookup from a
    // set-first one, and a lookup that stopped at the driver from one that went on.
    std::vector<std::string> out;
    for (const auto& r : Sent("146")) out.push_back(r["object"]);
    return out;
  }
};

TEST_F(HealthTest, WorkflowActionAnswer) {
  Request("Active");
  Values(kDriver, "Velkor-ShimAuthID", {"admin"});
  Values(kDriver, "Velkor-ShimConfigInfo", {Shim("h")}, true);
  // The stored key differs from the expected one in letter case only. The answer must still list
  // the server and must give the key in the handler's own spelling, which proves that the match
  // ignores case.
  Named(kDriver, {{"pravaneadminpassword FOR admin on http://h:8180/ctx", "d"}});
  auto a = harness_.Call("POST", kActionPath, kActionBody);
  ASSERT_EQ(a.status, 200) << a.body;
  // The body is compared as text, not as parsed JSON, so the order of the members and the closing
  // newline are part of what is tested.
  EXPECT_EQ(
      a.body,
      R"({"allowGroupRecipient":true,"provisioningDN":"cn=req,cn=Drv,cn=Set,o=system",)"
      R"("namedPasswordKey":"PravaneAdminPassword for admin on http://h:8180/ctx",)"
      R"("namedPasswordServers":["cn=srv,o=system"],"requiredParameter":["who"],"optionalParameter":["why"],)"
      R"("pravaneURL":"http://h:8180/ctx","authID":"admin"})"
      "\n");
  EXPECT_EQ(Listed(), std::vector<std::string>({kDriver}));  // the set is not read
}

// Stored documents that do not read are errors naming them, never a request without parameters or an
// application without an address.
TEST_F(HealthTest, WorkflowDocumentsThatDoNotReadAreErrors) {
  Values(kDriver, "Velkor-ShimAuthID", {"admin"});
  // Each case breaks one document and leaves the other readable, so the message has to name the
  // right attribute and entry. "&nbsp;" does it because XML predefines no such entity and neither
  // document declares it.
  struct Case {
    std::string name, requestXml, shim, message;
  } cases[] = {
      {"request", kRequestXml + "&nbsp;", Shim("h"),
       "The provisioning request stored in srvprvRequestXML of " + kRequest + " does not read: "},
      {"shim configuration", kRequestXml, Shim("h&nbsp;"),
       "The shim configuration stored in Velkor-ShimConfigInfo of " + kDriver + " does not read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_->PutEntry(kRequest, {{"objectClass", {"top", "srvprvRequest"}},
                                           {"cn", {"req"}},
                                           {"srvprvStatus", {"Active"}},
                                           {"srvprvRequestXML", {c.requestXml}}}));
    Values(kDriver, "Velkor-ShimConfigInfo", {c.shim}, true);
    auto a = harness_.Call("POST", kActionPath, kActionBody);
    EXPECT_EQ(a.status, 400);
    // Only the start of the message is compared, up to "does not read: ", because the reader's own
    // fault text follows it.
    EXPECT_NE(a.body.find(R"({"code":80,"message":")" + c.message), std::string::npos) << a.body;
  }
}

TEST_F(HealthTest, WorkflowActionCases) {
  const std::string key = "PravaneAdminPassword for admin on https://h:8180/ctx";
  // One row is a directory state and its outcome. For a refused request only code and message are
  // compared; keyServers and listed count for the 200 rows alone. The first row stores "active" in
  // lower case and expects a refusal, so the status must match "Active" exactly.
  struct Case {
    std::string name, status;
    std::vector<std::string> servers;
    std::string authID;
    std::vector<std::vector<std::string>> driverKeys, setKeys;
    int code;
    std::string message;
    nlohmann::json keyServers;
    std::vector<std::string> listed;
  } cases[] = {
      {"not active",
       "active",
       {kServer},
       "admin",
       {},
       {},
       400,
       "Provisioning Request Status is not active. Please select an Active Provisioning Request",
       nullptr,
       {}},
      {"no server",
       "Active",
       {},
       "admin",
       {},
       {},
       400,
       "The driver set containing the Pravane driver either has no servers associated with it or has more "
       "than 1 "
       "server associated with it.  Its workflows cannot be started.",
       nullptr,
       {}},
      {"two servers",
       "Active",
       {kServer, "cn=srv2,o=system"},
       "admin",
       {},
       {},
       400,
       "The driver set containing the Pravane driver either has no servers associated with it or has more "
       "than 1 "
       "server associated with it.  Its workflows cannot be started.",
       nullptr,
       {}},
      {"key held by the set",
       "Active",
       {kServer},
       "admin",
       {{"other"}},
       {{key}},
       200,
       "",
       nlohmann::json({kServer}),
       {kDriver, kSet}},
      {"key held by neither",
       "Active",
       {kServer},
       "admin",
       {{"other"}},
       {{"other"}},
       200,
       "",
       nlohmann::json::array(),
       {kDriver, kSet}},
      {"no auth id", "Active", {kServer}, "", {{key}}, {}, 200, "", nlohmann::json::array(), {}},
  };
  for (const auto& c : cases) {
    // Both clearings come before the setup of each case. Without an emptied request record
    // Listed() would also return the lookups of earlier rows, and the exact comparison below would
    // fail.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(fake_->ClearRequests());
    Request(c.status);
    Servers(c.servers);
    // The row with an empty authID writes no value here. It expects an empty key, no servers and
    // no password listing at all, even though the driver holds a matching key.
    if (!c.authID.empty()) Values(kDriver, "Velkor-ShimAuthID", {c.authID});
    Values(kDriver, "Velkor-ShimConfigInfo", {Shim("https://h")}, true);
    Named(kDriver, c.driverKeys);
    Named(kSet, c.setKeys);
    auto a = harness_.Call("POST", kActionPath, kActionBody);
    if (c.code != 200) {
      EXPECT_EQ(a.status, c.code) << c.name;
      EXPECT_EQ(nlohmann::json::parse(a.body), nlohmann::json({{"code", 80}, {"message", c.message}}))
          << c.name;
      continue;
    }
    ASSERT_EQ(a.status, 200) << c.name << a.body;
    auto body = nlohmann::json::parse(a.body);
    EXPECT_EQ(body["namedPasswordKey"], c.authID.empty() ? "" : key) << c.name;
    EXPECT_EQ(body["namedPasswordServers"], c.keyServers) << c.name;
    EXPECT_EQ(body["pravaneURL"], "https://h:8180/ctx") << c.name;
    // A key missing from the driver sends the lookup on to the set, so the rows without a driver
    // match expect the driver first and then the set.
    EXPECT_EQ(Listed(), c.listed) << c.name;
  }
}

TEST_F(HealthTest, ClearingAddsTheExtensionClassOnce) {
  // The same change is sent twice and only the request record is cleared between the rounds. The
  // class added in round 0 therefore stays on the driver, and round 1 shows that it is not written
  // again.
  const std::string change = R"({"op":"replace","path":"Velkor-Shown","value":["0"]})";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PATCH", kClearPath, change);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, R"({"code":0,"message":"Successfully cleared Driver Health Status."})"
                      "\n");
    auto modifies = Received("modify");
    // This has to be an ASSERT, since the lines below index the vector and call back() on it.
    ASSERT_EQ(modifies.size(), round == 0 ? 2u : 1u);
    if (round == 0) {
      // Operation 2 is LDAP's replace, which drops every value not listed. The class change must
      // therefore carry the driver's existing classes along with the new one.
      EXPECT_EQ(modifies[0].json["changes"],
                nlohmann::json::parse(R"([{"operation":2,"type":"objectClass",)"
                                      R"("values":["top","Velkor-Driver","Velkor-uiExtensions"]}])"));
    }
    // The requested change is the last modify in both rounds: the second of two in round 0, after
    // the class, and the only one in round 1.
    EXPECT_EQ(modifies.back().json["changes"],
              nlohmann::json::parse(R"([{"operation":2,"type":"Velkor-Shown","values":["0"]}])"));
  }
  auto refused = harness_.Call("PATCH", kClearPath, R"({"op":"Add","path":"Velkor-Shown","value":["0"]})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(nlohmann::json::parse(refused.body),
            nlohmann::json({{"code", 80}, {"message", "operation is not valid"}}));
  // A member the body does not know is refused with 400 and no text, unlike the refused operation
  // above, which is answered with code 80 and a message.
  auto unknown = harness_.Call("PATCH", kClearPath, R"({"op":"replace","path":"a","value":["0"],"x":1})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, "");
}

}  // namespace
}  // namespace quellis::trell_extensions
