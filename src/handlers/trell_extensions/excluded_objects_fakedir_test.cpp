// The excluded objects of a driver, and the value-level rewrite of an object's associations, against
// the fake directory server.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/excluded_objects.hpp"
#include "handlers/trell_extensions/server_config_testing.hpp"

namespace quellis::trell_extensions {
namespace {

using namespace testing;

const std::string kPath = kDriverPath + "excludeObjects";
const std::string kU1 = "cn=U1,ou=u,o=system";
const std::string kU3 = "cn=U3,ou=u,o=system";
const std::string kAssoc = "Velkor-Associations";

class ExcludedObjectsTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    ASSERT_TRUE(
        fake_->PutEntry("ou=u,o=system", {{"objectClass", {"top", "organizationalUnit"}}, {"ou", {"u"}}}));
  }
  // Tests call this again on an object they have used already, to set its values back. With no
  // values the attribute is left out altogether.
  void Put(const std::string& dn, std::vector<std::string> values) {
    testpeers::Attributes attrs{{"objectClass", {"top", "person"}}};
    if (!values.empty()) attrs.push_back({kAssoc, std::move(values)});
    ASSERT_TRUE(fake_->PutEntry(dn, attrs));
  }
  // An entry without the attribute gives an empty array and a missing entry gives null, so a
  // comparison tells the two apart.
  nlohmann::json Values(const std::string& dn) {
    auto tree = fake_->Tree();
    EXPECT_TRUE(tree);
    if (!tree) return nullptr;
    for (auto& [name, attrs] : tree->items()) {
      if (name == dn) return attrs.value(kAssoc, nlohmann::json::array());
    }
    return nullptr;
  }
  // A test that counts modifies after an earlier phase calls ClearRequests first, so that only the
  // later ones are counted.
  std::vector<nlohmann::json> Modifies() {
    std::vector<nlohmann::json> out;
    for (auto& r : Received("modify")) out.push_back(r.json);
    return out;
  }
};

// Of the four values on U1, the two with state 0 for this driver list it twice. The third names a
// driver whose DN only begins like this one, and the fourth has state 1.
TEST_F(ExcludedObjectsTest, ListsEachExcludingValueOfThisDriverOnly) {
  Put(kU1, {kDriver + "#0#", kDriver + "#0#abc", "cn=Drv,cn=Set,o=system2#0#x", kDriver + "#1#k"});
  // The driver's own entry and a value without fields are not listed.
  ASSERT_TRUE(fake_->PutEntry(
      kDriver,
      {{"objectClass", {"top", "Velkor-Driver"}}, {"cn", {"Drv"}}, {kAssoc, {kDriver + "#0#", "junk"}}}));
  auto a = harness_.Call("GET", kPath);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ExcludedObjects":[")" + kU1 + R"(",")" + kU1 + "\"]}\n");

  auto none = harness_.Call("GET", kBase + "driver/o=system/cn=Set/cn=Drv2/excludeObjects");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "{\"ExcludedObjects\":[]}\n");
}

