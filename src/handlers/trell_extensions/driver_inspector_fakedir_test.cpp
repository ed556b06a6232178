// The driver inspector against the fake directory server: drivers cn=Drv and cn=Drv2 of the set
// cn=Set,o=system and objects associated with them.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/association_value.hpp"
#include "handlers/trell_extensions/trell_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using testpeers::Reply;
using testpeers::Rule;

const std::string kDriver = "cn=Drv,cn=Set,o=system";
const std::string kBase = "/TrellAPI/v1/fakedir-tree/driver/";
const std::string kPath = kBase + "o=system/cn=Set/cn=Drv/driverInspector";

// Every test starts from the same three entries, written straight into the fake directory, and
// reads results back through Values rather than through the handler under test.
class DriverInspectorTest : public testing::TrellTreeTest {
 protected:
  void SetUp() override {
    TrellTreeTest::SetUp();
    // One value for each driver on the same object: listing or removing for cn=Drv must leave the
    // value of cn=Drv2 alone.
    Associated("cn=alice,o=system", {kDriver + "#1#alice", "cn=Drv2,cn=Set,o=system#2#a#b#c"});
    // A key holding "#", a driver whose DN extends this one's, and a value without a key.
    Associated("cn=bob,o=system",
               {kDriver + "#0#key#with#hash", "cn=Drv,cn=Set,o=systems#1#ext", kDriver + "#only"});
    // The driver holds an association to itself, which must stay out of the listing and survive a
    // PUT that asks for its removal.
    Associated(kDriver, {kDriver + "#1#self"}, "Velkor-Driver");
    // Received reports what the fake was sent, so the record is emptied after the setup and the
    // tests see the handler's requests alone.
    ASSERT_TRUE(fake_->ClearRequests());
  }
  static void Associated(const std::string& dn, std::vector<std::string> values,
                         const std::string& objectClass = "person") {
    ASSERT_TRUE(
        fake_->PutEntry(dn, {{"objectClass", {"top", objectClass}}, {"Velkor-Associations", values}}));
  }
  // Reads the fake's tree directly. An entry that does not exist and one without the attribute
  // both give an empty list, so an expectation of no values cannot tell the two apart.
  static std::vector<std::string> Values(const std::string& dn) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree) << tree.error();
    if (!tree || !tree->contains(dn)) return {};
    return (*tree)[dn].value("Velkor-Associations", std::vector<std::string>{});
  }
};

TEST_F(DriverInspectorTest, ListsEachDriversOwnAssociations) {
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {kPath, R"([{"objectDN":"cn=alice,o=system","objectID":"alice","state":"1"},)"
              R"({"objectDN":"cn=bob,o=system","objectID":"key#with#hash","state":"0"}])"},
      {kBase + "o=system/cn=Set/cn=Drv2/driverInspector",
       R"([{"objectDN":"cn=alice,o=system","objectID":"a#b#c","state":"2"}])"},
      {kBase + "O=System/cn=Set/cn=DRV/driverInspector", "[]"},
  };
  // The last path spells the same driver in other letter case. The DN comparison is exact, so
  // nothing matches, and the answer is an empty array with 200 rather than an error.
  for (const auto& c : cases) {
    auto a = harness_.Call("GET", c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, c.answer + "\n") << c.path;
  }
  auto searches = Received("search");
  ASSERT_FALSE(searches.empty());
  // An empty base with scope 2, LDAP's whole subtree, makes the search cover the entire tree.
  EXPECT_EQ(searches[0].json.value("base", "?"), "");
  EXPECT_EQ(searches[0].json.value("scope", -1), 2);
  EXPECT_EQ(searches[0].json["attributes"], nlohmann::json({"Velkor-Associations"}));
}

TEST_F(DriverInspectorTest, AFailedTreeSearchIsRefusedWithoutBody) {
  // Result code 80 is LDAP's "other". The directory's message must reach the log and not the
  // client.
  ASSERT_TRUE(fake_->Script(Rule().Op("search").Then(Reply::Result(80, "", "busy"))));
  auto a = harness_.Call("GET", kPath);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, "");
  EXPECT_NE(Log().find("Error performing LDAP Search :"), std::string::npos);
}

