// Application queries of the entitlements page against the fake directory server: the entitlements
// driver cn=RBE running on cn=srv, and cn=Drv offering Group (query-app, its cache filled), Account and
// others; the engine's answers to the query (.153) are scripted per test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "handlers/entitlement/entitlement_testing.hpp"

namespace quellis::entitlement {
namespace {

using testing::kDrv;
using testing::kTypedServer;

// Both routes of the page hang off this prefix. Query appends queryForEntitlements, which asks the
// engine, or queryForEntitlementsCached, which reads the stored attribute.
const std::string kPage = "/TrellAPI/v1/fakedir-tree/rbe/entitlementsPage/";
const std::string kGroup = "cn=Group," + kDrv;
const std::string kAccount = "cn=Account," + kDrv;
const std::string kQueryOID = "2.16.840.1.113719.1.14.100.153";
const std::string kCacheAttr = "Velkor-SPCachedExternalQuery";
// The cache the fake tree gives Group.
const std::string kStoredCache =
    "<items>\r\n\t<item>\r\n\t\t<item-display-name>Cached</item-display-name>\r\n"
    "\t\t<item-description>from the cache</item-description>\r\n\t\t<item-value>g0</item-value>\r\n"
    "\t</item>\r\n</items>\r\n";
// The leading x stands before the markup, so the values come out only if the reader skips to the
// XML. The second instance has two cn values, old and then G2, and the expected name is G2: the
// later one wins.
const std::string kAnswer =
    "x<skarn><output><instance src-dn=\"g1\"><attr attr-name=\"cn\"><value>G1</value></attr></instance>"
    "<instance src-dn=\"g2\"><attr attr-name=\"cn\"><value>old</value></attr><attr attr-name=\"cn\">"
    "<value>G2</value></attr></instance></output></skarn>";
// The same two values in the stored form, compared byte for byte: tabs, CRLF line ends and an
// empty description element all count.
const std::string kAnswerCache =
    "<items>\r\n\t<item>\r\n\t\t<item-display-name>G1</item-display-name>\r\n"
    "\t\t<item-description></item-description>\r\n\t\t<item-value>g1</item-value>\r\n\t</item>\r\n"
    "\t<item>\r\n\t\t<item-display-name>G2</item-display-name>\r\n"
    "\t\t<item-description></item-description>\r\n\t\t<item-value>g2</item-value>\r\n\t</item>\r\n"
    "</items>\r\n";
// The descriptions are empty strings because the answer carries only cn. The keys stay in the
// JSON, since an ExternalQueryValue is written with all three of them.
const nlohmann::json kAnswerValues = nlohmann::json::parse(
    R"([{"name":"G1","description":"","uniqueID":"g1"},{"name":"G2","description":"","uniqueID":"g2"}])");

// Policy, driver set and driver are fixed, so the tests steer a query by the entitlement DN alone.
std::string Body(const std::string& entitlementDN) {
  return nlohmann::json{{"entitlementPolicyDN", testing::kPolicy},
                        {"driverSetDN", testing::kSet},
                        {"driverDN", kDrv},
                        {"entitlementDN", entitlementDN}}
      .dump();
}

class QueryTest : public testing::EntitlementTest {
 protected:
  void SetUp() override {
    EntitlementTest::SetUp();
    // A failed ASSERT in the base SetUp only leaves that function, so without this check the tree
    // would be set up on a fixture that did not start.
    if (HasFatalFailure()) return;
    DriverEntitlementsTree();
    Running();
  }

  // How the engine answers the query: a text (none: a reply without data), or a refusal.
  void Answer(std::optional<std::string> text) {
    nlohmann::json row{{"action", "command"}, {"contains", ""}};
    if (text) row["text"] = *text;
    // A failed ASSERT here ends only this helper. The failure is recorded, but the calling test
    // runs on.
    ASSERT_TRUE(Engine(row));
  }

  // Returns the whole response, whatever its status, so that tests of failures can use it too.
  testsupport::Answer Query(const std::string& entitlementDN, bool cached = false) {
    return harness_.Call("POST", kPage + (cached ? "queryForEntitlementsCached" : "queryForEntitlements"),
                         Body(entitlementDN));
  }

  // "queryResponses" of each listed entitlement that has them, by entitlement DN.
  static std::map<std::string, nlohmann::json> Responses(const testsupport::Answer& a) {
    std::map<std::string, nlohmann::json> out;
    auto page = nlohmann::json::parse(a.body, nullptr, false);
    // EXPECT with a return of its own, because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_FALSE(page.is_discarded()) << a.body;
    if (page.is_discarded()) return out;
    // The writer leaves out entitlementsList when it is empty, hence the default of an empty
    // array.
    for (const auto& e : page["driverEntitlements"].value("entitlementsList", nlohmann::json::array())) {
      // The writer omits queryResponses when there are no values, so an empty map means that no
      // listed entitlement got any.
      if (e.contains("queryResponses")) out[e.value("entitlementDN", "")] = e["queryResponses"];
    }
    return out;
  }

