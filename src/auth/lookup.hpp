#pragma once
// Finding the caller's session: by the session cookie, else (outside console mode) by a bearer
// token; and the tree-name check that follows it in every resource handler.
//
// A request's session is looked up once, when its header has arrived (AdmitRequest, called by the
// server's admission): the request carries what was found from then on, and the lookups below read
// it. A request that carries no live session is pre-session work on every route; only its bearer
// token, not yet validated, may still give it a session, through the provider.
//
//   auto session = auth::GetSessionFromRequest(res, req);
//   if (!session) { ... 401 with session.error().message, or the directory error's answer ... }
//   if (auth::CheckTreenameMismatch(*session, res, req)) return;
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "auth/session.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "ldapclient/error.hpp"

namespace quellis::auth {

// Why no session was found: the text a 401 answer carries, and the directory error when the failure
// was one (a bearer session whose creation failed at the directory server).
struct LookupError {
  std::string message;
  std::optional<ldapclient::Error> directory;
};

// What the admission of a request found, once.
struct Admitted {
  // The live session the request carries: the cookie's session, else (outside console mode) the
  // cached, unexpired session of its bearer token.
  std::optional<Session> session;
  // Why the cookie gave none ("http: named cookie not present", "Session Not Found", "Session
  // Timedout").
  LookupError cookieFailure;
};
// Looks the request's session up and lets the request carry the outcome (http::Request::SetAdmitted).
// Reads only the session cache: runs on the server's I/O thread.
const Admitted& AdmitRequest(http::Request& request);
// What the request carries; a request the server never admitted (one built by a test) is looked up
// now, the same way.
std::shared_ptr<const Admitted> AdmittedOf(const http::Request& request);

// The session of the request's first "RSESSIONID" cookie. Fails with "http: named cookie not
// present", "Session Not Found" (also for a session made from a bearer token), or "Session Timedout" (idle or
// hard expiry before the current second; the session stays cached until the sweeper takes it). A session
// whose last refresh is 60 seconds or more ago gets a new idle expiry, and the response a refreshed cookie.
std::expected<Session, LookupError> GetSessionUsingCookie(http::Response& response,
                                                          const http::Request& request);

// The session the request carries; outside console mode a request without one has its bearer token
// validated (GetSessionFromAccessToken).
std::expected<Session, LookupError> GetSessionFromRequest(http::Response& response,
                                                          const http::Request& request);

// The token of the last "Authorization" value: the text after "Bearer " (exactly that case and one
// blank); empty for any other value or no header.
std::string BearerToken(const http::Request& request);

// False when the route variable "treeName" equals the session's tree name byte for byte; otherwise
// answers 400 "Treename mismatch" (a JSON string), writes an error record and gives true.
bool CheckTreenameMismatch(const Session& session, http::Response& response, const http::Request& request);

// Ends the cookie session stored under a cookie's id (a session made from a bearer token counts as
// not stored): removes it from the cache (which closes its
// connection) and writes the termination audit record when that audit is on (success with the
// session's tree and DN, or failure when nothing is stored under the id); then adds the deletion
// cookie to the response. `auditTree`, when given, is the tree named in either record.
void EndSession(std::string_view id, const http::Request& request, http::Response& response,
                std::optional<std::string> auditTree = std::nullopt);

}  // namespace quellis::auth
