#include "main/work_class.hpp"

#include "auth/cookie.hpp"
#include "auth/lookup.hpp"
#include "auth/session.hpp"
#include "config/settings.hpp"

namespace quellis::main {
namespace {

bool IsOAuthRoute(std::string_view afterInit) {
  // "/{treeName}/<route>"
  if (afterInit.size() < 2 || afterInit.front() != '/') return false;
  afterInit.remove_prefix(1);
  std::size_t slash = afterInit.find('/');
  if (slash == 0 || slash == std::string_view::npos) return false;
  std::string_view route = afterInit.substr(slash + 1);
  return route == "authcode" || route == "authcoderedirect" || route == "logoutredirect";
}

}  // namespace

http::WorkClass ClassifyWork(const http::Request& request) {
  const std::string_view path = request.Path();
  const std::string_view method = request.Method();
  if (path.starts_with(config::InitPath)) {
    std::string_view afterInit = path.substr(config::InitPath.size());
    if (method == "POST" && afterInit == "/session") return http::WorkClass::PreSession;
    if (method == "GET" && IsOAuthRoute(afterInit)) return http::WorkClass::PreSession;
  }
  if (HasSession(request)) return http::WorkClass::Session;
  // No live session: the lookup fails at once, unless it goes on to validate a bearer token at the
  // provider (whatever cookie came with it).
  const bool validatesToken = config::BearerTokensAllowed() && !auth::BearerToken(request).empty();
  return validatesToken ? http::WorkClass::PreSession : http::WorkClass::Session;
}

std::string PreSessionKey(const http::Request& request) {
  if (!config::BearerTokensAllowed()) return {};
  std::string token = auth::BearerToken(request);
  if (token.empty() || HasSession(request)) return {};
  return token;
}

bool HasSession(const http::Request& request) {
  // The lookup of GetSessionFromRequest: a live cookie session under the cookie, else a live session
  // made from the bearer token; a session of the other kind is not found either way.
  const auth::TimePoint now = auth::Now();
  if (auto cookie = auth::SessionCookieValue(request);
      cookie && auth::SessionCache().Holds(*cookie, false, now)) {
    return true;
  }
  if (!config::BearerTokensAllowed()) return false;
  std::string token = auth::BearerToken(request);
  return !token.empty() && auth::SessionCache().Holds(token, true, now);
}

}  // namespace quellis::main
