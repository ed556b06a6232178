// The endpoint list "/".
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/session/session.hpp"
#include "json/writer.hpp"
#include "utils/dn.hpp"

namespace quellis::session {

void BaseHandler(http::Request& request, http::Response& response) {
  // Other methods are refused before a session is looked up.
  if (request.Method() != "GET") return frame::AnswerEmpty(response, 405);
  auto session = frame::OptionalSession(request, response);
  // Without a session the links name the configured server's tree, so the list can be read before
  // logging in.
  const std::string tree = session ? session->TreeName : config::ServerTreeName();
  const std::string base = std::string(config::InitPath) + "/" + tree;
  std::vector<std::string> paths = {
      base + "/schema/syntaxes", base + "/schema/attributes", base + "/schema/objectClasses", base + "/",
      base + "/session",         base + "/braskconfig",       base + "/getanticsrftoken"};
  // These routes are listed only in this mode. They are appended, so the seven fixed paths keep
  // their places either way.
  if (config::QuorilModeOn()) {
    for (const char* extra : {"/logger", "/authcode", "/authcoderedirect"}) paths.push_back(base + extra);
  }
  std::string body;
  json::Writer w(body);
  w.BeginArray();
  // The whole path is encoded, tree name included, and the writer then quotes it as a JSON string.
  for (const auto& p : paths) w.String(utils::EncodeLink(p));
  w.EndArray().Finish();
  response.Header().Set("Content-Type", config::ContentType);
  frame::AnswerJson(response, 200, std::move(body));
}

}  // namespace quellis::session
