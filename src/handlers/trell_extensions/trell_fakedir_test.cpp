// The synchronization frame, utilities, reader, search and rights check against the fake directory
// server with its engine model and driver tree.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/search.hpp"
#include "handlers/trell_extensions/server_specific.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "models/codec.hpp"

namespace quellis::trell_extensions {
namespace {

using testing::kPrivilegesOID;
using testing::kServerSpecificOID;
using testing::kTree;
using testing::kUser;

// Drives the synchronization routes and their helpers against the fake server, and checks both the
// answer and the requests the server recorded. A test seeds the engine model through Values or
// Engine, acts through harness_.Call or a direct call with session_, then reads Received. Recorded
// requests pile up within a test, so loops that count them call ClearRequests for each case. A
// session from MakeSession(true) causes no rights request, while one from MakeSession(false) has
// the rights of kUser asked for before the engine is read.
const std::string kSearchTarget = "/TrellAPI/v1/fakedir-tree/o=system/cn=Set/serverSpecificSearch";
// Sent to kSearchTarget, this finds cn=Drv and then cn=Drv2 below cn=Set. The raw string needs its
// j delimiter because the filter ends in a parenthesis followed by a quote, which would close a
// plain raw string.
const std::string kStateBody =
    R"j({"serverDN":"cn=srv,o=system","scope":"one","filter":"(objectClass=Velkor-Driver)","attributes":["Velkor-State"]})j";

// The empty fixtures give each group its own suite, and the base starts and deletes a fake per
// suite. They share the base's one static fake_ pointer, which works because googletest runs
// suites one after another.
class TrellFrameTest : public testing::TrellFakeTest {};
class TrellUtilitiesFakeTest : public testing::TrellFakeTest {};
class ServerSpecificReaderTest : public testing::TrellFakeTest {};
class ServerSpecificSearchTest : public testing::TrellFakeTest {};
class EngineRightsTest : public testing::TrellFakeTest {};

// Renders an object as JSON text for exact comparison. Finish comes before the return, and the
// wanted texts end in a newline.
std::string Json(const models::Rdn& rdn) {
  std::string out;
  json::Writer w(out);
  models::WriteJson(w, rdn);
  w.Finish();
  return out;
}

TEST_F(TrellFrameTest, RefusalsBeforeTheWorker) {
  // Both sessions are signed in up front, and the loop picks one by its token; an empty token
  // stands for a request without a session.
  const std::string withEngine = harness_.SignIn(MakeSession(true, true));
  const std::string withoutEngine = harness_.SignIn(MakeSession(true, false));
  struct Case {
    std::string name, session, tree;
    int status;
    // Compared exactly, so a 404 must come with an empty body. The second row fixes the order of
    // the checks: without an engine, a wrong tree name still gives 404 and not the 400 for a
    // mismatch.
    std::string body;
  } cases[] = {
      {"no engine", withoutEngine, "fakedir-tree", 404, ""},
      {"no engine, another tree", withoutEngine, "other", 404, ""},
      {"tree name in another case", withEngine, "FAKEDIR-TREE", 400, "\"Treename mismatch\"\n"},
      {"no session", "", "fakedir-tree", 401, "\"Token not found\"\n"},
  };
  for (const auto& c : cases) {
    harness_.UseSession(c.session);
    auto a =
        harness_.Call("POST", "/TrellAPI/v1/" + c.tree + "/o=system/cn=Set/serverSpecificSearch", kStateBody);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.body) << c.name;
  }
  // The log is not cleared inside the loop, so this covers the four cases together: none of them
  // reached the directory.
  EXPECT_TRUE(Received("search").empty());
}

TEST_F(TrellUtilitiesFakeTest, SearchScopesOutsideTheThreeSearchTheSubtree) {
  // LDAP knows the scopes 0, 1 and 2. Here 5 and -1 go out as 2, the whole subtree, while 1 is
  // sent unchanged.
  for (int scope : {5, -1, 1}) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto r = LDAPSearchGeneric("o=system", scope, "(objectClass=*)", {"cn"}, session_);
    ASSERT_TRUE(r) << r.error().Text();
    auto sent = Received("search");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json["scope"], scope == 1 ? 1 : 2) << scope;
    EXPECT_EQ(sent[0].json["deref"], 0);
  }
}