  // Reads the fake's tree directly, past the handlers, so it shows what was really stored. It
  // gives nullopt both for an entry without the attribute and for a tree that could not be read,
  // the latter with a recorded failure.
  std::optional<std::vector<std::string>> StoredCache(const std::string& dn) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    if (!tree || !(*tree)[dn].contains(kCacheAttr)) return std::nullopt;
    return (*tree)[dn][kCacheAttr].get<std::vector<std::string>>();
  }
};

TEST_F(QueryTest, FreshValuesReplaceTheCacheAndAreReadBackFromIt) {
  Answer(kAnswer);
  auto a = Query(kGroup);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Responses(a), (std::map<std::string, nlohmann::json>{{kGroup, kAnswerValues}}));

  // The driver's query document goes to the one server of the entitlements driver.
  auto sent = EngineFields(kQueryOID);
  // ASSERT, because sent[0] is indexed below.
  ASSERT_EQ(sent.size(), 1u);
  const auto page = nlohmann::json::parse(a.body);
  // The query document is taken from the page itself, so the check ties what the engine received
  // to what the client was shown for Group.
  std::string queryApp;
  for (const auto& e : page["driverEntitlements"]["entitlementsList"]) {
    if (e.value("entitlementDN", "") == kGroup) queryApp = e.value("queryApp", "");
  }
  ASSERT_FALSE(queryApp.empty()) << a.body;
  EXPECT_EQ(sent[0]["texts"], nlohmann::json({kDrv, kTypedServer, queryApp}));
  EXPECT_EQ(sent[0]["numbers"], nlohmann::json({10}));

  // The cache went to the directory as the document itself, replacing the old one.
  std::vector<nlohmann::json> writes;
  for (auto& m : Received("modify")) writes.push_back(m.json["changes"]);
  // Operation 2 is LDAP's replace. The comparison covers all the modifies received, so a second
  // write, or a delete followed by an add, would fail here.
  EXPECT_EQ(writes, std::vector<nlohmann::json>({nlohmann::json::array(
                        {{{"operation", 2}, {"type", kCacheAttr}, {"values", {kAnswerCache}}}})}));
  EXPECT_EQ(StoredCache(kGroup), std::vector<std::string>{kAnswerCache});

  // Drops the requests of the first query; otherwise its engine call would still be counted in the
  // last check of this test.
  ASSERT_TRUE(fake_->ClearRequests());
  auto cached = Query(kGroup, true);
  ASSERT_EQ(cached.status, 200) << cached.body;
  EXPECT_EQ(Responses(cached), (std::map<std::string, nlohmann::json>{{kGroup, kAnswerValues}}));
  // The same values without an engine call: they came from the attribute just written.
  EXPECT_TRUE(EngineFields(kQueryOID).empty());
}

// An unknown entitlement is no error: the engine is still asked and the page answers 200, but no
// entry carries the values.
TEST_F(QueryTest, AnEntitlementTheListDoesNotKnowIsAskedForWithoutDriverAndDocument) {
  Answer(kAnswer);
  auto a = Query("cn=Nothing," + kDrv);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Responses(a).empty()) << a.body;
  auto sent = EngineFields(kQueryOID);
  ASSERT_EQ(sent.size(), 1u);
  // One text instead of the three sent for Group: the driver DN and the document are left out of
  // the list, not sent as empty strings.
  EXPECT_EQ(sent[0]["texts"], nlohmann::json({kTypedServer}));
  EXPECT_EQ(sent[0]["numbers"], nlohmann::json({10}));
}

// A successful answer without instances counts as a result, so it replaces the old values. The
// attribute stays, holding a document with no items, and the entry g0 is gone.
TEST_F(QueryTest, AnAnswerWithoutInstancesLeavesAnEmptyCache) {
  Answer(R"(<skarn><output><status level="success"/></output></skarn>)");
  auto a = Query(kGroup);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(Responses(a).empty()) << a.body;
  EXPECT_EQ(StoredCache(kGroup), std::vector<std::string>{"<items></items>\r\n"});
}

