// The console's client messages: POST <InitPath>/{treeName}/logger.
#include "auditlog/auditlog.hpp"
#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/session/session.hpp"
#include "json/decode.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"
#include "text/text.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::session {

// Lowers the level itself, so any letter case will do. A level that ClientMessageLevel does not
// know writes nothing and still returns success, so a caller that must report it has to check
// first, as MsgLoggger does.
std::expected<void, logger::WriteError> CallLogger(std::string_view message, std::string_view level,
                                                   const auth::Session& session) {
  auto chosen = logger::ClientMessageLevel(text::AsciiLower(level));
  if (!chosen) return {};
  return logger::WriteClientMessage(auditlog::SessionLogId(session.ID), *chosen, message);
}

// Checks run from the body's shape to its keys, value types, level and size. The first that fails
// writes the answer and returns, so the client's message reaches the log only after all of them
// pass.
void MsgLoggger(frame::Caller& c) {
  http::Response& response = c.response;
  const logger::Fields where = {{"treeName", c.session.TreeName}, {"ldapServer", c.session.LDAPServer}};
  // The reason goes to the log only; the client gets an answer without it. With refuse the client
  // is told the text as well.
  auto fail = [&](int status, std::string_view error) {
    logger::LogEventError(error, where);
    // Failures that are no directory errors read as {"code":0,"message":""}.
    frame::AnswerJson(response, status, utils::SchemaErrorAnswer(utils::ParseErrorToJson(nullptr)));
  };
  auto refuse = [&](std::string text) {
    logger::Fields fields = where;
    fields.push_back({"errorMessage", text});
    logger::LogEventError("", fields);
    frame::AnswerString(response, 400, text);
  };

  auto parsed = frame::ParseBody(c.request);
  if (!parsed) return fail(400, parsed.error().message);
  if (!parsed->is_object()) return frame::AnswerEmpty(response, 400);
  // Presence is checked apart from decoding so that a missing key gets its own text. An empty
  // message counts as present.
  const bool hasMessage = json::FindKey(*parsed, "message") != nullptr;
  const bool hasLevel = json::FindKey(*parsed, "loglevel") != nullptr;
  if (!hasMessage) return refuse(hasLevel ? "message is required" : "message and log level are required");
  if (!hasLevel) return refuse("log level is required");
  std::string message, level;
  if (auto decoded = frame::DecodeValue(*parsed, {{"message", &message}, {"loglevel", &level}}); !decoded) {
    return fail(400, decoded.error().message);
  }

  // Lowered before the comparisons, so "FATAL" is refused as "fatal: unsupported log level" and
  // not as an invalid level.
  level = text::AsciiLower(level);
  if (level == "fatal" || level == "panic") return refuse(level + ": unsupported log level");
  if (!logger::ClientMessageLevel(level)) return refuse("invalid log level");
  // The setting counts units of 1024 * 1024 bytes: a setting of 2 allows 2097152 bytes, and a
  // message of exactly that length passes. The cast comes first so that the product is computed in
  // size_t.
  if (message.size() > static_cast<size_t>(config::LoggerLogMsgMaxSize) * 1024 * 1024) {
    return refuse("log size is too large");
  }
  if (auto ready = logger::InitLogger(); !ready) {
    logger::LogEventError(ready.error(), where);
    return frame::AnswerEmpty(response, 400);
  }
  // The length check counts the message; the record adds its fields and escapes, and a record the
  // writer refuses was not logged.
  if (auto written = CallLogger(message, level, c.session);
      !written && written.error().kind == logger::WriteError::Kind::TooLarge) {
    return refuse("log size is too large");
  }
  frame::AnswerString(response, 200, "log success");
  logger::Fields fields = where;
  fields.push_back({"errorMessage", "log success"});
  logger::LogEventError("", fields);
}

}  // namespace quellis::session
