#pragma once
// For tests only: drives route handlers the way the service does. A call's target is matched by the
// service's own route table and router, which fill the route variables ("{treeName}", "{DN:.*}"),
// and the matched row's handler runs with its prologue. The middleware is left out: its checks have
// tests of their own.
//
//   testsupport::HandlerHarness h;
//   h.SignIn(session);  // later calls carry its cookie
//   auto a = h.Call("GET", "/Quellis/v1/t1/plugins/getCustomConfig");
//   EXPECT_EQ(a.status, 200);
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "http/headers.hpp"
#include "main/router.hpp"

namespace quellis::testsupport {

struct Answer {
  int status = 0;
  std::string body;
  http::Headers headers;
  // The request's body as the route left it (a wiped body reads as zero bytes of its length).
  std::string requestBody;
  // The first value of a header; empty when absent.
  std::string Header(std::string_view name) const;
};

class HandlerHarness {
 public:
  // The routes the service registers in console mode or outside it.
  explicit HandlerHarness(bool consoleMode = false);

  // Stores `session` in the session cache, with an id when it has none and expiries an hour ahead
  // when unset, and sends its cookie with later calls; returns the id.
  std::string SignIn(auth::Session session);
  // SignIn of session "sid" for `dn` on tree "t1" over `conn` (a scripted connection; its server
  // address "127.0.0.1:1" is never dialled).
  std::string SignInOn(ldapclient::ConnPtr conn, std::string dn, bool simpleLogIn = true);
  // Later calls carry the cookie of session `id` (none when empty).
  void UseSession(std::string id) { cookie_ = std::move(id); }

  // `peer` is the client's address and port as the server gives it.
  Answer Call(std::string_view method, std::string_view target, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {},
              std::string_view peer = "127.0.0.1:50000") const;

 private:
  main::Router router_;
  std::string cookie_;
};

}  // namespace quellis::testsupport
