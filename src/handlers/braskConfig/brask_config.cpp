#include "handlers/braskConfig/brask_config.hpp"

#include "config/settings.hpp"
#include "json/writer.hpp"

namespace quellis::braskConfig {

void GetBraskConfiguration(http::Request&, http::Response& response) {
  response.Header().Set("Content-Type", config::ContentType);
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .StringField("BraskAuthUrl", config::BraskAuthUrl())
      .StringField("BraskLogoutUrl", config::BraskLogoutUrl())
      .StringField("BraskRedirectUrl", config::BraskRedirectUrl())
      .StringField("ClientID", config::ClientID())
      .EndObject()
      .Finish();
  response.SetStatus(200);
  response.Body() = std::move(out);
}

void GetLoginMode(http::Request&, http::Response& response) {
  response.Header().Set("Content-Type", config::ContentType);
  std::string out;
  json::Writer w(out);
  w.BeginObject().StringField("BraskMode", config::BraskMode()).EndObject().Finish();
  response.SetStatus(200);
  response.Body() = std::move(out);
}

}  // namespace quellis::braskConfig
