// A server's driver set against the fake directory server's engine model: server cn=srv,o=system,
// driver set cn=Set,o=system in the partition o=system.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/association.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

const std::string kServer = "cn=srv,o=system";
const std::string kSet = "cn=Set,o=system";
// The form the engine gets: the RDNs joined by dots, with a leading dot, the tree name as the last
// part and a closing dot.
const std::string kTypedServer = ".cn=srv.o=system.T=fakedir-tree.";
// The path names the server from the top down, so "o=system/cn=srv" stands for the DN
// cn=srv,o=system.
const std::string kPath = "/TrellAPI/v1/fakedir-tree/server/o=system/cn=srv/driverSetAssociation";
const std::string kEngine = "2.16.840.1.113719.1.14.100.";
// Engine operations on the association: read, set and clear, in this order.
const std::string kGet = kEngine + "172", kSetOid = kEngine + "173", kClear = kEngine + "174";
const std::string kReplica = "2.16.840.1.113719.1.27.100.";
// Replica operations: add a replica, change its type, read its information and list what a server
// holds.
const std::string kAdd = kReplica + "7", kChange = kReplica + "15", kInfo = kReplica + "17",
                  kList = kReplica + "19";

// Prepares the tree and the engine model, then lets tests look at the requests that reached the
// fake server. The helpers that change state are static and work on the shared `fake_`, so a test
// or loop step sets up each state it depends on.
class AssociationTest : public testing::TrellTreeTest {
 protected:
  void SetUp() override {
    TrellTreeTest::SetUp();
    Partition("o=system", true);
    // Drops what the setup itself sent, so that tests can count requests from zero.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  // The creation time is written in both cases and only the class varies. With `root` false the
  // entry thus checks that the time alone does not make a partition.
  static void Partition(const std::string& dn, bool root) {
    std::vector<std::string> classes = {"top", "organization"};
    if (root) classes.push_back("Partition");
    ASSERT_TRUE(fake_->PutEntry(
        dn, {{"objectClass", classes}, {"o", {"system"}}, {"partitionCreationTime", {"20260101000000Z"}}}));
  }
  // An empty `set` leaves the server without an association.
  static void Associate(const std::string& set) {
    ASSERT_TRUE(Engine({{"action", "association"}, {"server", kTypedServer}, {"set", set}}));
  }
  // The replicas the server holds: partition DN ("" for the root) and type number.
  static void Replicas(std::vector<std::pair<std::string, int>> held) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [dn, type] : held) list.push_back({{"partition", dn}, {"type", type}});
    ASSERT_TRUE(Engine({{"action", "replicas"}, {"server", kServer}, {"replicas", list}}));
  }
  // Gives an empty list both for a missing entry and for an entry without the attribute. `setDN`
  // must be spelled as the tree has it.
  static std::vector<std::string> ServerList(const std::string& setDN) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    if (!tree || !tree->contains(setDN)) return {};
    return (*tree)[setDN].value("Velkor-ServerList", std::vector<std::string>{});
  }
  // Returns only the decoded engine part of each request; one without that part yields an empty
  // object, so the size still counts the requests.
  std::vector<nlohmann::json> Sent(const std::string& oid) {
    std::vector<nlohmann::json> out;
    for (auto& r : Received(oid)) out.push_back(r.json.value("engine", nlohmann::json::object()));
    return out;
  }
  // The index of the first request of a kind or OID; -1 when none.
  int IndexOf(const std::string& opOrOid) {
    auto found = Received(opOrOid);
    return found.empty() ? -1 : found.front().json.value("index", -1);
  }
  // Answers end with a line break, which the expected literals leave out.
  static std::string Body(const std::string& json) { return json + "\n"; }
  // The Supervisor entry right of the test's user on an entry.
  static void Supervisor(const std::string& dn) {
    ASSERT_TRUE(Engine({{"action", "rights"},
                        {"trustee", std::string(testing::kUser)},
                        {"dn", dn},
                        {"rights", {{"[Entry Rights]", 16}}}}));
  }
};

// Covers a server without a set, which is still a 200 with an empty DN, and one with a set. The
// engine must get one text, the typed server, and no set.
TEST_F(AssociationTest, ReadAsksTheEngineWithTheTypedServerOnly) {
  struct Case {
    std::string set, answer;
  } cases[] = {
      {"", R"({"driverSetDN":""})"},
      {kSet, R"({"driverSetDN":"cn=Set,o=system"})"},
  };
  for (const auto& c : cases) {
    Associate(c.set);
    // Without this the second step would also count the request of the first.
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("GET", kPath);
    EXPECT_EQ(a.status, 200) << c.set;
    EXPECT_EQ(a.body, Body(c.answer)) << c.set;
    auto sent = Sent(kGet);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["texts"], nlohmann::json({kTypedServer}));
  }
  EXPECT_NE(Log().find("get driver set association request"), std::string::npos);
}

