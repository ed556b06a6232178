#include "auth/lookup.hpp"

#include "auditlog/auditlog.hpp"
#include "auth/bearer.hpp"
#include "auth/cookie.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"

namespace quellis::auth {

std::expected<Session, LookupError> GetSessionUsingCookie(http::Response& response,
                                                          const http::Request& request) {
  auto id = SessionCookieValue(request);
  if (!id) return std::unexpected(LookupError{std::string(kNoCookie), std::nullopt});
  auto session = SessionCache().Get(*id);
  // A session made from a bearer token is the token's: a cookie carrying the token neither finds it
  // nor refreshes it past the token's expiry.
  if (!session || session->FromBearerToken)
    return std::unexpected(LookupError{"Session Not Found", std::nullopt});
  const TimePoint now = Now();
  if (IdleExpired(*session, now) || HardExpired(*session, now)) {
    return std::unexpected(LookupError{"Session Timedout", std::nullopt});
  }
  if (UnixSeconds(now) - session->LastUpdateTime >= config::SessionUpdateTimeInterval.count()) {
    auto [timeOut, nowUnix] = getTimeout();
    if (!SessionCache().Touch(*id, timeOut, nowUnix)) {
      return std::unexpected(LookupError{"Session Not Found", std::nullopt});
    }
    session->TimeOut = timeOut;
    session->LastUpdateTime = nowUnix;
    response.Header().Add("Set-Cookie", SessionCookie(*id, timeOut));
  }
  return std::move(*session);
}

std::expected<Session, LookupError> GetSessionFromRequest(http::Response& response,
                                                          const http::Request& request) {
  auto session = GetSessionUsingCookie(response, request);
  if (session) return session;
  if (!config::BearerTokensAllowed()) return session;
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
