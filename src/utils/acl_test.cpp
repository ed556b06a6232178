#include "utils/acl.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace quellis::utils {
namespace {

std::string Json(const ACLType& acl) {
  json::Writer w;
  WriteJson(w, acl);
  return w.Take();
}

// The privileges member of an ACLType as the JSON a client sends back.
nlohmann::json PrivilegesOf(const ACLType& acl) { return nlohmann::json::parse(Json(acl))["privileges"]; }

constexpr std::string_view kPrefix = "/Quellis/v1/t1";

TEST(ParseACL, EntryRightsWithTrusteeLink) {
  ACLType acl = ParseACL("3#entry#cn=admin,o=org#[Entry Rights]", kPrefix);
  EXPECT_EQ(Json(acl),
            R"({"privileges":{"browse":true,"create":true,"delete":false,"rename":false,"supervisor":false,)"
            R"("inheritACL":false,"dynamic":false,"nested":false,"entryRBS":false},"scope":"entry",)"
            R"("trusteeDN":"/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=admin","attribute":"[Entry Rights]"})");
  EXPECT_EQ(ParseACL("3#entry#cn=admin,o=org#[Entry Rights]", "").TrusteeDN, "/o=org%2Fcn=admin");
}

TEST(ParseACL, AttributeRightsAndSpecialTrustee) {
  ACLType acl = ParseACL("34#subtree#[Public]#cn", kPrefix);
  ASSERT_TRUE(std::holds_alternative<Privilege>(acl.Privileges));
  const auto& p = std::get<Privilege>(acl.Privileges);
  EXPECT_TRUE(p.Read);
  EXPECT_TRUE(p.Supervisor);
  EXPECT_EQ(RightsOf(p), 34);
  EXPECT_EQ(acl.TrusteeDN, "[Public]");
  EXPECT_EQ(acl.Scope, "subtree");
  EXPECT_EQ(acl.Attribute, "cn");
}

TEST(ParseACL, MalformedValues) {
  ACLType three = ParseACL("3#entry#[Public]", kPrefix);
  EXPECT_EQ(Json(three), R"({"privileges":null,"scope":"","trusteeDN":"","attribute":""})");
  // Not a number: no rights. A fifth field is not read, so a "#" in the attribute cuts it.
  ACLType odd = ParseACL("x#entry#[Root]#a#b", kPrefix);
  EXPECT_EQ(RightsOf(std::get<Privilege>(odd.Privileges)), 0);
  EXPECT_EQ(odd.Attribute, "a");
  EXPECT_EQ(ParseACL("1#entry##cn", kPrefix).TrusteeDN, "");
}

// ParseACL then FormACL with the same prefix gives the value back, for every bit of either record.
TEST(ACL, RoundTrips) {
  const std::string values[] = {
      "3#entry#cn=admin,o=org#[Entry Rights]",
      "1073741824#entry#cn=admin,o=org#[Entry Rights]",
      "1073741824#subtree#[Self]#[All Attributes Rights]",
      "3758096479#subtree#cn=a\\,b,ou=people,o=org#[Entry Rights]",  // every entry bit
      "3758096495#subtree#[Root Template]#description",              // every attribute bit (32, not 16)
      "0#entry#[Inheritance Mask]#cn",
  };
  for (const auto& v : values) {
    for (std::string_view prefix : {kPrefix, std::string_view()}) {
      ACLType acl = ParseACL(v, prefix);
      EXPECT_EQ(FormACL(PrivilegesOf(acl), acl.Scope, acl.TrusteeDN, acl.Attribute, prefix), v) << v;
    }
  }
}

TEST(FormACL, ReadsPrivilegesLeniently) {
  using nlohmann::json;
  const std::string trustee = "/Quellis%2Fv1%2Ft1%2Fo=org%2Fcn=admin";
  struct Case {
    json privileges;
    std::string attribute;
    int64_t rights;
  } cases[] = {
      {json{{"BROWSE", true}, {"Rename", true}, {"unknown", true}}, "[Entry Rights]", 9},
      {json{{"browse", "true"}}, "[Entry Rights]", 0},  // not a boolean
      {json::array({true}), "[Entry Rights]", 0},       // not an object
      {json(), "[Entry Rights]", 0},                    // absent
      {json{{"supervisor", true}}, "[Entry Rights]", 16},
      {json{{"supervisor", true}}, "cn", 32},
      {json{{"browse", true}, {"read", true}}, "cn", 2},  // read as a Privilege: "browse" is unknown there
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormACL(c.privileges, "entry", trustee, c.attribute, kPrefix),
              std::to_string(c.rights) + "#entry#cn=admin,o=org#" + c.attribute)
        << c.privileges.dump();
  }
  // A plain REST path is accepted as the trustee too.
  EXPECT_EQ(FormACL(json(), "entry", "o=org/cn=admin", "cn", kPrefix), "0#entry#cn=admin,o=org#cn");
}

}  // namespace
}  // namespace quellis::utils
