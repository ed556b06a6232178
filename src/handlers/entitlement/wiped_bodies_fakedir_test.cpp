// Bodies that carry the filter test's password ("searchPwd"), against the fake directory server: whatever
// the route makes of the request, its body is wiped once decoded and the password never reaches the log.
#include <gtest/gtest.h>

#include "handlers/entitlement/entitlement_testing.hpp"
#include "support/log_capture.hpp"

namespace quellis::entitlement {
namespace {

const std::string kRbe = "/TrellAPI/v1/fakedir-tree/rbe/";
const std::string kSecret = "Sup3rS3cret";

class WipedBodiesTest : public testing::EntitlementTest {};

TEST_F(WipedBodiesTest, BodiesCarryingTheSearchPasswordAreWiped) {
  testsupport::LogCapture log;
  const nlohmann::json page = {{"searchIdentity", "uid=u2,ou=people,o=org"},
                               {"searchPwd", kSecret},
                               {"searchBase", "o=org"},
                               {"searchScope", 2}};
  struct Case {
    std::string name, route;
    nlohmann::json body;
  } cases[] = {
      {"the filter test as another identity", "testDynamicFilterPage", page},
      {"a refused filter test", "testDynamicFilterPage", {{"searchPwd", kSecret}, {"unknown", 1}}},
      {"a policy save",
       "saveEntitlementPolicy",
       {{"entitlementPolicyDN", testing::kPolicy}, {"dynamicMembersPageInfo", page}}},
      {"a refused policy save",
       "saveEntitlementPolicy",
       {{"entitlementPolicyDN", testing::kPolicy}, {"dynamicMembersPageInfo", page}, {"unknown", 1}}},
      {"a policy creation",
       "entitlementPolicies",
       {{"name", "cn=P9,cn=EP,cn=Set,o=system"}, {"dynamicMembersPageInfo", page}}},
  };
  for (const auto& c : cases) {
    const std::string body = c.body.dump();
    auto a = harness_.Call("POST", kRbe + c.route, body);
    EXPECT_NE(a.status, 0) << c.name;
    EXPECT_EQ(a.requestBody, std::string(body.size(), '\0')) << c.name << ": " << a.status << " " << a.body;
  }
  EXPECT_EQ(log.Text().find(kSecret), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace quellis::entitlement
