/*
 * Puts session lookup and request checks in front of resource handlers and answers refusals
 * itself. WithSession sets up an answer budget and calls Open, which returns a Caller or, having
 * already answered, nothing; the handler runs only with a Caller. Clients can see the order of
 * Open's checks: session, engine, tree name, connection. WithoutSession and Dispatch set the
 * content type but look up no session and set no budget.
 */
#include <utility>

#include "auth/lookup.hpp"
#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/frame/frame.hpp"
#include "json/budget.hpp"
#include "ldapclient/control.hpp"
#include "logger/logger.hpp"
#include "utils/ldap_error.hpp"

namespace quellis::frame {

namespace {

void SetContentType(http::Response& response) { response.Header().Set("Content-Type", config::ContentType); }

// A directory error is passed on only if it has a nonzero result code and the variant is not
// String; everything else becomes a 401 whose reason is also logged.
void AnswerNoSession(NoSession how, const auth::LookupError& failure, http::Response& response) {
  if (how != NoSession::String && failure.directory &&
      utils::ParseErrorToJson(*failure.directory).Code != 0) {
    return AnswerError(response, *failure.directory);
  }
  switch (how) {
    case NoSession::DirectoryOrEmpty:
      logger::LogEventError("Invalid session: " + failure.message);
      return AnswerEmpty(response, 401);
    case NoSession::DirectoryOrMessage:
      logger::LogEventError(failure.message);
      return AnswerMessage(response, 401, failure.message);
    case NoSession::DirectoryOrString:
    case NoSession::String:
      logger::LogEventError(failure.message);
      return AnswerString(response, 401, failure.message);
  }
}

}  // namespace

ldap::LDAPInter& Operations() {
  static ldap::LDAP facade;
  return facade;
}

// Without the control, operations would run with the rights of whoever the connection is bound as,
// not those of the session's user.
ldapclient::ControlList SessionControls(const auth::Session& session) {
  if (session.SimpleLogIn) return {};
  return {ldapclient::NewControlProxiedAuth("dn:" + session.DN)};
}

std::optional<Caller> Open(const Prologue& prologue, http::Request& request, http::Response& response) {
  if (prologue.contentType == ContentType::First) SetContentType(response);
  auto session = auth::GetSessionFromRequest(response, request);
  if (!session) {
    AnswerNoSession(prologue.noSession, session.error(), response);
    return std::nullopt;
  }
  if (prologue.engineCheck && !session->TrellInstalled) {
    AnswerEmpty(response, 404);
    return std::nullopt;
  }
  // The check writes its own answer on a mismatch, so nothing may be added here.
  if (prologue.treeCheck && auth::CheckTreenameMismatch(*session, response, request)) return std::nullopt;
  if (prologue.contentType == ContentType::AfterChecks) SetContentType(response);
  // The session is moved from here, so later lines must read caller.session and not *session.
  Caller caller{request, response, std::move(*session), {}, Operations()};
  caller.controls = SessionControls(caller.session);
  if (!caller.session.Conn && !prologue.takesSessionWithoutConn) {
    // A cached session always owns a connection; one without is as good as dead.
    AnswerError(caller, ldapclient::NewError(ldapclient::ErrorNetwork, "ldap: connection closed"));
    return std::nullopt;
  }
  return caller;
}

http::Handler WithSession(Prologue prologue, SessionHandler handler) {
  return [prologue, handler = std::move(handler)](http::Request& request, http::Response& response) {
    // Declared before the scope that points to it, so it is destroyed after that scope.
    json::AnswerBudget budget(config::AnswerLimitBytes());
    json::ScopedAnswerBudget scope(&budget);
    if (auto caller = Open(prologue, request, response)) handler(*caller);
    if (budget.Exceeded()) AnswerOverBudget(response, budget.Limit());
  };
}

http::Handler WithoutSession(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& request, http::Response& response) {
    SetContentType(response);
    handler(request, response);
  };
}

// Drops the lookup error and makes none of Open's checks, so the session may lack a connection.
std::optional<auth::Session> OptionalSession(http::Request& request, http::Response& response) {
  auto session = auth::GetSessionFromRequest(response, request);
  if (!session) return std::nullopt;
  return std::move(*session);
}

// The first match wins, so a choice with suffix "/a/x" must stand before one with "/x" for the
// same method.
http::Handler Dispatch(std::vector<Choice> choices, int otherwise) {
  return [choices = std::move(choices), otherwise](http::Request& request, http::Response& response) {
    SetContentType(response);
    const std::string_view method = request.Method();
    const std::string_view path = request.Path();
    for (const auto& c : choices) {
      if (c.method == method && path.ends_with(c.pathSuffix)) return c.handler(request, response);
    }
    AnswerEmpty(response, otherwise);
  };
}

}  // namespace quellis::frame