// No association was made, so the handler must stop after its lookup: neither a clear nor a modify
// may go out.
TEST_F(AssociationTest, ClearWithoutAssociationChangesNothing) {
  auto a = harness_.Call("DELETE", kPath);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Body(R"({"code":80,"message":"Server is not associated to any Driver Set"})"));
  EXPECT_TRUE(Sent(kClear).empty());
  EXPECT_TRUE(Received("modify").empty());
}

TEST_F(AssociationTest, ClearTakesTheServerOffTheSetListThenAsksTheEngine) {
  Associate(kSet);
  auto a = harness_.Call("DELETE", kPath);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, Body(R"({"code":0,"message":"Server is successfully disassociated from Driver Set"})"));
  EXPECT_TRUE(ServerList(kSet).empty());
  ASSERT_EQ(Sent(kClear).size(), 1u);
  // The list is edited before the engine is cleared; this pins the order that ClearDriverSet
  // relies on.
  EXPECT_LT(IndexOf("modify"), IndexOf(kClear));
}

// The first case differs in letter case and in the type of the first RDN, yet counts as the same
// set. The second asks for an empty DN while the server has no set, and the two empty values
// match.
TEST_F(AssociationTest, TheSetTheServerAlreadyHasIsRefusedBeforeAnythingElse) {
  struct Case {
    std::string current, wanted;
  } cases[] = {
      {"cn=set,o=org", "ou=Set,o=org"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Associate(c.current);
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":")" + c.wanted + R"("})");
    EXPECT_EQ(a.status, 200) << c.wanted;
    EXPECT_EQ(a.body, Body(R"({"code":80,"message":"Driver Set already associated with selected server"})"));
    auto all = fake_->Requests();
    ASSERT_TRUE(all);
    // One request in all, the lookup of the current set: no replica list, no search and no change
    // may follow.
    ASSERT_EQ(all->size(), 1u) << c.wanted;
    EXPECT_EQ((*all)[0].json.value("oid", ""), kGet);
  }
}

// Type 2 is reported as READ-ONLY, and an empty list means no replica at all. Both fall short of a
// writable one, so with the prompt the answer has success false and no request that changes
// something is sent.
TEST_F(AssociationTest, APromptReportsAReplicaThatDoesNotSufficeAndStops) {
  struct Case {
    std::vector<std::pair<std::string, int>> held;
    std::string answer;
  } cases[] = {
      {{{"o=system", 2}},
       R"({"success":false,"isReplicaPresent":true,"isReplicaTypeValid":false,"replicaType":"READ-ONLY"})"},
      {{}, R"({"success":false,"isReplicaPresent":false,"isReplicaTypeValid":false,"replicaType":""})"},
  };
  for (const auto& c : cases) {
    Replicas(c.held);
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":"cn=Set,o=system","replicaPrompt":true})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, Body(c.answer));
    for (const auto& oid : {kAdd, kChange, kClear, kSetOid}) EXPECT_TRUE(Sent(oid).empty()) << oid;
    EXPECT_TRUE(Received("modify").empty());
  }
}