TEST_F(TrellUtilitiesFakeTest, ModifyStopsBeforeSendingAtTheFirstBadModification) {
  // Modifications are checked in order and the first bad one decides: two values for the
  // single-valued Velkor-State are reported although a later op is bad as well. In the last row
  // the number 3 goes out as the string "3", and a delete without a value becomes operation 1 with
  // an empty value list, which in LDAP removes the whole attribute.
  struct Case {
    std::string name;
    nlohmann::json body;
    uint16_t code;
    std::string message;
    // A refusal must leave the directory untouched, even where an earlier modification in the list
    // was valid.
    bool sent;
  } cases[] = {
      {"op in another case",
       {{{"op", "Add"}, {"path", "cn"}, {"value", {"x"}}}},
       80,
       "operation is not valid",
       false},
      {"value before a later bad op",
       {{{"op", "replace"}, {"path", "Velkor-State"}, {"value", {1, 2}}}, {{"op", "bad"}, {"path", "cn"}}},
       80,
       "attribute is single valued",
       false},
      {"replace then delete all",
       {{{"op", "replace"}, {"path", "Velkor-State"}, {"value", 3}}, {{"op", "delete"}, {"path", "cn"}}},
       0,
       "",
       true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto mods = models::DecodeRdnPatchRequests(c.body);
    ASSERT_TRUE(mods) << c.name;
    auto [err, body] = LDAPModifyGeneric("cn=Drv,cn=Set,o=system", *mods, session_);
    // A refused modification is reported in the returned body with code 80, while err stays empty.
    // The streamed text is evaluated only when the expectation fails, so an empty err is not
    // dereferenced.
    EXPECT_FALSE(err) << c.name << ": " << err->Text();
    EXPECT_EQ(body.Code, c.code) << c.name;
    EXPECT_EQ(body.Message, c.message) << c.name;
    auto sent = Received("modify");
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(sent[0].json["changes"][0]["values"][0], "3") << c.name;
      EXPECT_EQ(sent[0].json["changes"][1]["operation"], 1) << c.name;
      EXPECT_TRUE(sent[0].json["changes"][1]["values"].empty()) << c.name;
    }
  }
}

TEST_F(TrellUtilitiesFakeTest, ObjectClassTestIsCaseExact) {
  EXPECT_TRUE(IsObjectOfType("cn=Drv,cn=Set,o=system", "Velkor-Driver", session_));
  // LDAP matches class names without regard to case, so a filter alone would accept this spelling;
  // the helper has to compare the name itself.
  EXPECT_FALSE(IsObjectOfType("cn=Drv,cn=Set,o=system", "velkor-driver", session_));
  // A missing entry is answered with false, the same as an entry of another class.
  EXPECT_FALSE(IsObjectOfType("cn=Missing,o=system", "Velkor-Driver", session_));
}

TEST_F(TrellUtilitiesFakeTest, NamePathFollowsTheFirstEntryOfEqualNames) {
  // Two top entries share the value dup, and the one put first must win, so the order of these two
  // calls matters.
  ASSERT_TRUE(fake_->PutEntry("o=dup", {{"objectClass", {"organization"}}}));
  ASSERT_TRUE(fake_->PutEntry("ou=dup", {{"objectClass", {"organizationalUnit"}}}));
  ASSERT_TRUE(fake_->PutEntry("cn=x,ou=dup", {{"objectClass", {"device"}}}));
  ASSERT_TRUE(fake_->PutEntry("cn=y,o=dup", {{"objectClass", {"device"}}}));
  EXPECT_EQ(getTarnDNFromSlashDN({"dup"}, true, "", session_), "o=dup");
  EXPECT_EQ(getTarnDNFromSlashDN({"dup", "y"}, true, "", session_), "cn=y,o=dup");
  // The entry x exists only below ou=dup. The path has already settled on o=dup and does not go
  // back to try the other one, so the result is empty.
  EXPECT_EQ(getTarnDNFromSlashDN({"dup", "x"}, true, "", session_), "");
  // With false as the second argument, the path starts below the given DN instead of at the top of
  // the tree.
  EXPECT_EQ(getTarnDNFromSlashDN({"Drv2"}, false, "cn=Set,o=system", session_), "cn=Drv2,cn=Set,o=system");
  EXPECT_EQ(getTarnDNFromSlashDN({}, true, "", session_), "");
}