TEST_F(QueryTest, FailedQueriesAnswerTheirErrorAndKeepTheCache) {
  // When refusal is set the loop scripts that code and ignores text. Otherwise text goes to
  // Answer, where none means a reply without data.
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::optional<int> refusal;  // the engine refuses the query with this code
    int status;
    std::string body;  // empty: only the code is checked
  };
  // A status of level error is told by its text: "down" follows the message key and the DN comes
  // last. With no text the key gains .NoReason instead. A refusal by the engine keeps its own
  // code, 53, and is answered 403, while the other cases are 400 with code 80.
  const std::vector<Case> cases = {
      {"failed status",
       R"(<skarn><output><status level="error">down</status></output></skarn>)",
       {},
       400,
       R"({"code":80,"message":"SharedProfiles.Error.QueryAppFailed down )" + kGroup + "\"}\n"},
      {"failed status without text",
       R"(<skarn><output><status level="error"/></output></skarn>)",
       {},
       400,
       R"({"code":80,"message":"SharedProfiles.Error.QueryAppFailed.NoReason )" + kGroup + "\"}\n"},
      {"no data", std::nullopt, {}, 400, ""},
      {"no XML in the text", "plain words", {}, 400, ""},
      {"not XML", "<skarn><output>", {}, 400, ""},
      {"no output",
       "<skarn><input/></skarn>",
       {},
       400,
       R"({"code":80,"message":"invalid application query answer: no output"})"
       "\n"},
      {"refused by the engine", std::nullopt, 53, 403,
       R"({"code":53,"message":"busy"})"
       "\n"},
  };
  for (const auto& c : cases) {
    // The engine's rows and Group's cache as the fixture put them.
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    ASSERT_TRUE(Engine({{"action", "entitlement_tree"}}));
    DriverEntitlementsTree();
    Running();
    if (c.refusal) {
      ASSERT_TRUE(
          Engine({{"action", "command"}, {"contains", ""}, {"code", *c.refusal}, {"message", "busy"}}));
    } else {
      Answer(c.text);
    }
    auto a = Query(kGroup);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.name;
    } else {
      // For these cases the wording is left open and only the code is pinned.
      EXPECT_NE(a.body.find("\"code\":80"), std::string::npos) << c.name << ": " << a.body;
    }
    // One request per pass and not a running total, so the reset at the top of the loop has to
    // drop the recorded requests as well.
    EXPECT_EQ(EngineFields(kQueryOID).size(), 1u) << c.name;
    // No write was even tried, which is stronger than finding the old cache still in place.
    EXPECT_TRUE(Received("modify").empty()) << c.name;
    EXPECT_EQ(StoredCache(kGroup), std::vector<std::string>{kStoredCache}) << c.name;
  }
}

// The values come from the engine's answer, so losing the cache write costs the client nothing:
// the page is complete, the old cache stays and the failure goes to the log.
TEST_F(QueryTest, ARefusedCacheWriteStillAnswersTheValues) {
  Answer(kAnswer);
  ASSERT_TRUE(fake_->Script(
      testpeers::Rule().Op("modify").Dn(kGroup).Times(1).Then(testpeers::Reply::Result(50, "", "no write"))));
  auto a = Query(kGroup);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Responses(a), (std::map<std::string, nlohmann::json>{{kGroup, kAnswerValues}}));
  EXPECT_EQ(StoredCache(kGroup), std::vector<std::string>{kStoredCache});
  EXPECT_NE(Log().find("Error while writing the query cache"), std::string::npos) << Log();
}

// No engine answer is scripted, since none of these calls may reach the engine.
TEST_F(QueryTest, CachedValues) {
  auto group = Query(kGroup, true);
  ASSERT_EQ(group.status, 200) << group.body;
  EXPECT_EQ(Responses(group),
            (std::map<std::string, nlohmann::json>{
                {kGroup, nlohmann::json::parse(
                             R"([{"name":"Cached","description":"from the cache","uniqueID":"g0"}])")}}));

  // Never queried: no values.
  auto account = Query(kAccount, true);
  ASSERT_EQ(account.status, 200) << account.body;
  EXPECT_TRUE(Responses(account).empty()) << account.body;
  EXPECT_TRUE(EngineFields(kQueryOID).empty());

  // A search that returns no entry.
  ASSERT_TRUE(
      fake_->Script(testpeers::Rule().Op("search").Dn(kAccount).Times(0).Then(testpeers::Reply::Result(0))));
  // A search that succeeds without an entry is a 404 with code 16, LDAP's noSuchAttribute, whereas
  // Account, found but without values, was a plain 200 above.
  auto none = Query(kAccount, true);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"code":16,"message":"No Velkor-SPCachedExternalQuery attribute on object "})"
                       "\n");
}

TEST_F(QueryTest, TheQueryNeedsSupervisorOnTheDriver) {
  Answer(kAnswer);
  const std::string user(trell_extensions::testing::kUser);
  // These rights hold for both passes, so the entry rights on the driver are what decides between
  // them.
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", user},
                      {"dn", testing::kDriver},
                      {"rights", {{"Velkor-State", 2}, {"Velkor-DriverStartOption", 2}}}}));
  harness_.SignIn(MakeSession(false));
  // The order matters: the pass with 16, the supervisor right, rewrites the cache, and the refused
  // pass expects the fixture's cache to be there still. With 16 first that check would fail.
  for (int entryRights : {1, 16}) {
    ASSERT_TRUE(Engine({{"action", "rights"},
                        {"trustee", user},
                        {"dn", kDrv},
                        {"rights", {{"[Entry Rights]", entryRights}, {"Velkor-State", 2}}}}));
    // Keeps the engine calls of one pass out of the count of the next.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = Query(kGroup);
    if (entryRights == 16) {
      EXPECT_EQ(a.status, 200) << a.body;
      EXPECT_EQ(EngineFields(kQueryOID).size(), 1u);
    } else {
      EXPECT_EQ(a.status, 403) << a.body;
      EXPECT_NE(a.body.find("\"code\":50"), std::string::npos) << a.body;
      // The refusal comes before the engine is asked, not after its answer.
      EXPECT_TRUE(EngineFields(kQueryOID).empty());
      EXPECT_EQ(StoredCache(kGroup), std::vector<std::string>{kStoredCache});
    }
  }
}

}  // namespace
}  // namespace quellis::entitlement
