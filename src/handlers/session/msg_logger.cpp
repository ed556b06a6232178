// The console's client messages: POST <InitPath>/{treeName}/logger.
#include "auditlog/auditlog.hpp"
#include "auth/lookup.hpp"
#include "config/settings.hpp"
#include "handlers/session/session.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::session {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void CallLogger(std::string_view message, std::string_view level, const auth::Session& session) {
  auto chosen = logger::ClientMessageLevel(Lower(level));
  if (!chosen) return;
  // A record the writer refuses (larger than the log's rotation size) is reported on standard error by
  // the writer; the message was accepted all the same.
  (void)logger::WriteClientMessage(auditlog::SessionLogId(session.ID), *chosen, message);
}

void MsgLoggger(http::Request& request, http::Response& response) {
  auto session = auth::GetSessionFromRequest(response, request);
  if (!session) {
    logger::LogEventError(session.error().message);
    response.SetStatus(401);
    response.Body() = json::StringAnswer(session.error().message);
    return;
  }
  if (auth::CheckTreenameMismatch(*session, response, request)) return;
  response.Header().Set("Content-Type", config::ContentType);
  const logger::Fields where = {{"treeName", session->TreeName}, {"ldapServer", session->LDAPServer}};
  auto fail = [&](int status, std::string body, std::string_view error, const logger::Fields& fields) {
    logger::LogEventError(error, fields);
    response.SetStatus(status);
    response.Body() = std::move(body);
  };
  // Failures that are no directory errors read as {"code":0,"message":""}.
  const std::string plainError = utils::SchemaErrorAnswer(utils::ParseErrorToJson(nullptr));

  auto body = request.Body();
  if (!body) return fail(400, plainError, body.error().message, where);
  auto parsed = json::Parse(*body);
  if (!parsed) return fail(400, plainError, parsed.error().message, where);
  if (!parsed->is_object()) {
    response.SetStatus(400);
    return;
  }
  const bool hasMessage = json::FindKey(*parsed, "message") != nullptr;
  const bool hasLevel = json::FindKey(*parsed, "loglevel") != nullptr;
  auto refuse = [&](std::string text) {
    logger::Fields fields = where;
    fields.push_back({"errorMessage", text});
    fail(400, json::StringAnswer(text), "", fields);
  };
  if (!hasMessage) return refuse(hasLevel ? "message is required" : "message and log level are required");
  if (!hasLevel) return refuse("log level is required");
  std::string message, level;
  if (auto r = json::ReadString(*parsed, "message", message); !r)
    return fail(400, plainError, r.error().message, where);
  if (auto r = json::ReadString(*parsed, "loglevel", level); !r)
    return fail(400, plainError, r.error().message, where);

  level = Lower(level);
  if (level == "fatal" || level == "panic") return refuse(level + ": unsupported log level");
  if (!logger::ClientMessageLevel(level)) return refuse("invalid log level");
  if (message.size() > static_cast<size_t>(config::LoggerLogMsgMaxSize) * 1024 * 1024) {
    return refuse("log size is too large");
  }
  if (auto ready = logger::InitLogger(); !ready) {
    logger::LogEventError(ready.error(), where);
    response.SetStatus(400);
    return;
  }
  CallLogger(message, level, *session);
  response.SetStatus(200);
  response.Body() = json::StringAnswer("log success");
  logger::Fields fields = where;
  fields.push_back({"errorMessage", "log success"});
  logger::LogEventError("", fields);
}

}  // namespace quellis::session
