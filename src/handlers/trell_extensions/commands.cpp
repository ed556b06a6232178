/*
 * Hands an XML document from the request body to a driver through the engine, as an event or a
 * command, and answers with the engine's text. The three routes differ only in the operation they
 * pass to one shared function, which decodes the body, builds the engine request, checks the
 * caller's right on the driver, logs and sends. The document may hold passwords, so it is kept out
 * of the log and wiped on every way out once the request is built.
 */
#include "handlers/trell_extensions/commands.hpp"

#include "handlers/frame/answer.hpp"
#include "handlers/frame/body.hpp"
#include "handlers/trell_extensions/driver_common.hpp"
#include "handlers/trell_extensions/engine_rights.hpp"
#include "handlers/trell_extensions/utilities.hpp"
#include "ldapclient/engine/driver_data.hpp"
#include "logger/logger.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::trell_extensions {

namespace {

// A missing "timeout" stays 0 and is sent as 0, which differs from -1: that one sends no time-out
// at all.
struct CommandEvent {
  int64_t timeout = 0;
  std::string xmldoc;
  std::string serverDN;
};

// The request as logged: the document is left out, only its length is shown. Events and commands
// carry whatever the application hands the driver, passwords of add and password-change events
// among them.
nlohmann::json RequestJson(const ldapclient::engine::DriverCommandEventRequest& r) {
  return {{"DriverDN", r.DriverDN},
          {"Timeout", r.Timeout},
          {"DocLength", r.Doc.size()},
          {"ReqTypeOID", r.ReqTypeOID},
          {"ServerDN", r.ServerDN}};
}

enum class Operation { SubmitEvent, QueueEvent, SubmitCommand };

void Send(frame::Caller& caller, Operation operation) {
  CommandEvent body;
  if (!frame::DecodeBodyAndWipe(
          caller.request,
          {{"timeout", &body.timeout}, {"xmldoc", &body.xmldoc}, {"serverDN", &body.serverDN}})) {
    return frame::AnswerEmpty(caller.response, 400);
  }
  const std::string driverDN = driver::PathDN(caller);
  ldapclient::engine::DriverCommandEventRequest request;
  const char* message = nullptr;
  const char* field = nullptr;
  // An event takes the server DN as received and a queued event takes none; a command needs it in
  // typed form with the tree name.
  switch (operation) {
    case Operation::SubmitEvent:
      request = ldapclient::engine::NewDriverCommandEventRequest(
          driverDN, body.timeout, std::move(body.xmldoc), kSubmitEventOID, body.serverDN);
      message = "submit event request";
      field = "SubmitEventRequest";
      break;
    case Operation::QueueEvent:
      request = ldapclient::engine::NewDriverCommandEventRequest(
          driverDN, body.timeout, std::move(body.xmldoc), ldapclient::engine::kQueueEventOID, "");
      message = "queue event request";
      field = "QueueEventRequest";
      break;
    case Operation::SubmitCommand:
      // The cleaned document is a new string, so here body.xmldoc keeps the full original.
      request = ldapclient::engine::NewDriverCommandEventRequest(
          driverDN, body.timeout, RemoveLineFeedsAndTabs(body.xmldoc), kSubmitCommandOID,
          TarnToTarnSkarn(caller.session.TreeName, body.serverDN));
      message = "submit command ldapRequest";
      field = "SubmitCommandRequest";
      break;
  }
  // The document may hold passwords: no copy of it outlives the request.
  frame::WipeAtExit wipeDocument([&request, &body] {
    // Both strings need the wipe: a command leaves the document in each, and a moved-from string
    // has no guaranteed content.
    wipe::WipeString(request.Doc);
    wipe::WipeString(body.xmldoc);
  });
  EngineRights rights(caller.ldap, caller.session);
  // Comes before the log record and the send, so a refused caller leaves neither.
  if (auto ok = rights.RequireSupervisor(driverDN); !ok) return frame::AnswerError(caller, ok.error());
  logger::LogEventInfo(message, driver::SessionFields(caller.session, {{field, RequestJson(request)}}));
  auto answer = ldapclient::engine::HandleDriverCommandEvent(caller.Conn(), request);
  if (!answer) return frame::AnswerError(caller, answer.error());
  std::string text;
  // The text for a queued event is fixed. For the others the engine may name no result, and the
  // message then stays empty with code 0.
  if (operation == Operation::QueueEvent) {
    text = "Queued Event Successfully";
  } else if (*answer) {
    text = std::move((*answer)->ResponseString);
  }
  frame::AnswerJson(caller.response, 200, driver::CodeAnswer(0, std::move(text)));
}

void SubmitEvent(frame::Caller& caller) { Send(caller, Operation::SubmitEvent); }
void QueueEvent(frame::Caller& caller) { Send(caller, Operation::QueueEvent); }
void SubmitCommand(frame::Caller& caller) { Send(caller, Operation::SubmitCommand); }

}  // namespace

// Only the characters themselves go, with no space put in their place: "a\r\n\tb" becomes "a\rb".
std::string RemoveLineFeedsAndTabs(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  for (char c : doc) {
    if (c != '\n' && c != '\t') out.push_back(c);
  }
  return out;
}

http::Handler CommandEventHandler() {
  return frame::Dispatch(
      {{"POST", "/submitEvent", frame::WithSession(driver::kEngineRoute, SubmitEvent)},
       {"POST", "/queueEvent", frame::WithSession(driver::kEngineRoute, QueueEvent)},
       {"POST", "/submitCommand", frame::WithSession(driver::kEngineRoute, SubmitCommand)}},
      400);
}

}  // namespace quellis::trell_extensions
