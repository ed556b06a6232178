/*
 * Checks both answers byte for byte: the settings are put in place first, then each handler runs
 * inside frame::WithoutSession, which supplies the JSON content type.
 */
#include "handlers/braskConfig/brask_config.hpp"

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "handlers/frame/frame.hpp"

namespace quellis::braskConfig {
namespace {

TEST(BraskConfigTest, ProviderSettingsAndLoginModeAsTheyStand) {
  config::ResetToBuiltInDefaults();
  config::Set(config::Id::BraskAuthUrl, "https://idp/oauth2/grant?a=1&b=<2>");
  config::Set(config::Id::BraskLogoutUrl, "https://console/bye");
  config::Set(config::Id::BraskRedirectUrl, "https://console/Quellis/v1/t/authcoderedirect");
  config::Set(config::Id::ClientID, "client");
  // Upper case on purpose: GetLoginMode must hand the text back without lowering it.
  config::Set(config::Id::BraskMode, "TRUE");
  http::Request req;
  // An unusual method and no cookie still have to give 200.
  req.SetMethod("DELETE");
  http::Response res;
  frame::WithoutSession(GetBraskConfiguration)(req, res);
  EXPECT_EQ(res.Status(), 200);
  EXPECT_EQ(res.Header().Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(res.Body(),
            "{\"BraskAuthUrl\":\"https://idp/oauth2/grant?a=1\\u0026b=\\u003c2\\u003e\",\"BraskLogoutUrl\":"
            "\"https://console/bye\",\"BraskRedirectUrl\":\"https://console/Quellis/v1/t/authcoderedirect\","
            "\"ClientID\":\"client\"}\n");
  http::Response mode;
  frame::WithoutSession(GetLoginMode)(req, mode);
  EXPECT_EQ(mode.Header().Get("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(mode.Body(), "{\"BraskMode\":\"TRUE\"}\n");
}

}  // namespace
}  // namespace quellis::braskConfig