// Each case sends two PUTs for the same object, first with its DN in slash form and then in comma
// form. The second finds the value already excluded. In the second case the key is everything
// after the second "#", so "a#b" must survive the change of state.
TEST_F(ExcludedObjectsTest, ExcludingChangesOnlyThisDriversValueAndSendsNothingWhenDone) {
  struct Case {
    std::string name;
    std::vector<std::string> stored;
    std::vector<std::string> after;
    std::vector<std::string> deleted, added;  // of the one modify
  } cases[] = {
      {"no value of the driver",
       {"cn=Other,o=system#1#k", "junk"},
       {"cn=Other,o=system#1#k", "junk", kDriver + "#0#"},
       {},
       {kDriver + "#0#"}},
      {"key holding #",
       {kDriver + "#1#a#b", "cn=Other,o=system#1#k"},
       {"cn=Other,o=system#1#k", kDriver + "#0#a#b"},
       {kDriver + "#1#a#b"},
       {kDriver + "#0#a#b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put(kU3, c.stored);
    ASSERT_TRUE(fake_->ClearRequests());
    auto a = harness_.Call("PUT", kPath, R"({"excludeDN":["o=system/ou=u/cn=U3"],"removeExcludeDN":[]})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"success\":true,\"succeeded\":[\"o=system/ou=u/cn=U3\"]}\n");
    EXPECT_EQ(Values(kU3), nlohmann::json(c.after));
    auto modifies = Modifies();
    ASSERT_EQ(modifies.size(), 1u);
    nlohmann::json want = nlohmann::json::array();
    // In an LDAP modify, operation 1 deletes and 0 adds. The delete part is expected first, and
    // not at all when the driver had no value before.
    if (!c.deleted.empty()) want.push_back({{"operation", 1}, {"type", kAssoc}, {"values", c.deleted}});
    want.push_back({{"operation", 0}, {"type", kAssoc}, {"values", c.added}});
    EXPECT_EQ(modifies[0]["dn"], kU3);
    EXPECT_EQ(modifies[0]["changes"], want);

    // Excluded already: success and no modify.
    ASSERT_TRUE(fake_->ClearRequests());
    // This body leaves out removeExcludeDN, which is accepted as an empty list.
    auto again = harness_.Call("PUT", kPath, R"({"excludeDN":["cn=U3,ou=u,o=system"]})");
    EXPECT_EQ(again.body, "{\"success\":true,\"succeeded\":[\"cn=U3,ou=u,o=system\"]}\n");
    EXPECT_TRUE(Modifies().empty());
    EXPECT_EQ(Values(kU3), nlohmann::json(c.after));
  }
}

// U1 holds this driver's value with an empty key, which is deleted. U3's key is its own DN, so
// that value turns to state 3. U4 has only another driver's value and stays untouched.
TEST_F(ExcludedObjectsTest, RemovingDeletesExclusionsAndMarksTheObjectsOwnKey) {
  Put(kU1, {"cn=Other,o=system#0#", kDriver + "#0#"});
  Put(kU3, {kDriver + "#0#" + kU3, "cn=Other,o=system#1#k"});
  Put("cn=U4,ou=u,o=system", {"cn=Other,o=system#0#"});
  auto a = harness_.Call("PUT", kPath,
                         R"({"removeExcludeDN":["o=system/ou=u/cn=U1","o=system/ou=u/cn=U3",)"
                         R"("o=system/ou=u/cn=U4"]})");
  EXPECT_EQ(a.status, 200);
  // The deletion reports the string as sent, the state change the object's DN; no value of the
  // driver: in neither list.
  EXPECT_EQ(a.body, R"({"success":true,"succeeded":["o=system/ou=u/cn=U1",")" + kU3 + "\"]}\n");
  EXPECT_EQ(Values(kU1), nlohmann::json({"cn=Other,o=system#0#"}));
  // The rewritten value stands last because it was deleted and added, while the other driver's
  // value kept its place.
  EXPECT_EQ(Values(kU3), nlohmann::json({"cn=Other,o=system#1#k", kDriver + "#3#" + kU3}));
  EXPECT_EQ(Values("cn=U4,ou=u,o=system"), nlohmann::json({"cn=Other,o=system#0#"}));
}

// The first half scripts one refusal, so the second modify succeeds. The second half scripts two,
// which uses up the single repeat.
TEST_F(ExcludedObjectsTest, AConcurrentChangeIsReadAgainOnceThenTheObjectFails) {
  Put(kU3, {kDriver + "#1#k"});
  // The first modify finds its value gone (another client changed it): read again and sent again.
  ASSERT_TRUE(fake_->Script(testpeers::Rule().Op("modify").Dn(kU3).Then(testpeers::Reply::Result(16))));
  auto a = harness_.Call("PUT", kPath, R"({"excludeDN":["cn=U3,ou=u,o=system"]})");
  EXPECT_EQ(a.body, "{\"success\":true,\"succeeded\":[\"cn=U3,ou=u,o=system\"]}\n");
  EXPECT_EQ(Values(kU3), nlohmann::json({kDriver + "#0#k"}));
  EXPECT_EQ(Modifies().size(), 2u);

  // The first half left the value at state 0. Without setting it back to 1, the next PUT would
  // find nothing to change and send no modify.
  Put(kU3, {kDriver + "#1#k"});
  ASSERT_TRUE(fake_->ClearRequests());
  ASSERT_TRUE(
      fake_->Script(testpeers::Rule().Op("modify").Dn(kU3).Times(2).Then(testpeers::Reply::Result(20))));
  auto failed = harness_.Call("PUT", kPath, R"({"excludeDN":["cn=U3,ou=u,o=system"]})");
  EXPECT_EQ(failed.status, 200);
  // The key shows the value the object would have had, "#0#k", while the directory still holds
  // "#1#k", as the last check confirms.
  EXPECT_EQ(failed.body, R"({"success":false,"failed":[{"key":")" + kDriver +
                             R"(#0#k","error":{"code":20,"message":"Attribute Or Value Exists"}}]})"
                             "\n");
  EXPECT_EQ(Modifies().size(), 2u);
  EXPECT_EQ(Values(kU3), nlohmann::json({kDriver + "#1#k"}));
}

// The PUT case gives a string where a list is expected, so decoding fails before any object is
// touched; the last check proves that no modify went out.
TEST_F(ExcludedObjectsTest, OtherMethodsAndBrokenBodiesAnswer400WithNoBody) {
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "{}"}, {"DELETE", ""}, {"PUT", R"({"excludeDN":"cn=U3,ou=u,o=system"})"}}) {
    SCOPED_TRACE(method);
    auto a = harness_.Call(method, kPath, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_TRUE(Modifies().empty());
}

}  // namespace
}  // namespace quellis::trell_extensions