TEST_F(ServerSpecificReaderTest, OrdinaryNamesShareOneRequestAndStreamNamesGoOneByOne) {
  const std::string drv = "cn=Drv,cn=Set,o=system";
  Values(drv, "Velkor-State", {"2"});
  Values(drv, "Velkor-Values", {"a", "b", "c"});
  // The final true makes this a stream value, which is requested by itself and returned as base64.
  Values(drv, "Velkor-ShimConfigInfo", {"<x/>"}, true);
  auto r = ReadServerSpecificAttrsOverride(
      drv, "cn=srv,o=system", {"Velkor-ShimConfigInfo", "Velkor-State", "Velkor-Values"}, session_, false);
  ASSERT_TRUE(r) << r.error().Text();
  // The forms differ by attribute: the stream value is the base64 of its four characters,
  // Velkor-State is a bare number, and Velkor-Values is an array.
  EXPECT_EQ(Json(*r), R"({"dn":")" + drv +
                          R"(","attributes":{"Velkor-ShimConfigInfo":"PHgvPg==","Velkor-State":2,)"
                          R"("Velkor-Values":["a","b","c"]}})"
                          "\n");
  auto sent = Received(kServerSpecificOID);
  ASSERT_EQ(sent.size(), 2u);
  const std::string object = ".cn=Drv.cn=Set.o=system.T=fakedir-tree.";
  const std::string server = ".cn=srv.o=system.T=fakedir-tree.";
  // The stream name was asked for first, yet the two ordinary names go out first, together, with
  // count 2. The whole engine object is compared, so an added or missing field fails too. Object
  // and server are dotted names ending in the tree, not the comma form the caller passed.
  EXPECT_EQ(sent[0].json["engine"], (nlohmann::json{{"object", object},
                                                    {"server", server},
                                                    {"timeout", 1},
                                                    {"type", 0},
                                                    {"count", 2},
                                                    {"names", {"Velkor-State", "Velkor-Values"}}}));
  EXPECT_EQ(sent[1].json["engine"]["names"], nlohmann::json({"Velkor-ShimConfigInfo"}));
  EXPECT_EQ(sent[1].json["engine"]["count"], 1);
  EXPECT_TRUE(Received(kPrivilegesOID).empty());  // a simple-bind session is not checked

  // An empty name list must give an empty map without asking the engine, so the requests of the
  // first read are cleared away first.
  ASSERT_TRUE(fake_->ClearRequests());
  auto none = ReadServerSpecificAttrsOverride(drv, "cn=srv,o=system", {}, session_, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->attributes.empty());
  EXPECT_TRUE(Received("extended").empty());
}

