#pragma once
// The session resource "<InitPath>/session": POST logs in with a DN (comma form, REST path form, or a
// bare name resolved with the name-resolution account), a password and a directory server address;
// GET reads the session; DELETE logs out. The first login to a tree also starts that tree's schema
// caches, once.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "handlers/frame/frame.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/error.hpp"
#include "logger/rotating_file.hpp"
#include "wipe/wipe_string.hpp"

namespace quellis::session {

// The login body. The password is wiped when a Credential goes, whichever way a login ends.
struct Credential {
  std::string DN;          // "dn"
  std::string Password;    // "password"
  std::string LDAPServer;  // "ldapserver"

  Credential() = default;
  Credential(const Credential&) = default;
  Credential(Credential&&) = default;
  Credential& operator=(const Credential&) = default;
  Credential& operator=(Credential&&) = default;
  ~Credential() { wipe::WipeString(Password); }
};

// What AuthenticateUser found: status 200 and the three fields, or the status and the error (a
// directory `Error` 49 "Invalid credentials" for an empty field, a plain error for a body that does
// not decode).
struct Authentication {
  int status = 200;
  Credential credential;
  std::optional<ldapclient::Error> error;
};
// The body is read by the wiping decode (frame::DecodeBodyAndWipe): afterwards it is all zero bytes and
// the credential holds the only copy of the password.
Authentication AuthenticateUser(http::Request& request);

// True when the text is not a DN: its count of "=" differs from its count of "," plus one.
bool CheckName(std::string_view text);

// The name-resolution account of a server ("user-<host>", "passwd-<host>", host = the address up to
// its last ":"); each empty when its item is missing.
std::pair<std::string, std::string> GetCredentialsFromSecretStore(const std::string& serverAddress);

// The entryDN of the last entry whose cn is `name`, searched from the root as the name-resolution
// account; empty text when it cannot be found. The name is escaped as a filter assertion value. A
// server that cannot be reached is the error (a network error), not an unknown name.
std::expected<std::string, ldapclient::Error> ResolveNameToDN(const std::string& name,
                                                              const std::string& serverAddress);

// A filter assertion value (RFC 4515): "*", "(", ")", "\" and NUL written as "\2a", "\28", "\29",
// "\5c", "\00".
std::string EscapeFilterValue(std::string_view value);

// A new session bound as `dn` on `serverAddress` (full certificate and host-name verification). On
// success the caller owns it and its connection. On failure the partly filled session (DN set, tree
// name empty) and the error; any connection it opened is closed.
std::pair<auth::Session, std::optional<ldapclient::Error>> GetNewSessionForSimpleLogIn(
    const std::string& dn, const std::string& password, const std::string& serverAddress);

// Route handler of "/session": GET, POST and DELETE; other methods 405 with no body.
void Handler(http::Request& request, http::Response& response);
// Tests: forgets when refused logins were last recorded.
void ResetLoginRefusalsForTest();
void createSession(http::Request& request, http::Response& response);
void getSession(frame::Caller& caller);
void deleteSession(http::Request& request, http::Response& response);

// Route handler of "/": the endpoint list (GET only).
void BaseHandler(http::Request& request, http::Response& response);

// Route handler of POST "<InitPath>/{treeName}/logger": a message of the web console for the
// client-message log.
void MsgLoggger(frame::Caller& caller);
// Writes one client-message record for the session (named by its session log id); `level` is "info",
// "warn"/"warning", "debug" or "error" in any letter case.
std::expected<void, logger::WriteError> CallLogger(std::string_view message, std::string_view level,
                                                   const auth::Session& session);

// Route handler of GET "<InitPath>/{treeName}/getanticsrftoken": 200 and a new token for the cookie's
// session as a JSON string, or 403 with the refusal's text ("Token not found", "CSRF TOKEN NOT
// GENERATED").
void GetCSRFToken(http::Request& request, http::Response& response);

// The OAuth code flow's routes (console mode).
using frame::AllowedOriginsFn;
// GET .../{treeName}/authcode (also the console files' answer to a browser without a session): a new
// state, its cookie, and 302 to the provider's authorize endpoint.
void GetAuthCode(http::Request& request, http::Response& response);
// GET .../{treeName}/authcoderedirect: the return from the provider.
http::Handler HandleAuthCodeRedirect(AllowedOriginsFn allowedOrigins);
// GET .../{treeName}/logoutredirect: ends the cookie session and sends the browser on.
http::Handler HandleLogoutRedirect(AllowedOriginsFn allowedOrigins);

}  // namespace quellis::session
