/*
 * Builds requests in memory and hands them to the service's router. SignIn puts a session in the
 * process-wide session cache and keeps its id in cookie_; Call then sends that id as the session
 * cookie and packs the response for the test. Clearing the session cache leaves cookie_ as it is,
 * so later calls would carry an id that is no longer stored.
 */
#include "support/handler_harness.hpp"

#include <chrono>

#include "auth/session.hpp"
#include "main/route_table.hpp"

namespace quellis::testsupport {

std::string Answer::Header(std::string_view name) const {
  return std::string(headers.Get(name).value_or(""));
}

HandlerHarness::HandlerHarness(bool consoleMode) : router_(main::RouteTable(), consoleMode, nullptr) {}

std::string HandlerHarness::SignIn(auth::Session session) {
  // The number comes from the cache size, so with two sessions stored the next one is
  // harness-session-3.
  if (session.ID.empty()) session.ID = "harness-session-" + std::to_string(auth::SessionCache().Size() + 1);
  const auth::TimePoint now = auth::Now();
  // An expiry the caller has set is kept, even one in the past, so a test can sign in with an
  // expired session.
  if (session.TimeOut == auth::TimePoint{}) session.TimeOut = now + std::chrono::hours(1);
  if (session.HardTimeOut == auth::TimePoint{}) session.HardTimeOut = now + std::chrono::hours(1);
  if (session.LastUpdateTime == 0) session.LastUpdateTime = auth::UnixSeconds(now);
  auth::SessionCache().Put(session);
  cookie_ = session.ID;
  return session.ID;
}

std::string HandlerHarness::SignInOn(ldapclient::ConnPtr conn, std::string dn, bool simpleLogIn) {
  auth::Session s;
  s.ID = "sid";
  s.DN = std::move(dn);
  s.TreeName = "t1";
  s.LDAPServer = "127.0.0.1:1";
  s.Conn = std::move(conn);
  s.SimpleLogIn = simpleLogIn;
  return SignIn(std::move(s));
}

Answer HandlerHarness::Call(std::string_view method, std::string_view target, std::string body,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::string_view peer) const {
  http::Request request;
  request.SetMethod(method);
  request.SetTarget(target);
  request.SetHost("quellis.test:8443");
  request.SetPeerAddress(peer);
  request.SetBody(std::move(body));
  if (!cookie_.empty()) request.Header().Add("Cookie", "RSESSIONID=" + cookie_);
  for (auto& [name, value] : headers) request.Header().Add(name, value);
  http::Response response;
  router_.Serve(request, response);
  return Answer{response.Status(), std::move(response.Body()), response.Header(),
                std::move(request.MutableBody())};
}

}  // namespace quellis::testsupport
