/*
 * Sorts each request into session or pre-session work, first by method and path, then by the
 * session lookup whose result the request carries.
 */
#include "main/work_class.hpp"

#include "auth/lookup.hpp"
#include "config/settings.hpp"

namespace quellis::main {
namespace {

bool IsOAuthRoute(std::string_view afterInit) {
  // "/{treeName}/<route>"
  if (afterInit.size() < 2 || afterInit.front() != '/') return false;
  afterInit.remove_prefix(1);
  std::size_t slash = afterInit.find('/');
  // An empty tree name is refused; "/t/authcode" gives route "authcode", but "/t/x/authcode" gives
  // "x/authcode", which matches none.
  if (slash == 0 || slash == std::string_view::npos) return false;
  std::string_view route = afterInit.substr(slash + 1);
  return route == "authcode" || route == "authcoderedirect" || route == "logoutredirect";
}

bool IsPreSessionRoute(const http::Request& request) {
  const std::string_view path = request.Path();
  if (!path.starts_with(config::InitPath)) return false;
  const std::string_view afterInit = path.substr(config::InitPath.size());
  const std::string_view method = request.Method();
  return (method == "POST" && afterInit == "/session") || (method == "GET" && IsOAuthRoute(afterInit));
}

}  // namespace

http::Admission ClassifyWork(http::Request& request) {
  // Runs before the route test, so login and OAuth requests carry a lookup result too.
  const auth::Admitted& admitted = auth::AdmitRequest(request);
  if (IsPreSessionRoute(request)) return http::WorkClass::PreSession;
  http::Admission admission;
  if (admitted.session) {
    admission.session = admitted.session->ID;
    return admission;
  }
  admission.work = http::WorkClass::PreSession;
  // Reached only without a live session, so a token with a cached session sets no shared key.
  if (config::BearerTokensAllowed()) admission.sharedKey = auth::BearerToken(request);
  return admission;
}

bool IsPreSessionWork(const http::Request& request) {
  // AdmittedOf is dereferenced unchecked, so other routes must have passed through ClassifyWork
  // first.
  return IsPreSessionRoute(request) || !auth::AdmittedOf(request)->session.has_value();
}

}  // namespace quellis::main