// Walks through the choices of setReplica: add, change the type, add over a SUBREF, and nothing
// for a master. The expected answers describe the replica as found before the step, hence success
// true beside isReplicaPresent false in the first case.
TEST_F(AssociationTest, SettingMakesTheReplicaWritableThenMovesTheServer) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, int>> held;
    std::string previous;
    std::string step;  // the replica request sent, "" for none
    std::string answer;
  } cases[] = {
      {"no replica",
       {},
       "",
       kAdd,
       R"({"success":true,"isReplicaPresent":false,"isReplicaTypeValid":false,"replicaType":""})"},
      {"read-only replica",
       {{"o=system", 2}},
       "",
       kChange,
       R"({"success":true,"isReplicaPresent":true,"isReplicaTypeValid":false,"replicaType":"READ-ONLY"})"},
      {"subordinate reference",
       {{"o=system", 3}},
       "",
       kAdd,
       R"({"success":true,"isReplicaPresent":true,"isReplicaTypeValid":false,"replicaType":"SUBREF"})"},
      {"master replica and a previous set",
       {{"O=System", 0}},
       "cn=Old,o=system",
       "",
       R"({"success":true,"isReplicaPresent":true,"isReplicaTypeValid":true,"replicaType":"MASTER"})"},
  };
  // Spelled unlike `kSet` on purpose of the checks below: requests must carry the client's
  // spelling, while the list is still read from the entry "cn=Set,o=system".
  const std::string wanted = "CN=Set,o=system";
  for (const auto& c : cases) {
    Replicas(c.held);
    Associate(c.previous);
    // The second server on the old list must survive, which shows that one value is removed and
    // not the attribute.
    ASSERT_TRUE(fake_->PutEntry("cn=Old,o=system", {{"objectClass", {"Velkor-DriverSet"}},
                                                    {"Velkor-ServerList", {kServer, "cn=other,o=system"}}}));
    // Writes the set again without a server list, so the value checked below comes from this step
    // and not from an earlier one.
    ASSERT_TRUE(fake_->PutEntry(kSet, {{"objectClass", {"Velkor-DriverSet"}}, {"cn", {"Set"}}}));
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":")" + wanted + R"("})");
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, Body(c.answer)) << c.name;
    for (const auto& oid : {kAdd, kChange}) {
      auto sent = Sent(oid);
      // Exactly one request of the expected kind and none of the other; with an empty `step`, none
      // of either.
      ASSERT_EQ(sent.size(), oid == c.step ? 1u : 0u) << c.name << " " << oid;
      if (sent.empty()) continue;
      // The replica step acts on the set's DN as the client wrote it: read-write type, flags 1.
      EXPECT_EQ(sent[0]["dn"], wanted) << c.name;
      EXPECT_EQ(sent[0]["server"], kServer) << c.name;
      EXPECT_EQ(sent[0]["numbers"], nlohmann::json({1, 1})) << c.name;
    }
    auto set = Sent(kSetOid);
    ASSERT_EQ(set.size(), 1u) << c.name;
    EXPECT_EQ(set[0]["texts"], nlohmann::json({wanted, kTypedServer})) << c.name;
    EXPECT_EQ(ServerList(kSet), std::vector<std::string>{kServer}) << c.name;
    // Without a previous set there is nothing to leave, so a clear would be wrong.
    if (c.previous.empty()) {
      EXPECT_TRUE(Sent(kClear).empty()) << c.name;
    } else {
      ASSERT_EQ(Sent(kClear).size(), 1u) << c.name;
      EXPECT_EQ(ServerList(c.previous), std::vector<std::string>{"cn=other,o=system"}) << c.name;
      auto modifies = Received("modify");
      ASSERT_EQ(modifies.size(), 2u) << c.name;
      // Together with the next check this fixes the order of a move: engine clear, removal from
      // the old list, engine set. The second modify is the one for the new list.
      EXPECT_LT(IndexOf(kClear), modifies[0].json.value("index", -1)) << c.name;
      EXPECT_LT(modifies[0].json.value("index", -1), IndexOf(kSetOid)) << c.name;
    }
    EXPECT_NE(Log().find("set driverset association request"), std::string::npos);
  }
}

// With o=system no longer a partition the walk passes it and ends at "[Root]". That name serves to
// find the replica in the server's list, but the information request must carry an empty DN.
TEST_F(AssociationTest, ASetInTheRootPartitionIsLookedUpWithAnEmptyDN) {
  Partition("o=system", false);
  ASSERT_TRUE(fake_->PutEntry(kSet, {{"objectClass", {"Velkor-DriverSet"}}, {"cn", {"Set"}}}));
  // An empty partition DN is the root and type 1 is read-write, so the replica suffices and no add
  // is expected.
  Replicas({{"", 1}});
  ASSERT_TRUE(fake_->ClearRequests());
  auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":"cn=Set,o=system"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(
      a.body,
      Body(
          R"({"success":true,"isReplicaPresent":true,"isReplicaTypeValid":true,"replicaType":"READ-WRITE"})"));
  auto info = Sent(kInfo);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0]["texts"], nlohmann::json({kServer, ""}));
  EXPECT_TRUE(Sent(kAdd).empty());
}

