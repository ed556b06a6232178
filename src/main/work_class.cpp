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
  // The same reading of the cookie as the session lookup makes.
  if (auth::SessionCookieValue(request)) return http::WorkClass::Session;
  std::string token = auth::BearerToken(request);
  if (token.empty() || !config::BearerTokensAllowed()) return http::WorkClass::Session;
  return auth::SessionCache().Get(token) ? http::WorkClass::Session : http::WorkClass::PreSession;
}

bool HasSession(const http::Request& request) {
  // The lookup order of GetSessionFromRequest: the cookie's session, else the bearer token's.
  if (auto cookie = auth::SessionCookieValue(request); cookie && auth::SessionCache().Get(*cookie)) {
    return true;
  }
  std::string token = auth::BearerToken(request);
  return !token.empty() && config::BearerTokensAllowed() && auth::SessionCache().Get(token).has_value();
}

}  // namespace quellis::main
