// The recursive delete with partition merge against the fake directory server: subtrees below
// o=system, partition roots marked by the "Partition" class and a creation time, merges and delete
// refusals scripted in the fake's engine model, pauses counted instead of slept.
#include <gtest/gtest.h>

#include <atomic>

#include "handlers/trell_extensions/delete_recursive.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kPath = "/TrellAPI/v1/fakedir-tree/deleteRecursive";
const std::string kMergeOid = "2.16.840.1.113719.1.27.100.5";
// A separate copy of the text the delete code matches, so changing it there alone makes the retry
// case fail.
const std::string kRootRefusal = "Skarn error: partition root (-667)";
const std::string kLeaf = "ou=leaf,o=system";
const std::string kP = "cn=P,o=system";
const std::string kC1 = "cn=c1,cn=P,o=system";
const std::string kC2 = "cn=c2,cn=P,o=system";

// Installs a counting pauser around each test, so retries take no real time, and gives the tests
// views of what the fake server received.
class DeleteRecursiveTest : public testing::TrellFakeTest {
 protected:
  void SetUp() override {
    TrellFakeTest::SetUp();
    pauses_ = 0;
    SetDeletePauserForTest([this](std::chrono::seconds s) {
      EXPECT_EQ(s, std::chrono::seconds(1));
      ++pauses_;
    });
  }
  void TearDown() override {
    // The pauser holds a pointer to this fixture, so it is removed before the fixture goes away.
    SetDeletePauserForTest(nullptr);
    ResetTree();
    TrellFakeTest::TearDown();
  }
  void Put(const std::string& dn, bool partition) {
    testpeers::Attributes attrs = {{"objectClass", {"top", "organizationalUnit"}}};
    if (partition) {
      // objectClass has to stay first in attrs, since the extra class is appended by index.
      attrs[0].second.push_back("Partition");
      attrs.push_back({"partitionCreationTime", {"20260101000000Z"}});
    }
    ASSERT_TRUE(fake_->PutEntry(dn, attrs));
  }
  // The deletes and merges in the order sent, as "delete <dn>" and "merge <dn> <flags>".
  std::vector<std::string> Changes() {
    std::vector<std::string> out;
    auto all = fake_->Requests();
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failed
    // fetch the loop runs over an empty list.
    EXPECT_TRUE(all);
    for (const auto& r : all ? *all : std::vector<testpeers::ReceivedRequest>{}) {
      if (r.op == "delete") out.push_back("delete " + r.json.value("dn", ""));
      if (r.json.value("oid", "") == kMergeOid) {
        const auto& f = r.json["engine"];
        // A merge sent without flags shows up as -1, which matches no expected line.
        out.push_back("merge " + f.value("dn", "") + " " + std::to_string(f.value("flags", -1)));
      }
    }
    return out;
  }
  // The bases of the searches of one scope, in order.
  std::vector<std::string> Searched(int scope) {
    // Scope 0 is the base read of the partition test, scope 1 the one-level search for children. A
    // search recorded without a scope reads as -1 and is left out of both.
    std::vector<std::string> out;
    for (const auto& r : Received("search")) {
      if (r.json.value("scope", -1) == scope) out.push_back(r.json.value("base", ""));
    }
    return out;
  }
  std::atomic<int> pauses_{0};
};

