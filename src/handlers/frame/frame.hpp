#pragma once
// The handler frame. A route row names a handler and the prologue its resource asks for; the frame
// runs the prologue and hands the handler a `Caller`, so no handler repeats the session lookup, the
// tree check or the control set-up:
//
//   void GetThing(frame::Caller& c) {
//     auto [result, err] = c.ldap.Search(c.Conn(), request, "getThing");
//     if (err) return frame::AnswerError(c, *err);
//     frame::AnswerJson(c.response, 200, ThingJson(result));
//   }
//   http::Handler h = frame::WithSession(frame::Prologue{}, GetThing);
//
// Body decoding (body.hpp) and the answer helpers (answer.hpp) complete the frame.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "ldap/facade.hpp"
#include "ldapclient/conn.hpp"

namespace quellis::frame {

// When the JSON content type is set.
enum class ContentType {
  First,        // before anything else, so every answer of the handler carries it
  AfterChecks,  // once the session and the tree name have passed (the session's early refusals go out
                // without it)
  None,         // never: the handler's answers carry no Content-Type (the e-mail resources)
};

// How a request whose session cannot be found is answered.
enum class NoSession {
  // A failure carrying a directory result code goes through HandleLdapError with no server or tree;
  // any other: 401 with the failure's text as a JSON string, and an error record of the text.
  DirectoryOrString,
  // As DirectoryOrString, but the 401 body is {"message": text} (the certificate resources).
  DirectoryOrMessage,
  // As DirectoryOrString, but the 401 carries no body and the record reads "Invalid session: " + text.
  DirectoryOrEmpty,
  // Every failure: 401 with its text as a JSON string and an error record of the text.
  String,
};

struct Prologue {
  ContentType contentType = ContentType::First;
  NoSession noSession = NoSession::DirectoryOrString;
  // Refuse a path whose "{treeName}" differs from the session's tree (400 "Treename mismatch").
  bool treeCheck = true;
  // Answer 404 with no body, before the tree check, when the session's server runs no
  // synchronization engine.
  bool engineCheck = false;
  // Hand a session that holds no connection to the handler (which dials one itself) instead of
  // answering it as a dead session.
  bool takesSessionWithoutConn = false;
};

// The request as a handler of a session sees it.
struct Caller {
  http::Request& request;
  http::Response& response;
  // A copy of the caller's session; its `Conn` is never null unless the prologue's
  // takesSessionWithoutConn is set.
  auth::Session session;
  // Sent with every directory request of the handler: none after a simple bind, else proxied
  // authorization as the session's user.
  ldapclient::ControlList controls;
  // The directory-operation facade (one for the process).
  ldap::LDAPInter& ldap;

  ldapclient::Conn& Conn() const { return *session.Conn; }
};

using SessionHandler = std::function<void(Caller&)>;

// The service's allowed origins (the list the middleware checks "Origin" against), for handlers that
// judge where a browser came from or may be sent.
using AllowedOriginsFn = std::function<const std::vector<std::string>&()>;

// The route handler that runs `prologue` and then `handler`.
http::Handler WithSession(Prologue prologue, SessionHandler handler);

// Runs `prologue` for a request directly; the caller, or none when the prologue has answered.
std::optional<Caller> Open(const Prologue& prologue, http::Request& request, http::Response& response);

// A route handler that needs no session: the content type is set first, then `handler` runs.
http::Handler WithoutSession(http::Handler handler);

// The caller's session when there is one, without answering anything (resources that also serve
// anonymous requests).
std::optional<auth::Session> OptionalSession(http::Request& request, http::Response& response);

// The process's directory-operation facade.
ldap::LDAPInter& Operations();

// The controls of a session's directory requests.
ldapclient::ControlList SessionControls(const auth::Session& session);

// A route handler that picks one of several by the request's method and, where given, the end of its
// path (exact, case-sensitive); the content type is set first. A request no entry accepts gets
// `otherwise` with no body.
struct Choice {
  std::string_view method;      // exact, upper case
  std::string_view pathSuffix;  // "" for any path
  http::Handler handler;
};
http::Handler Dispatch(std::vector<Choice> choices, int otherwise);

}  // namespace quellis::frame
