// Request bodies that carry passwords, against the fake directory server's engine model (driver cn=Drv in
// the set cn=Set,o=system, server cn=srv,o=system): whatever the route makes of the request, its body is
// wiped once decoded and no password reaches the log.
#include <gtest/gtest.h>

#include "handlers/trell_extensions/trell_testing.hpp"
#include "support/log_capture.hpp"
#include "utils/base64.hpp"

namespace quellis::trell_extensions {
namespace {

// Sends requests that carry the same password in different places and checks what is left of each
// afterwards. The table in the test covers job edits, job creation, mail settings and driver
// attributes. Each case goes through the harness in turn, and its request buffer is checked
// straight away. The log is captured across all cases and searched once at the end.
const std::string kBase = "/TrellAPI/v1/fakedir-tree/";
const std::string kDriverPath = kBase + "driver/o=system/cn=Set/cn=Drv/";
const std::string kSecret = "Sup3rS3cret";

class WipedBodiesTest : public testing::TrellFakeTest {};

TEST_F(WipedBodiesTest, BodiesCarryingPasswordsAreWipedWhateverTheOutcome) {
  testsupport::LogCapture log;
  // The password sits inside XML that is then Base64-encoded, so in this case the body does not
  // hold it as plain text.
  const std::string shim =
      utils::Base64Encode("<driver-config><driver-options><password-ref><pwd-value>" + kSecret +
                          "</pwd-value></password-ref></driver-options></driver-config>");
  // No expected status is listed, since the wipe must hold for refused and accepted requests
  // alike; a failing check prints the status and answer instead.
  struct Case {
    std::string name, method, target;
    nlohmann::json body;
  } cases[] = {
      {"the job's mail password",
       "PATCH",
       kBase + "editJob",
       {{"jobDN", "cn=J1,cn=Drv,cn=Set,o=system"},
        {"modifications", {{{"op", "replace"}, {"path", "emailServerPwd"}, {"value", kSecret}}}}}},
      {"a refused edit",
       "PATCH",
       kBase + "editJob",
       {{"jobDN", "cn=J1,cn=Drv,cn=Set,o=system"},
        {"modifications", {{{"op", "replace"}, {"path", "emailServerPwd"}, {"value", kSecret}}}},
        {"unknown", 1}}},
      {"a new job with a clear password",
       "POST",
       kBase + "createJob",
       {{"jobDN", "cn=J9,cn=Drv,cn=Set,o=system"},
        {"xmlData", "<job><pwd-value>" + kSecret + "</pwd-value></job>"},
        {"serverDNList", {"cn=srv,o=system"}}}},
      {"the mail server login test",
       "POST",
       kBase + "testEmailServerOptions",
       {{"hostName", ""}, {"emailUserName", "u"}, {"emailPassword", kSecret}}},
      {"the mail server settings",
       "PATCH",
       kBase + "emailServerOptions",
       {{{"op", "replace"}, {"path", "emailPassword"}, {"value", kSecret}}}},
      {"a driver password in the driver configuration",
       "PATCH",
       kDriverPath + "driverConfig",
       {{"serverDN", "cn=srv,o=system"},
        {"modifications", {{{"op", "replace"}, {"path", "appPwd"}, {"value", kSecret}}}}}},
      {"a shim configuration with a password reference",
       "PATCH",
       kBase + "o=system/cn=Set/cn=Drv/serverSpecificAttrs",
       {{"serverDN", "cn=srv,o=system"},
        {"modifications", {{{"op", "replace"}, {"path", "Velkor-ShimConfigInfo"}, {"value", shim}}}}}},
      {"a driver's own password", "POST", kDriverPath + "appPassword", {{"password", kSecret}}},
  };
  for (const auto& c : cases) {
    const std::string body = c.body.dump();
    auto a = harness_.Call(c.method, c.target, body);
    // A status of 0 would mean the call got no answer, and the wipe check below would then prove
    // little.
    EXPECT_NE(a.status, 0) << c.name;
    // The buffer must keep its length and hold only NUL bytes: a 40-byte body has to come back as
    // 40 zeros. A body that was merely cleared would have length 0 and fail.
    EXPECT_EQ(a.requestBody, std::string(body.size(), '\0')) << c.name << ": " << a.status << " " << a.body;
  }
  EXPECT_EQ(log.Text().find(kSecret), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace quellis::trell_extensions