TEST_F(ServerSpecificReaderTest, SecretsAreMasked) {
  struct Case {
    std::string name;
    bool masked;
  } cases[] = {
      {"Feldane:Login Secret", true},
      {"Feldane:Login Configuration", true},
      // The client chooses the spelling: names are compared without regard to letter case.
      {"feldane:login secret", true},
      {"FELDANE:LOGIN CONFIGURATION", true},
      {"Velkor-Hidden", true},
      {"velkor-HIDDEN", true},
      {"Velkor-Shown", false},
      {"VELKOR-SHOWN", false},
      {"Velkor-Values", false},
      {"Velkor:Native Secret", true},
      {"velkor:native secret", true},
      // With the native-name map complete, an attribute with a native name is found only under it.
      {"velkorNativeSecret", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsContentSuppressed(kTree, c.name), c.masked) << c.name;
  // The caches of this tree were never filled. The Feldane names are masked by name alone, while
  // Velkor-Hidden is masked only where the tree's schema is known.
  EXPECT_TRUE(IsContentSuppressed("empty-tree", "Feldane:Login Secret"));
  EXPECT_TRUE(IsContentSuppressed("empty-tree", "feldane:LOGIN secret"));
  EXPECT_FALSE(IsContentSuppressed("empty-tree", "Velkor-Hidden"));

  const std::string drv = "cn=Drv,cn=Set,o=system";
  Values(drv, "Velkor-ShimSecret", {"<secret/>"}, true);
  Values(drv, "Velkor-Hidden", {"h1", "h2"});
  Values(drv, "Velkor-Shown", {"s"});
  auto r = ReadServerSpecificAttrsOverride(
      drv, "cn=srv,o=system", {"Velkor-ShimSecret", "Velkor-Hidden", "Velkor-Shown"}, session_, false);
  ASSERT_TRUE(r) << r.error().Text();
  // The map holds JSON text, so the quotes belong to the value. A masked stream value keeps its
  // base64 form: this is the word Suppressed, encoded.
  EXPECT_EQ(r->attributes.at("Velkor-ShimSecret"), "\"U3VwcHJlc3NlZA==\"");
  // Two values were stored, but the mask is a single element, so their number does not show
  // either.
  EXPECT_EQ(r->attributes.at("Velkor-Hidden"), "[\"Suppressed\"]");
  EXPECT_EQ(r->attributes.at("Velkor-Shown"), "[\"s\"]");

  // The engine answers under the spelling it was asked with; another spelling is masked all the same.
  Values(drv, "velkor-hidden", {"h3"});
  Values(drv, "FELDANE:LOGIN SECRET", {"f1"});
  auto other = ReadServerSpecificAttrsOverride(drv, "cn=srv,o=system",
                                               {"velkor-hidden", "FELDANE:LOGIN SECRET"}, session_, false);
  ASSERT_TRUE(other) << other.error().Text();
  // Without this check an empty map would skip the loop below and the test would pass having
  // compared nothing.
  ASSERT_EQ(other->attributes.size(), 2u) << Json(*other);
  for (const auto& [name, value] : other->attributes) {
    EXPECT_NE(value.find("Suppressed"), std::string::npos) << name << ": " << value;
    EXPECT_EQ(value.find("h3"), std::string::npos) << name;
    EXPECT_EQ(value.find("f1"), std::string::npos) << name;
  }
}

TEST_F(ServerSpecificReaderTest, AFailedStreamRequestReturnsItsErrorAndNoMap) {
  const std::string drv = "cn=Drv,cn=Set,o=system";
  Values(drv, "Velkor-State", {"2"});
  Values(drv, "Velkor-ShimConfigInfo", {"<x/>"}, true);
  // The rule names one attribute, so the other two reads succeed and the error comes from
  // Velkor-ShimSecret alone.
  ASSERT_TRUE(Engine({{"action", "fail"}, {"name", "Velkor-ShimSecret"}, {"code", 53}, {"message", "busy"}}));
  auto r = ReadServerSpecificAttrsOverride(drv, "cn=srv,o=system",
                                           {"Velkor-State", "Velkor-ShimConfigInfo", "Velkor-ShimSecret"},
                                           session_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().ResultCode, 53);
  // One request carries Velkor-State and each of the two stream names has its own. The values
  // already read are given up when one of them fails.
  EXPECT_EQ(Received(kServerSpecificOID).size(), 3u);
}

TEST_F(ServerSpecificSearchTest, ValuesOfEveryEntryInSearchOrder) {
  Values("cn=Drv,cn=Set,o=system", "Velkor-State", {"2"});
  Values("cn=Drv2,cn=Set,o=system", "Velkor-State", {"0"});
  auto a = harness_.Call("POST", kSearchTarget, kStateBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"objects":[{"dn":"cn=Drv,cn=Set,o=system","attributes":{"Velkor-State":2}},)"
                    R"({"dn":"cn=Drv2,cn=Set,o=system","attributes":{"Velkor-State":0}}]})"
                    "\n");
  auto searches = Received("search");
  ASSERT_EQ(searches.size(), 1u);
  // The path names the container from the top down, o=system/cn=Set, and the search base is the
  // same name reversed into a DN.
  EXPECT_EQ(searches[0].json["base"], "cn=Set,o=system");
  EXPECT_EQ(searches[0].json["scope"], 1);
  EXPECT_EQ(searches[0].json["filter"], "(objectClass=Velkor-Driver)");
  // The entries come from one search, but the engine is read once per entry: two drivers, two
  // requests.
  EXPECT_EQ(Received(kServerSpecificOID).size(), 2u);
  EXPECT_TRUE(Received(kPrivilegesOID).empty());
}

// Scope words are matched in lower case, so "SUB" is refused just like an empty scope, with an
// empty body. Null or missing attributes are accepted: the entries are listed with empty attribute
// objects and the engine is not asked.
TEST_F(ServerSpecificSearchTest, BodiesAndAnswers) {
  struct Case {
    std::string name, method, body;
    int status;
    std::string answer;
    size_t engineRequests;
  } cases[] = {
      {"nothing found", "POST", R"j({"serverDN":"cn=srv,o=system","scope":"one","filter":"(cn=none)"})j", 200,
       "{\"objects\":[]}\n", 0},
      {"scope in capitals", "POST", R"j({"scope":"SUB","filter":"(objectClass=*)"})j", 400, "", 0},
      {"empty scope", "POST", R"j({"scope":"","filter":"(objectClass=*)"})j", 400, "", 0},
      {"GET", "GET", kStateBody, 400, "", 0},
      {"not JSON", "POST", "{", 400, "", 0},
      {"attributes null", "POST",
       R"j({"serverDN":"cn=srv,o=system","scope":"one","filter":"(objectClass=Velkor-Driver)","attributes":null})j",
       200,
       R"({"objects":[{"dn":"cn=Drv,cn=Set,o=system","attributes":{}},{"dn":"cn=Drv2,cn=Set,o=system","attributes":{}}]})"
       "\n",
       0},
      {"attributes missing", "POST", R"j({"serverDN":"cn=srv,o=system","scope":"base","filter":"(cn=Set)"})j",
       200,
       R"({"objects":[{"dn":"cn=Set,o=system","attributes":{}}]})"
       "\n",
       0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call(c.method, kSearchTarget, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
    // Counts extended requests of any OID, so a rights check would be noticed here as well as an
    // engine read.
    EXPECT_EQ(Received("extended").size(), c.engineRequests) << c.name;
  }
}

TEST_F(ServerSpecificSearchTest, AFailedReadKeepsTheEntryAndARefusedSearchIsItsError) {
  Values("cn=Drv2,cn=Set,o=system", "Velkor-State", {"1"});
  // Tied to the object of the first driver, so the read of the second one still succeeds.
  ASSERT_TRUE(
      Engine({{"action", "fail"}, {"object", ".cn=Drv.cn=Set.o=system.T=fakedir-tree."}, {"code", 53}}));
  auto a = harness_.Call("POST", kSearchTarget, kStateBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"objects":[{"dn":"cn=Drv,cn=Set,o=system","attributes":{}},)"
                    R"({"dn":"cn=Drv2,cn=Set,o=system","attributes":{"Velkor-State":1}}]})"
                    "\n");
  // The answer is a 200 with an empty attribute object for the failed entry, so the log is where
  // the failure shows.
  EXPECT_NE(Log().find("Unable to read server specific data:LDAP Result Code 53"), std::string::npos)
      << Log();

  auto missing =
      harness_.Call("POST", "/TrellAPI/v1/fakedir-tree/o=system/cn=Nope/serverSpecificSearch", kStateBody);
  // A failed search, unlike a failed read, ends the request: LDAP code 32 becomes a 404 and the
  // LDAP error is the body.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"code\":32,\"message\":\"no such entry\",\"matchedDN\":\"o=system\"}\n");
}

TEST_F(EngineRightsTest, ASessionBoundAsTheServiceAccountReadsOnlyWhatItsUserMayRead) {
  Values("cn=Drv,cn=Set,o=system", "Velkor-State", {"2"});
  Values("cn=Drv2,cn=Set,o=system", "Velkor-State", {"0"});
  // The value 16 on the entry satisfies RequireSupervisor in the next test, but it does not open
  // the attribute here: Velkor-State with right 1 stays unread on this driver, while right 2 on
  // the second driver lets it through.
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", kUser},
                      {"dn", "cn=Drv,cn=Set,o=system"},
                      {"rights", {{"[Entry Rights]", 16}, {"Velkor-State", 1}}}}));
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", kUser},
                      {"dn", "cn=Drv2,cn=Set,o=system"},
                      {"rights", {{"Velkor-State", 2}}}}));
  // Replaces the simple-bind session that SetUp signed in, so the rights of kUser now decide.
  harness_.SignIn(MakeSession(false));
  auto a = harness_.Call("POST", kSearchTarget, kStateBody);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"objects":[{"dn":"cn=Drv,cn=Set,o=system","attributes":{}},)"
                    R"({"dn":"cn=Drv2,cn=Set,o=system","attributes":{"Velkor-State":0}}]})"
                    "\n");
  auto reads = Received(kServerSpecificOID);
  // The check comes before the read, per entry: two checks went out and one engine read followed.
  // The refused driver stays in the answer with no attributes.
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].json["engine"]["object"], ".cn=Drv2.cn=Set.o=system.T=fakedir-tree.");
  auto checks = Received(kPrivilegesOID);
  ASSERT_EQ(checks.size(), 2u);
  for (const auto& c : checks) {
    EXPECT_EQ(c.json["engine"]["trustee"], kUser);
    // One request asks for the entry rights and the attribute together. The user is named as the
    // trustee in the request itself, not through a control.
    EXPECT_EQ(c.json["engine"]["names"], nlohmann::json({"[Entry Rights]", "Velkor-State"}));
    EXPECT_FALSE(c.json.contains("controls"));
  }
}

