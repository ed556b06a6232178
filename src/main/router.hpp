#pragma once
// The request router: a table of routes (path template or prefix, optional method, handler) tried in
// registration order on the decoded path, with one middleware around every matched handler.
//
// Templates are literal text and variables: "{name}" matches one non-empty segment (no "/"),
// "{name:.*}" any text, also empty and across "/". The matched variables are handed to the handler
// as route variables of the request (Request::RouteVar).
//
// The router's own answers, which the middleware does not see: 301 to the cleaned path (query kept)
// for a path with "//", "." or ".." segments; 405 with an empty body when routes matched only but for
// their method; 404 "404 page not found" otherwise.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"

namespace quellis::main {

// How the anti-CSRF check treats a route's requests that carry a session cookie.
enum class CsrfRule {
  Checked,          // "X-CSRF-Token" must hold the session's token
  Exempt,           // reached by navigation or before a token exists
  ExemptUnlessGet,  // exempt except for GET
  TokenIssue,       // the token resource itself: refused when a token was already issued
};

struct RouteSpec {
  int number = 0;           // position in the service's route table
  std::string_view method;  // "" for any method
  std::string path;         // template, or prefix when `prefix`
  bool prefix = false;
  CsrfRule csrf = CsrfRule::Checked;
  bool consoleOnly = false;  // registered only in console mode
  std::string_view handlerName;
  http::Handler handler;  // empty: not built yet, so not registered
};

// Builds the handler that runs for a matched route (the middleware around `next`).
using Middleware = std::function<http::Handler(const RouteSpec& route, http::Handler next)>;

// "path.Clean" with the trailing "/" kept: "" -> "/", "a" -> "/a", "/a//b/./c/.." -> "/a/b".
std::string CleanPath(std::string_view path);
// A decoded path written back as a URL path: bytes other than letters, digits and "-_.~$&+,/:;=@"
// become "%XX".
std::string EscapePath(std::string_view path);

class Router {
 public:
  // Registers, in order, the routes that have a handler (and, unless `consoleMode`, are not
  // console-only), each wrapped by `middleware` (none: the bare handler).
  Router(std::vector<RouteSpec> routes, bool consoleMode, Middleware middleware);

  void Serve(http::Request& request, http::Response& response) const;
  http::Handler AsHandler() const {
    return [this](http::Request& req, http::Response& res) { Serve(req, res); };
  }

  // What matching gives for a decoded path and a method.
  struct Match {
    const RouteSpec* route = nullptr;  // null: none matched
    bool methodMismatch = false;       // some route matched but for its method
    std::vector<std::pair<std::string, std::string>> vars;
  };
  Match Find(std::string_view method, std::string_view path) const;
  // The registered routes, in order.
  std::vector<int> RouteNumbers() const;

 private:
  struct Compiled;
  const Compiled* FindCompiled(std::string_view method, std::string_view path, Match& m) const;
  std::vector<std::shared_ptr<Compiled>> routes_;
};

}  // namespace quellis::main
