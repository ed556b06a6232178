/*
 * Two handlers that copy login settings from the configuration into a small JSON object and answer
 * 200; neither reads the request.
 */
#include "handlers/braskConfig/brask_config.hpp"

#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "json/writer.hpp"

namespace quellis::braskConfig {

void GetBraskConfiguration(http::Request&, http::Response& response) {
  std::string out;
  json::Writer w(out);
  w.BeginObject()
      .StringField("BraskAuthUrl", config::BraskAuthUrl())
      .StringField("BraskLogoutUrl", config::BraskLogoutUrl())
      .StringField("BraskRedirectUrl", config::BraskRedirectUrl())
      .StringField("ClientID", config::ClientID())
      .EndObject();
  // The writer fills out by reference, so the object must be closed before the string is moved
  // into the answer.
  frame::AnswerJson(response, 200, std::move(out));
}

void GetLoginMode(http::Request&, http::Response& response) {
  std::string out;
  json::Writer(out).BeginObject().StringField("BraskMode", config::BraskMode()).EndObject();
  frame::AnswerJson(response, 200, std::move(out));
}

}  // namespace quellis::braskConfig