TEST_F(EngineRightsTest, SupervisorIsAskedOncePerTargetAndAFailedCheckNeverPasses) {
  auth::Session s = MakeSession(false);
  ASSERT_TRUE(Engine({{"action", "rights"},
                      {"trustee", kUser},
                      {"dn", "cn=Drv,cn=Set,o=system"},
                      {"rights", {{"[Entry Rights]", 16}}}}));
  EngineRights rights(frame::Operations(), s);
  EXPECT_TRUE(rights.RequireSupervisor("cn=Drv,cn=Set,o=system"));
  // The repeated target is answered from what this object already learned, so three calls make the
  // two requests counted below.
  EXPECT_TRUE(rights.RequireSupervisor("cn=Drv,cn=Set,o=system"));
  // No rights row exists for this driver, and having none is a refusal with code 50.
  auto refused = rights.RequireSupervisor("cn=Drv2,cn=Set,o=system");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, 50);
  EXPECT_EQ(refused.error().Err, "insufficient access rights for the engine operation");
  EXPECT_EQ(Received(kPrivilegesOID).size(), 2u);

  // From here the rights request itself fails. Readable must pass on that failure with its own
  // code 53, which keeps it apart from a plain refusal, and must not treat it as a permission.
  ASSERT_TRUE(fake_->Script(
      testpeers::Rule().Op("extended").Oid(kPrivilegesOID).Then(testpeers::Reply::Extended(53))));
  auto failed = rights.Readable("cn=srv,o=system", {"Velkor-State"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().ResultCode, 53);

  const auth::Session simpleSession = MakeSession(true);
  EngineRights simple(frame::Operations(), simpleSession);
  EXPECT_TRUE(simple.RequireSupervisor("cn=Drv2,cn=Set,o=system"));
  // The count rose from 2 to 3 through the failed Readable call; the simple-bind session got its
  // yes for cn=Drv2 without a request.
  EXPECT_EQ(Received(kPrivilegesOID).size(), 3u);
}