// Runs the walk over scripted trees and checks the changes sent, the pauses and the answer
// together. For the partition root with children, c1 and c2 are deleted first, then cn=P is
// merged, one pause follows and cn=P is deleted. Two partition-root refusals of a leaf give three
// deletes and two pauses; a leaf that stays busy gives 60 of both and fails with 51. A missing
// entry fails with 32 at its child search, so no delete is sent.
TEST_F(DeleteRecursiveTest, Walks) {
  const std::string rootRefusal = kRootRefusal;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, bool>> tree;  // entry, partition root
    nlohmann::json merges;                           // merge answers in order
    nlohmann::json refusals;                         // {"dn", "replies", "forever"} or null
    std::vector<std::string> dns;
    std::vector<std::string> changes;
    // Pauses come from two places: one after a merge that worked or was answered 16, and one after
    // each retryable refusal, the last included.
    int pauses;
    std::vector<std::string> succeeded;
    std::vector<std::pair<std::string, int>> failed;
  } cases[] = {
      {"leaf", {{kLeaf, false}}, {}, nullptr, {kLeaf}, {"delete " + kLeaf}, 0, {kLeaf}, {}},
      {"partition root with children",
       {{kP, true}, {kC1, false}, {kC2, false}},
       {},
       nullptr,
       {kP},
       {"delete " + kC1, "delete " + kC2, "merge " + kP + " 1", "delete " + kP},
       1,
       {kP},
       {}},
      {"merge answered 16",
       {{kP, true}},
       {{{"code", 16}, {"message", "no such attribute"}}},
       nullptr,
       {kP},
       {"merge " + kP + " 1", "delete " + kP},
       1,
       {kP},
       {}},
      {"merge refused",
       {{kP, true}},
       {{{"code", 80}}},
       nullptr,
       {kP},
       {"merge " + kP + " 1"},
       0,
       {},
       {{kP, 80}}},
      {"partition root refusal twice",
       {{kLeaf, false}},
       {},
       {{"dn", kLeaf},
        {"replies", {{{"code", 53}, {"message", rootRefusal}}, {{"code", 53}, {"message", rootRefusal}}}}},
       {kLeaf},
       {"delete " + kLeaf, "delete " + kLeaf, "delete " + kLeaf},
       2,
       {kLeaf},
       {}},
      {"unwilling for another reason",
       {{kLeaf, false}},
       {},
       {{"dn", kLeaf}, {"replies", {{{"code", 53}, {"message", "in use"}}}}},
       {kLeaf},
       {"delete " + kLeaf},
       0,
       {},
       {{kLeaf, 53}}},
      {"busy every time",
       {{kLeaf, false}},
       {},
       {{"dn", kLeaf}, {"replies", {{{"code", 51}}}}, {"forever", true}},
       {kLeaf},
       std::vector<std::string>(60, "delete " + kLeaf),
       60,
       {},
       {{kLeaf, 51}}},
      {"missing entry", {}, {}, nullptr, {"ou=missing,o=system"}, {}, 0, {}, {{"ou=missing,o=system", 32}}},
      {"blank names go first",
       {{kLeaf, false}},
       {},
       nullptr,
       {"", " ", kLeaf},
       {"delete " + kLeaf},
       0,
       {kLeaf},
       {{"", 53}, {" ", 53}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tree and engine script are both reset, so that scripted answers one case left unused cannot
    // reach the next.
    ResetTree();
    ASSERT_TRUE(Engine({{"action", "clear"}}));
    for (const auto& [dn, partition] : c.tree) Put(dn, partition);
    for (const auto& m : c.merges) {
      nlohmann::json command = m;
      command["action"] = "merge";
      ASSERT_TRUE(Engine(command));
    }
    if (!c.refusals.is_null()) {
      nlohmann::json command = c.refusals;
      command["action"] = "delete_refusals";
      ASSERT_TRUE(Engine(command));
    }
    // Cleared after the set-up, so that Changes() holds just what the call below causes.
    ASSERT_TRUE(fake_->ClearRequests());
    pauses_ = 0;
    auto a = harness_.Call("POST", kPath, nlohmann::json{{"dns", c.dns}}.dump());
    ASSERT_EQ(a.status, 200);
    auto body = nlohmann::json::parse(a.body);
    EXPECT_EQ(body["success"], c.failed.empty());
    // An empty list is answered as null rather than as an empty array.
    EXPECT_EQ(body["succeeded"], c.succeeded.empty() ? nlohmann::json() : nlohmann::json(c.succeeded));
    // size() of a JSON null is 0, so this holds for the cases without failures too. It is an
    // ASSERT because the loop below indexes by the expected count.
    ASSERT_EQ(body["failed"].size(), c.failed.size()) << a.body;
    for (size_t i = 0; i < c.failed.size(); ++i) {
      EXPECT_EQ(body["failed"][i]["dn"], c.failed[i].first);
      EXPECT_EQ(body["failed"][i]["error"]["code"], c.failed[i].second);
    }
    EXPECT_EQ(Changes(), c.changes);
    EXPECT_EQ(pauses_, c.pauses);
  }
}

// Pins the number of searches a plain leaf costs. The walk pays this for the entries of a subtree
// one by one, so an added round trip would multiply.
TEST_F(DeleteRecursiveTest, LeafCostsOneChildSearchAndOnePartitionTest) {
  Put(kLeaf, false);
  auto a = harness_.Call("POST", kPath, R"({"dns":[")" + kLeaf + R"("]})");
  // Compared as raw text, which also fixes the key order, the null for no failures and the closing
  // newline.
  EXPECT_EQ(a.body, "{\"success\":true,\"succeeded\":[\"" + kLeaf + "\"],\"failed\":null}\n");
  EXPECT_EQ(Searched(1), std::vector<std::string>{kLeaf});
  // The partition test reads the entry, then each ancestor up to the tree's root.
  EXPECT_EQ(Searched(0), (std::vector<std::string>{kLeaf, "o=system"}));
}

// The blank name has to be refused before the directory is asked anything, so neither a child
// search nor a partition read may appear.
TEST_F(DeleteRecursiveTest, BlankNameFailsWithoutARequest) {
  auto a = harness_.Call("POST", kPath, R"({"dns":[""]})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      "{\"success\":false,\"succeeded\":null,\"failed\":[{\"dn\":\"\",\"error\":{\"code\":53,\"message\":"
      "\"Unwilling To Perform\"}}]}\n");
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// The three requests are an unknown key, a string where a list is expected, and a method the route
// does not take. The last carries a valid body, so the method alone causes its 400.
TEST_F(DeleteRecursiveTest, Refusals) {
  for (const auto& [method, body] :
       std::vector<std::pair<std::string, std::string>>{{"POST", R"({"dn":["ou=leaf,o=system"]})"},
                                                        {"POST", R"({"dns":"ou=leaf,o=system"})"},
                                                        {"GET", R"({"dns":[]})"}}) {
    auto a = harness_.Call(method, kPath, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.body, "") << body;
  }
  // A missing list is no refusal: nothing is deleted and the answer is a success.
  EXPECT_EQ(harness_.Call("POST", kPath, "{}").body,
            "{\"success\":true,\"succeeded\":null,\"failed\":null}\n");
}

// The session's controls have to reach the searches, the merge and the deletes alike. Under
// proxied authorization, a request sent without the control would run with the rights of the
// account the connection is bound as, not those of the user.
TEST_F(DeleteRecursiveTest, ProxiedAuthorizationOnlyForSessionsNotOfASimpleBind) {
  std::string authz;
  // The expected control value is "dn:" plus the user's DN in lowercase hex, high digit first: 'd'
  // is 0x64 and gives "64", so the string begins with 646e3a.
  for (char ch : "dn:" + std::string(testing::kUser)) {
    static const char* hex = "0123456789abcdef";
    authz += hex[(static_cast<unsigned char>(ch) >> 4) & 15];
    authz += hex[static_cast<unsigned char>(ch) & 15];
  }
  for (bool simple : {true, false}) {
    SCOPED_TRACE(simple);
    ResetTree();
    Put(kP, true);
    Put(kC1, false);
    // Signing in again replaces the harness's session, so the rounds differ in the kind of bind.
    session_ = MakeSession(simple);
    harness_.SignIn(session_);
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("POST", kPath, R"({"dns":[")" + kP + R"("]})");
    EXPECT_EQ(a.body, "{\"success\":true,\"succeeded\":[\"" + kP + "\"],\"failed\":null}\n");
    auto all = fake_->Requests();
    ASSERT_TRUE(all);
    int seen = 0;
    for (const auto& r : *all) {
      // Requests other than a search, a delete or the merge are passed over.
      if (r.op != "search" && r.op != "delete" && r.json.value("oid", "") != kMergeOid) continue;
      ++seen;
      const auto controls = r.json.value("controls", nlohmann::json::array());
      if (simple) {
        EXPECT_TRUE(controls.empty()) << r.json.dump();
      } else {
        ASSERT_EQ(controls.size(), 1u) << r.json.dump();
        EXPECT_EQ(controls[0]["type"], "2.16.840.1.113730.3.4.18");
        EXPECT_EQ(controls[0].value("value_hex", ""), authz);
      }
    }
    // Keeps the test from passing with nothing checked. Of the partition reads, two belong to
    // cn=c1, which climbs to cn=P, and one to cn=P itself.
    EXPECT_GE(seen, 6);  // two child searches, three partition reads, one merge, two deletes
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
