/*
 * Checks the default LDAP tables and the decoding of patch request lists. The table test pins row
 * counts and chosen rows, because order is part of what the tables promise. The decoding test
 * feeds JSON text through the parser and checks both the records it yields and the bodies it
 * refuses.
 */
#include <gtest/gtest.h>

#include <string>

#include "models/ldap_defaults.hpp"
#include "models/rdn_patch.hpp"

namespace quellis::models {
namespace {

// Each size is asserted before any row is read, so a short table ends the test instead of being
// indexed past its end.
TEST(LdapDefaults, TablesHoldEveryRowInOrder) {
  const auto classes = ldapClassListArray();
  ASSERT_EQ(classes.size(), 27u);
  // The doubled backslash yields the literal characters \24 between two LDAP names; a single one
  // would start an octal escape.
  EXPECT_EQ(classes.front(), "SkarnName=Alias$LDAPNames=alias\\24aliasObject");
  EXPECT_EQ(classes[6], "SkarnName=Group$LDAPNames=groupOfNames\\24groupOfUniqueNames\\24group");
  EXPECT_EQ(classes.back(), "SkarnName=Volume$LDAPNames=volume");

  const auto attributes = ldapAttributeListArray();
  ASSERT_EQ(attributes.size(), 105u);
  EXPECT_EQ(attributes.front(),
            "SkarnName=authorityRevocationList$LDAPNames=authorityRevocationList;"
            "binary\\24authorityRevocationList");
  EXPECT_EQ(attributes.back(), "SkarnName=memberQuery$LDAPNames=memberQueryURL");

  const auto group = LdapGroupSettings();
  ASSERT_EQ(group.size(), 5u);
  EXPECT_EQ(group.front(),
            (std::pair<std::string_view, std::string_view>{"ldapAllowClearTextPassword", "FALSE"}));
  // Rows from inside a table catch a shift that the first and last rows alone would miss.
  EXPECT_EQ(group[3], (std::pair<std::string_view, std::string_view>{"ldapDefaultReferralBehavior", "2"}));
  EXPECT_EQ(group.back(), (std::pair<std::string_view, std::string_view>{"ldapConfigVersion", "12"}));

  const auto server = LdapServerSettings();
  ASSERT_EQ(server.size(), 29u);
  EXPECT_EQ(server.front(), (std::pair<std::string_view, std::string_view>{"ldapPermissiveModify", "FALSE"}));
  EXPECT_EQ(server[16], (std::pair<std::string_view, std::string_view>{"ldapSSLPort", "636"}));
  // The same attribute is "2" in the group table, so the two lists can't share this row.
  EXPECT_EQ(server[27], (std::pair<std::string_view, std::string_view>{"ldapDefaultReferralBehavior", "0"}));
  EXPECT_EQ(server.back(), (std::pair<std::string_view, std::string_view>{"ldapConfigVersion", "12"}));
}

TEST(DecodeRdnPatchRequests, ReadsArraysByTheBodyRules) {
  // The second record mixes letter cases and carries an unknown key; the third is null.
  auto decoded = DecodeRdnPatchRequests(nlohmann::json::parse(
      R"([{"op": "delete", "path": "description"},
          {"OP": "add", "Path": "cn", "VALUE": ["a"], "other": 1},
          null])"));
  // Asserted, not expected, because the lines below dereference the result.
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  ASSERT_EQ(decoded->size(), 3u);
  EXPECT_EQ((*decoded)[0].Op, "delete");
  EXPECT_EQ((*decoded)[0].Path, "description");
  EXPECT_TRUE((*decoded)[0].Value.is_null());
  EXPECT_EQ((*decoded)[1].Op, "add");
  EXPECT_EQ((*decoded)[1].Path, "cn");
  EXPECT_EQ((*decoded)[1].Value, nlohmann::json::array({"a"}));
  // A null element still takes its place as a record with default fields, which is why the size
  // above is 3.
  EXPECT_TRUE((*decoded)[2].Op.empty());

  EXPECT_TRUE(DecodeRdnPatchRequests(nlohmann::json::array())->empty());
  // In turn: a body that is no array, a numeric op, an array as path, and an element that is a
  // bare string.
  for (const char* refused : {R"({"op": "add"})", R"([{"op": 5}])", R"([{"path": ["cn"]}])", R"(["add"])"}) {
    EXPECT_FALSE(DecodeRdnPatchRequests(nlohmann::json::parse(refused)).has_value()) << refused;
  }
}

}  // namespace
}  // namespace quellis::models