// "O=System" must come back as it was passed in and not as the tree spells it. The empty DN gives
// "[Root]", while a DN below a missing entry gives an empty string because its read fails.
TEST_F(AssociationTest, NearestPartition) {
  struct Case {
    std::string dn, partition;
  } cases[] = {
      {"o=system", "o=system"}, {"cn=Set,o=system", "o=system"}, {"cn=Set,O=System", "O=System"},
      {"", "[Root]"},           {"cn=Set,o=missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(getNearestPartition(c.dn, session_), c.partition) << c.dn;
}

// An unknown key, a body that is not JSON and a method without a route all end in 400 with an
// empty body, before the directory is contacted.
TEST_F(AssociationTest, RefusedRequestsSendNothing) {
  struct Case {
    std::string method, body;
  } cases[] = {
      {"PUT", R"({"driverSetDN":"cn=Set,o=system","other":1})"},
      {"PUT", "not json"},
      {"POST", R"({"driverSetDN":"cn=Set,o=system"})"},
  };
  for (const auto& c : cases) {
    auto a = harness_.Call(c.method, kPath, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, "") << c.body;
  }
  auto all = fake_->Requests();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// The fake server refuses each add for the set with code 16, the one code that SetDriverSet
// retries. The DN has two RDNs, so two retries follow the first try, and the error is then
// answered as 404 with code 16 in the body.
TEST_F(AssociationTest, RetriesOfAReplicaThatStaysMissingEndAtTheBound) {
  Replicas({});
  ASSERT_TRUE(
      Engine({{"action", "fail"}, {"object", kSet}, {"oid", kAdd}, {"code", 16}, {"message", "missing"}}));
  auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":"cn=Set,o=system"})");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(nlohmann::json::parse(a.body).value("code", 0), 16);
  // The first try and one retry per RDN of the set's DN.
  EXPECT_EQ(Sent(kAdd).size(), 3u);
  // The association must not be set while the replica is still missing.
  EXPECT_TRUE(Sent(kSetOid).empty());
}

// Even the lookup of the current set is held back, since the right on the server is checked ahead
// of it.
TEST_F(AssociationTest, ASessionWithoutSupervisorOnTheServerChangesNothing) {
  harness_.SignIn(MakeSession(false));
  auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":"cn=Set,o=system"})");
  EXPECT_EQ(a.status, 403);
  for (const auto& oid : {kGet, kList, kAdd, kChange, kSetOid}) EXPECT_TRUE(Sent(oid).empty()) << oid;
}

// The user may manage the server but not the wanted set. The read of the current set is allowed
// and so is not in the list below; the second check must stop the request before the replica
// lookup and before the old association is cleared.
TEST_F(AssociationTest, ASessionWithoutSupervisorOnTheSetChangesNothing) {
  Supervisor(kServer);
  Associate("cn=Old,o=system");
  Replicas({});
  // Kept for comparison at the end, so the test does not depend on what the list held at the
  // start.
  const auto listed = ServerList(kSet);
  harness_.SignIn(MakeSession(false));
  ASSERT_TRUE(fake_->ClearRequests());
  auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":"cn=Set,o=system"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "{\"code\":50,\"message\":\"insufficient access rights for the engine operation\"}\n");
  for (const auto& oid : {kList, kAdd, kChange, kClear, kSetOid}) EXPECT_TRUE(Sent(oid).empty()) << oid;
  EXPECT_TRUE(Received("modify").empty());
  EXPECT_EQ(ServerList(kSet), listed);
}

// Follows a session that acts for its user through a control. Both grants are needed, because the
// handler checks the server and then the set.
TEST_F(AssociationTest, ReplicaRequestsOfABearerSessionActForItsUser) {
  Supervisor(kServer);
  Supervisor(kSet);
  harness_.SignIn(MakeSession(false));
  ASSERT_TRUE(fake_->PutEntry(kSet, {{"objectClass", {"Velkor-DriverSet"}}, {"cn", {"Set"}}}));
  Replicas({});
  ASSERT_TRUE(fake_->ClearRequests());
  auto a = harness_.Call("PUT", kPath, R"({"driverSetDN":"cn=Set,o=system"})");
  EXPECT_EQ(a.status, 200) << a.body;
  std::string authz;
  // Builds the expected control value, "dn:" and the user's DN, as lower-case hex with the high
  // half of each byte first: "dn:" becomes "646e3a".
  for (char c : "dn:" + std::string(testing::kUser)) {
    static const char* hex = "0123456789abcdef";
    authz += hex[(static_cast<unsigned char>(c) >> 4) & 15];
    authz += hex[static_cast<unsigned char>(c) & 15];
  }
  for (const auto& oid : {kList, kAdd}) {
    auto sent = Received(oid);
    ASSERT_EQ(sent.size(), 1u) << oid;
    const auto controls = sent[0].json.value("controls", nlohmann::json::array());
    ASSERT_EQ(controls.size(), 1u) << oid;
    // This is the OID of LDAP's proxied authorization control, under which the directory carries
    // out the request with the named user's rights.
    EXPECT_EQ(controls[0]["type"], "2.16.840.1.113730.3.4.18") << oid;
    EXPECT_EQ(controls[0].value("value_hex", ""), authz) << oid;
  }
  // Engine requests carry no control.
  EXPECT_FALSE(Received(kSetOid).at(0).json.contains("controls"));
}

}  // namespace
}  // namespace quellis::trell_extensions
