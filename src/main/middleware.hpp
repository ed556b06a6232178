#pragma once
// The one middleware of the router (CORSMiddleware) and what it relies on: the allowed origins, the
// request-body limit, the session end after an anti-CSRF rejection (DeleteCookie).
//
// For each matched request, in order: 415 for a Content-Type other than application/json; for a POST
// the body limit and a well-formed query (else 400 "Bad Request"); without a session cookie, the
// Origin check and the security headers for a POST to a path ending in "session" only; with one, the
// anti-CSRF token rules, the security headers, the Origin check of requests other than GET,
// Access-Control-Allow-Origin and, in console mode, the console files' cache headers. Then the handler,
// then one "HTTP Request" log record. Requests the middleware stops are not recorded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server.hpp"
#include "main/router.hpp"

namespace quellis::main {

// The text form of every IPv4 address of the host's interfaces that is not a loopback address (an
// IPv4-mapped IPv6 address counts as IPv4), in the system's order; empty when they cannot be read.
std::vector<std::string> GetLoopBackIp();

// ":" and the port of a listen address (":8000" -> ":8000", "127.0.0.1:8443" -> ":8443",
// "[::1]:8443" -> ":8443"); a text without a port gives ":".
std::string ListenPortSuffix(std::string_view listenAddress);

// The non-empty items of `origin` split at ",", then "https://" + address + port suffix for each
// address.
std::vector<std::string> BuildAllowedOrigins(std::string_view origin, std::string_view listenAddress,
                                             const std::vector<std::string>& addresses);
// The process's list, built once from Origin, ListenAddress and GetLoopBackIp at the first call;
// start-up calls it before the listener opens.
const std::vector<std::string>& AllowedOrigins();
// Test hooks: a fixed list, or (without one) the list built again at the next call.
void ResetAllowedOriginsForTest(std::vector<std::string> origins);
void ResetAllowedOriginsForTest();

// The POST body limit in bytes: GetFileSize(MaxRequestSize) megabytes, 0 for an invalid size text.
std::uint64_t PostBodyLimit();
// The body limit of a request without a session (PreSessionBodyLimit, set once at start-up; the
// setting's built-in 65536 until then).
void SetPreSessionBodyLimit(std::uint64_t bytes);
std::uint64_t PreSessionBodyLimit();
// The body limit the server applies to a request: PostBodyLimit() for POST; for other methods the
// larger of that and the server's default (their bodies are not limited by a setting). Pre-session
// work (IsPreSessionWork) is held to PreSessionBodyLimit() below that: a login carries a few fields,
// and a client that has not logged in must not make the service hold megabytes.
std::uint64_t BodyLimitFor(const http::Request& request);

// Whether a raw query string parses as "&"-separated key=value pairs with valid percent escapes and
// without ";".
bool ValidQuery(std::string_view rawQuery);

// Ends the session of the request's cookie (with its termination audit record) and adds the deletion
// cookie to the response; an unknown session gets the failed termination record.
void DeleteCookie(http::Response& response, const http::Request& request);

// The middleware around one route's handler.
http::Handler CORSMiddleware(const RouteSpec& route, http::Handler next);

}  // namespace quellis::main
