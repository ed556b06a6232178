// The routes of the OAuth authorization-code flow (console mode): the start, the provider's return and
// the logout redirect. The provider calls and the state table are auth's; these handlers drive them.
#include <algorithm>

#include "auditlog/auditlog.hpp"
#include "auth/brask.hpp"
#include "auth/cookie.hpp"
#include "auth/lookup.hpp"
#include "config/settings.hpp"
#include "handlers/frame/answer.hpp"
#include "handlers/session/session.hpp"
#include "logger/logger.hpp"

namespace quellis::session {

namespace {

// The answer to a browser whose Host is not one of the service's own origins.
void HostMismatch(http::Request& request, http::Response& response, const std::vector<std::string>& allowed) {
  frame::AnswerString(response, 403, "Host mismatch");
  logger::LogEventError(
      "", {{"errorMessage", "Host mismatch"}, {"host", std::string(request.Host())}, {"origin", allowed}});
}

// Takes the provider's return through fixed steps: host, code, state, token, user, session. A step
// that fails answers and ends the request, so no session is stored or cookie for it set unless all
// of them pass.
void AuthCodeRedirect(http::Request& request, http::Response& response,
                      const std::vector<std::string>& allowed) {
  const std::string console = "https://" + std::string(request.Host());
  if (std::find(allowed.begin(), allowed.end(), console) == allowed.end()) {
    return HostMismatch(request, response, allowed);
  }
  const std::string tree = config::ServerTreeName();
  const std::string peer(request.PeerAddress());
  const bool audit = config::SessionCreationAuditOn();
  // The text goes to the browser and the log, the cause to the log only. The audit record has no
  // session id or DN because no session exists yet at the steps that use this.
  auto fail = [&](std::string_view text, std::string_view cause) {
    if (audit) auditlog::LogSessionCreation(tree, peer, false, "", "", 500);
    logger::LogEventError(cause, {{"errorMessage", std::string(text)}});
    frame::AnswerString(response, 500, text);
  };

  const std::string code = auth::FirstQueryValue(request, "code");
  const std::string state = auth::FirstQueryValue(request, "state");
  // Checked before the state is taken, so a return without a code leaves the state unused.
  if (code.empty()) return fail("Unable to fetch auth code", "");

  // The state must come back to the browser that started the flow, and only once.
  const bool returned = auth::TakeReturnedState(request, state);
  // Done before the outcome is looked at, so that the accepted and the refused return both replace
  // the state cookie.
  auth::AddStateCookie(response, "");
  if (!returned) {
    if (audit) auditlog::LogSessionCreation(tree, peer, false, "", "", 401);
    logger::LogEventError("OpenID State Mismatch", {{"errorMessage", "OpenID State Mismatch"}});
    return auth::Redirect(response, 301, config::BraskLogoutUrl());
  }

  auto token = auth::RedeemAuthCode(code);
  if (!token) return fail(token.error().text, token.error().cause);
  auto user = auth::GetUserInfoFromBrask(*token);
  if (!user) return fail("Unable to fetch UserInfo from Brask", user.error());

  // The session comes back even with an error, possibly before it was given an ID; the audit
  // record then has an empty log id.
  auto [session, err] = auth::GetNewSession(user->DN);
  if (err) {
    const std::string logId = session.ID.empty() ? "" : auditlog::SessionLogId(session.ID);
    if (audit) auditlog::LogSessionCreation(tree, peer, false, logId, session.DN, 500);
    logger::LogEventError(err->Text(), {{"errorMessage", "Unable to create session"}});
    return frame::AnswerString(response, 500, "Unable to create session:" + err->Text());
  }
  // Stored before the cookie is added, so the cookie names a session the cache has been given. The
  // audit record takes SessionLogId, never the ID itself, since the ID is what the cookie carries.
  auth::SessionCache().Put(session);
  response.Header().Add("Set-Cookie", auth::SessionCookie(session.ID));
  if (audit)
    auditlog::LogSessionCreation(tree, peer, true, auditlog::SessionLogId(session.ID), session.DN, 200);
  auth::Redirect(response, 302, console + "/quoril/");
}

// Redirects with or without a session cookie, so a browser whose cookie is gone still leaves. The
// requested URL is not followed directly: LogoutTarget weighs it against the allowed origins.
void LogoutRedirect(http::Request& request, http::Response& response,
                    const std::vector<std::string>& allowed) {
  const std::string requested = auth::FirstQueryValue(request, "logoutURL");
  if (auto id = auth::SessionCookieValue(request)) {
    auth::EndSession(*id, request, response, config::ServerTreeName());
  } else {
    logger::LogEventError("Cookie error: " + std::string(auth::kNoCookie));
  }
  auth::Redirect(response, 302, auth::LogoutTarget(requested, allowed));
}

}  // namespace

// The same state goes into the browser's cookie and the provider's URL; AuthCodeRedirect later
// needs both to agree. If no state can be made, the answer is a 500 with neither cookie nor
// redirect.
void GetAuthCode(http::Request& request, http::Response& response) {
  auto state = auth::NewOpenIdState(request.ClientId());
  if (!state) {
    logger::LogEventError(state.error());
    return frame::AnswerString(response, 500, "Unable to start the login");
  }
  auth::AddStateCookie(response, *state);
  auth::Redirect(response, 302, auth::AuthorizeUrl(*state));
}

http::Handler HandleAuthCodeRedirect(AllowedOriginsFn allowedOrigins) {
  // The origins are asked for on each request, not when the handler is made, so the handler
  // follows a list that changes. The closure owns the function.
  return [allowedOrigins = std::move(allowedOrigins)](http::Request& request, http::Response& response) {
    AuthCodeRedirect(request, response, allowedOrigins());
  };
}

http::Handler HandleLogoutRedirect(AllowedOriginsFn allowedOrigins) {
  // Here too the origins are fetched per request.
  return [allowedOrigins = std::move(allowedOrigins)](http::Request& request, http::Response& response) {
    LogoutRedirect(request, response, allowedOrigins());
  };
}

}  // namespace quellis::session