TEST_F(DriverInspectorTest, RemovalRebuildsEachValueAndGoesOnAfterFailures) {
  // Refused and good entries alternate: the driver itself, alice, the absent carol, then bob. A
  // success after each failure shows that the loop goes on.
  auto a = harness_.Call("PUT", kPath,
                         R"({"associations":[)"
                         R"({"objectDN":"cn=Drv,cn=Set,o=system","objectID":"self","state":"1"},)"
                         R"({"objectDN":"cn=alice,o=system","objectID":"alice","state":"1"},)"
                         R"({"objectDN":"cn=carol,o=system","objectID":"c","state":"1"},)"
                         R"({"objectDN":"cn=bob,o=system","objectID":"key#with#hash","state":"0"}]})");
  EXPECT_EQ(a.status, 200);
  auto body = nlohmann::json::parse(a.body);
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["succeeded"], nlohmann::json({"cn=alice,o=system", "cn=bob,o=system"}));
  ASSERT_EQ(body["failed"].size(), 2u);
  // The driver's own object is refused before any request goes out, so its error is the empty one,
  // code 0 and no message, instead of a directory result.
  EXPECT_EQ(body["failed"][0], nlohmann::json({{"key", kDriver}, {"error", {{"code", 0}, {"message", ""}}}}));
  EXPECT_EQ(body["failed"][1]["key"], "cn=carol,o=system");
  // Code 32 is LDAP's noSuchObject, since the setup never creates carol.
  EXPECT_EQ(body["failed"][1]["error"]["code"], 32);

  // Only the exact value built from the three fields is gone; the other driver's value is still
  // there.
  EXPECT_EQ(Values("cn=alice,o=system"), std::vector<std::string>{"cn=Drv2,cn=Set,o=system#2#a#b#c"});
  // Bob keeps the value of the driver with the longer DN and the one without a key, because
  // neither equals the rebuilt "#0#key#with#hash" value.
  EXPECT_EQ(Values("cn=bob,o=system"),
            (std::vector<std::string>{"cn=Drv,cn=Set,o=systems#1#ext", kDriver + "#only"}));
  EXPECT_EQ(Values(kDriver), std::vector<std::string>{kDriver + "#1#self"});
  auto modifies = Received("modify");
  // Four associations give three modifies: the driver's own is never sent, while carol's is sent
  // and fails.
  EXPECT_EQ(modifies.size(), 3u);
  EXPECT_NE(Log().find("error deleting driver association"), std::string::npos);
}

TEST_F(DriverInspectorTest, RemovalBodies) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"associations":[]})", 200,
       R"({"success":true})"
       "\n"},
      {"not json", 400, ""},
      {R"({"associations":{}})", 400, ""},
  };
  // An empty list is a valid request that changes nothing, and its answer leaves out the
  // "succeeded" and "failed" lists. A body that is not JSON or has an object in place of the list
  // is a 400.
  for (const auto& c : cases) {
    auto a = harness_.Call("PUT", kPath, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_TRUE(Received("modify").empty());
}

TEST(AssociationValueTest, Fields) {
  struct Case {
    std::string value;
    std::optional<AssociationValue> fields;
  } cases[] = {
      {"cn=d,o=x#1#key", AssociationValue{"cn=d,o=x", "1", "key"}},
      {"cn=d,o=x#1#a#b", AssociationValue{"cn=d,o=x", "1", "a#b"}},
      {"cn=d,o=x##", AssociationValue{"cn=d,o=x", "", ""}},
      {"cn=d,o=x#1", std::nullopt},
      {"cn=d,o=x", std::nullopt},
  };
  for (const auto& c : cases) {
    // Two "#" are the least a value needs: "cn=d,o=x##" parses with an empty state and key, while
    // "cn=d,o=x#1" does not parse.
    auto parsed = ParseAssociationValue(c.value);
    ASSERT_EQ(parsed.has_value(), c.fields.has_value()) << c.value;
    if (!parsed) continue;
    EXPECT_EQ(parsed->driverDN, c.fields->driverDN) << c.value;
    EXPECT_EQ(parsed->state, c.fields->state) << c.value;
    EXPECT_EQ(parsed->objectID, c.fields->objectID) << c.value;
    // Forming must undo parsing to the letter, since PUT finds the value to delete by rebuilding
    // it.
    EXPECT_EQ(FormAssociationValue(parsed->driverDN, parsed->state, parsed->objectID), c.value);
  }
}

}  // namespace
}  // namespace quellis::trell_extensions
