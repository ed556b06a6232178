#include "auth/lookup.hpp"

#include "auditlog/auditlog.hpp"
#include "auth/bearer.hpp"
#include "auth/cookie.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"

namespace quellis::auth {

namespace {

LookupError Failure(std::string message) { return LookupError{std::move(message), std::nullopt}; }

// The one lookup of a request's session (see AdmitRequest).
std::shared_ptr<const Admitted> LookUp(const http::Request& request) {
  auto admitted = std::make_shared<Admitted>();
  const TimePoint now = Now();
  if (auto id = SessionCookieValue(request); !id) {
    admitted->cookieFailure = Failure(std::string(kNoCookie));
  } else if (auto session = SessionCache().Get(*id); !session || session->FromBearerToken) {
    // A session made from a bearer token is the token's: a cookie carrying the token neither finds
    // it nor refreshes it past the token's expiry.
    admitted->cookieFailure = Failure("Session Not Found");
  } else if (IdleExpired(*session, now) || HardExpired(*session, now)) {
    admitted->cookieFailure = Failure("Session Timedout");
  } else {
    admitted->session = std::move(*session);
    return admitted;
  }
  if (!config::BearerTokensAllowed()) return admitted;
  // Only a token whose session is cached and live gives one here; any other is validated later,
  // as pre-session work.
  if (std::string token = BearerToken(request); !token.empty()) {
    if (auto cached = SessionCache().Get(token);
        cached && cached->FromBearerToken && !IdleExpired(*cached, now) && !HardExpired(*cached, now)) {
      admitted->session = std::move(*cached);
    }
  }
  return admitted;
}

}  // namespace

const Admitted& AdmitRequest(http::Request& request) {
  auto admitted = LookUp(request);
  const Admitted& out = *admitted;
  request.SetAdmitted(admitted);
  return out;
}

std::shared_ptr<const Admitted> AdmittedOf(const http::Request& request) {
  if (const auto* carried = std::any_cast<std::shared_ptr<const Admitted>>(&request.Admitted())) {
    return *carried;
  }
  return LookUp(request);
}

namespace {

// The cookie session a request carries, refreshed when due.
std::expected<Session, LookupError> CarriedCookieSession(const Admitted& admitted, http::Response& response) {
  if (!admitted.session || admitted.session->FromBearerToken) return std::unexpected(admitted.cookieFailure);
  Session session = *admitted.session;
  const TimePoint now = Now();
  if (UnixSeconds(now) - session.LastUpdateTime >= config::SessionUpdateTimeInterval.count()) {
    auto [timeOut, nowUnix] = getTimeout();
    // A session that ended since the request came in is not brought back.
    if (!SessionCache().Touch(session.ID, timeOut, nowUnix))
      return std::unexpected(Failure("Session Not Found"));
    session.TimeOut = timeOut;
    session.LastUpdateTime = nowUnix;
    response.Header().Add("Set-Cookie", SessionCookie(session.ID, timeOut));
  }
  return session;
}

}  // namespace

std::expected<Session, LookupError> GetSessionUsingCookie(http::Response& response,
                                                          const http::Request& request) {
  return CarriedCookieSession(*AdmittedOf(request), response);
}

std::expected<Session, LookupError> GetSessionFromRequest(http::Response& response,
                                                          const http::Request& request) {
  const auto admitted = AdmittedOf(request);
  if (admitted->session && admitted->session->FromBearerToken) return *admitted->session;
  auto session = CarriedCookieSession(*admitted, response);
  // A request that came with a live session keeps it, whatever happened to it since: it never turns
  // to another credential.
  if (session || admitted->session || !config::BearerTokensAllowed()) return session;
  return GetSessionFromAccessToken(request, BearerToken(request));
}

std::string BearerToken(const http::Request& request) {
  std::string token;
  for (std::string_view value : request.Header().Values("Authorization")) {
    constexpr std::string_view kScheme = "Bearer ";
    token = value.starts_with(kScheme) ? std::string(value.substr(kScheme.size())) : std::string();
  }
  return token;
}

bool CheckTreenameMismatch(const Session& session, http::Response& response, const http::Request& request) {
  if (request.RouteVar("treeName") == session.TreeName) return false;
  response.SetStatus(400);
  response.Body() = json::StringAnswer("Treename mismatch");
  logger::LogEventError("Treename mismatch",
                        {{"treeName", session.TreeName}, {"ldapServer", session.LDAPServer}});
  return true;
}

void EndSession(std::string_view id, const http::Request& request, http::Response& response,
                std::optional<std::string> auditTree) {
  const bool audit = config::SessionTerminationAuditOn();
  // Only a cookie session ends this way; a bearer token's session is not the cookie's to end.
  if (auto session = SessionCache().Get(id); session && !session->FromBearerToken) {
    SessionCache().Del(id);
    if (audit) {
      auditlog::LogSessionTermination(auditTree.value_or(session->TreeName), request.PeerAddress(), true,
                                      auditlog::SessionLogId(session->ID), session->DN, 204);
    }
  } else if (audit) {
    auditlog::LogSessionTermination(auditTree.value_or(""), request.PeerAddress(), false, " ", "", 401);
  }
  response.Header().Add("Set-Cookie", DeletionCookie(Now()));
}

}  // namespace quellis::auth