TEST_F(EngineRightsTest, RoutesWithoutTheirRightAnswer403AndReachNoEngine) {
  // What each route would read or change, were its check missing.
  for (const std::string d : {"cn=Drv,cn=Set,o=system", "cn=Drv2,cn=Set,o=system"}) {
    Values(d, "Velkor-State", {"2"});
    Values(d, "Velkor-DriverStartOption", {"1"});
    Values(d, "Velkor-DriverId", {"7"});
    Values(d, "Velkor-ConfigValues", {"<c/>"}, true);
  }
  Values("cn=Set,o=system", "Velkor-ConfigValues", {"<c/>"}, true);
  Values("cn=Set,o=system", "Velkor-LastLogTime", {"1"});
  // Links the first driver to the id 7 that its Velkor-DriverId value carries.
  ASSERT_TRUE(
      Engine({{"action", "entry_id"}, {"driver", ".cn=Drv.cn=Set.o=system.T=fakedir-tree."}, {"id", 7}}));
  // A workflow below the second driver, whose application values the workflow action reads.
  const std::string workflow = "cn=req,cn=Drv2,cn=Set,o=system";
  ASSERT_TRUE(
      fake_->PutEntry(workflow, {{"objectClass", {"top", "srvprvRequest"}}, {"srvprvStatus", {"Active"}}}));
  Values("cn=Drv2,cn=Set,o=system", "Velkor-ShimAuthID", {"admin"});
  // This test puts no rights rows, so the user holds no engine right on any target used below.
  harness_.SignIn(MakeSession(false));
  const std::string driver = "/TrellAPI/v1/fakedir-tree/driver/o=system/cn=Set/cn=Drv/";
  const std::string set = "/TrellAPI/v1/fakedir-tree/driverset/o=system/cn=Set/";
  const std::string server = R"({"serverDN":"cn=srv,o=system"})";
  struct Case {
    std::string method, path, body;
    // Refusal is the default, so a new route needs a status only if it may answer without an
    // engine right.
    int status = 403;
  } cases[] = {
      {"POST", driver + "driverState", server},
      {"POST", driver + "driverResync", server},
      {"POST", driver + "driverStats", server},
      {"POST", set + "dashboard", server},
      {"POST", driver + "driverCache", server},
      {"PUT", driver + "driverCache", R"({"serverDN":"cn=srv,o=system","eventIds":["e1"]})"},
      {"PUT", driver + "driverCache", server},
      {"POST", driver + "entryInfo", server},
      {"POST", driver + "driverConfig", server},
      {"PATCH", driver + "driverConfig",
       R"({"serverDN":"cn=srv,o=system","modifications":[{"op":"replace","path":"appPwd","value":"pw"}]})"},
      {"POST", driver + "GCV", server},
      {"POST", set + "GCV", server},
      {"GET", set + "VDT", ""},
      {"POST", driver + "objectInspectorDriverInfo", R"({"objectDN":"cn=Drv2,cn=Set,o=system"})"},
      {"PUT", driver + "logEvents", R"({"logEvents":[5]})"},
      {"DELETE", driver + "logEvents", ""},
      {"PUT", set + "logEvents", R"({"logEvents":[5]})"},
      {"PUT", driver + "logLevelPage", R"({"logLevel":1})"},
      {"PUT", set + "logLevelPage", R"({"logLevel":1})"},
      {"POST", driver + "healthStartWorkflowAction", R"({"provisioningDN":")" + workflow + R"("})"},
      // The page's read asks only the directory, under the session's own authorization: no engine
      // request, so no engine right to hold.
      {"GET", driver + "logLevelPage", "", 200},
      {"GET", set + "logLevelPage", "", 200},
  };
  for (const auto& c : cases) {
    const std::string name = c.method + " " + c.path;
    // Cleared for each route, so that a forbidden request found below belongs to the route being
    // reported.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << name << " " << a.body;
    if (c.status == 403) {
      // The body is compared too, so a 403 that arises for another reason does not count as the
      // rights refusal.
      EXPECT_EQ(a.body, "{\"code\":50,\"message\":\"insufficient access rights for the engine operation\"}\n")
          << name;
    }
    auto all = fake_->Requests();
    ASSERT_TRUE(all) << all.error();
    for (const auto& r : *all) {
      // The prefix covers kServerSpecificOID, while the rights request lies under another arc and
      // remains allowed. Requests without an OID read as an empty string and pass.
      EXPECT_FALSE(r.json.value("oid", "").starts_with("2.16.840.1.113719.1.14.100."))
          << name << " " << r.json;
    }
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
