/*
 * Wraps a route's handler in checks that either answer the request on the spot or let it through.
 * A refusal is an early return: what has been put in the response by then is the answer, and
 * neither the handler nor the request log at the end is reached. The anti-CSRF check runs before
 * the Origin check and ends the session when it fails, while an Origin mismatch leaves the session
 * alone. Requests on different threads share the origin list, guarded by a mutex, and the
 * pre-session limit, an atomic.
 */
#include "main/middleware.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <limits>
#include <mutex>
#include <optional>

#include "auditlog/auditlog.hpp"
#include "auth/cookie.hpp"
#include "auth/lookup.hpp"
#include "auth/session.hpp"
#include "config/settings.hpp"
#include "csrftoken/csrftoken.hpp"
#include "json/writer.hpp"
#include "ldapclient/conn.hpp"
#include "logger/logger.hpp"
#include "main/console.hpp"
#include "main/work_class.hpp"
#include "text/text.hpp"

namespace quellis::main {
namespace {

std::mutex& OriginsMu() {
  static std::mutex mu;
  return mu;
}
// The empty optional means not built yet, which differs from a list that was built and has no
// items. The object is never destroyed, so it stays usable while the process exits.
std::optional<std::vector<std::string>>& Origins() {
  static auto* origins = new std::optional<std::vector<std::string>>();
  return *origins;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside the text: in "a=%4" the sign is at 2 and the size is 4, so 2 + 2
    // >= 4 refuses it before s[i + 2] is read.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Where this is called decides which refusals carry the headers: an Origin mismatch does, a failed
// anti-CSRF check does not.
void AddSecurityHeaders(http::Response& res) {
  auto& h = res.Header();
  h.Add("X-Content-Type-Options", "nosniff");
  h.Add("X-XSS-Protection", "1; mode=block");
  h.Add("X-Frame-Options", "deny");
  h.Add("Strict-Transport-Security", "max-age=7200; includeSubDomains");
}

// A JSON string answer with an error record naming it.
void Refuse(http::Response& res, int status, std::string_view message) {
  res.SetStatus(status);
  res.Body() = json::StringAnswer(message);
  logger::LogEventError("", {{"errorMessage", std::string(message)}});
}

bool OriginAllowed(const http::Request& req) {
  auto origin = req.Header().Get("Origin");
  if (!origin) return false;
  const auto& allowed = AllowedOrigins();
  return std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
}

void LogRequest(const http::Request& req) {
  std::string_view target = req.Target();
  // Cuts the query off, so its values stay out of the log: "/a?b=1" is logged as "/a".
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  logger::LogHTTPRequest({.method = std::string(req.Method()),
                          .proto = std::string(req.ProtoText()),
                          .host = std::string(req.Host()),
                          .remoteAddr = std::string(req.PeerAddress()),
                          .requestUri = std::string(target)});
}

// TokenIssue routes do not get here, since the middleware handles them first. A GET under
// ExemptUnlessGet falls through to the listing rule, so GET "/Quellis/v1/session" is checked
// because it has no trailing slash.
bool IsTokenExempt(CsrfRule rule, const http::Request& req) {
  switch (rule) {
    case CsrfRule::Exempt:
      return true;
    case CsrfRule::ExemptUnlessGet:
      if (req.Method() != "GET") return true;
      break;
    case CsrfRule::Checked:
    case CsrfRule::TokenIssue:
      break;
  }
  // Listings (an entry's children, a console directory) are reached by navigation.
  return req.Method() == "GET" && req.Path().ends_with("/");
}

}  // namespace

std::vector<std::string> GetLoopBackIp() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    in_addr v4{};
    if (a->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(&v6)) continue;
      // A mapped address holds the IPv4 address in its last four bytes, already in network order
      // as in_addr needs it.
      std::copy_n(v6.s6_addr + 12, 4, reinterpret_cast<unsigned char*>(&v4));
    } else {
      continue;
    }
    // Drops the whole 127 block, not just its first host; ntohl puts the first octet on top on
    // either byte order.
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &v4, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  freeifaddrs(list);
  return out;
}

std::string ListenPortSuffix(std::string_view listenAddress) {
  const std::size_t colon = listenAddress.rfind(':');
  if (colon == std::string_view::npos) return ":";
  return std::string(listenAddress.substr(colon));
}

std::vector<std::string> BuildAllowedOrigins(std::string_view origin, std::string_view listenAddress,
                                             const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = origin.find(',');
    // Without a comma, substr(0, npos) takes the rest as the last item. Items are not trimmed, so
    // the setting must have no spaces around its commas.
    std::string_view item = origin.substr(0, comma);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    origin.remove_prefix(comma + 1);
  }
  const std::string port = ListenPortSuffix(listenAddress);
  for (const auto& a : addresses) out.push_back("https://" + a + port);
  return out;
}

const std::vector<std::string>& AllowedOrigins() {
  std::lock_guard lock(OriginsMu());
  auto& origins = Origins();
  // Built under the lock, so threads arriving together build it once. The returned reference is
  // used after the lock is released, so the test hooks must not run while requests are served.
  if (!origins) origins = BuildAllowedOrigins(config::Origin(), config::ListenAddress(), GetLoopBackIp());
  return *origins;
}

void ResetAllowedOriginsForTest(std::vector<std::string> origins) {
  std::lock_guard lock(OriginsMu());
  Origins() = std::move(origins);
}

void ResetAllowedOriginsForTest() {
  std::lock_guard lock(OriginsMu());
  Origins().reset();
}

std::uint64_t PostBodyLimit() {
  const int64_t megabytes = config::GetFileSize(config::MaxRequestSize());
  if (megabytes <= 0) return 0;
  // Keeps the product within int64_t: 15 gives 15728640, and anything above 8796093022207
  // megabytes is cut to that.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1048576;
  return static_cast<std::uint64_t>(std::min(megabytes, kMax)) * 1048576u;
}

namespace {
std::atomic<std::uint64_t> preSessionBodyLimit{65536};
}  // namespace

void SetPreSessionBodyLimit(std::uint64_t bytes) { preSessionBodyLimit.store(bytes); }

std::uint64_t PreSessionBodyLimit() { return preSessionBodyLimit.load(); }

std::uint64_t BodyLimitFor(const http::Request& request) {
  const std::uint64_t post = PostBodyLimit();
  const std::uint64_t limit = request.Method() == "POST" ? post : std::max(post, http::kDefaultBodyLimit);
  // Takes the smaller, so the pre-session limit can lower a limit but not raise it; an invalid
  // MaxRequestSize leaves a POST at 0 either way.
  return IsPreSessionWork(request) ? std::min(limit, PreSessionBodyLimit()) : limit;
}

bool ValidQuery(std::string_view query) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return false;
    if (!ValidEscapes(pair)) return false;
  }
  return true;
}

void DeleteCookie(http::Response& response, const http::Request& request) {
  auth::EndSession(auth::SessionCookieValue(request).value_or(""), request, response);
}

http::Handler CORSMiddleware(const RouteSpec& route, http::Handler next) {
  return [csrf = route.csrf, next = std::move(next)](http::Request& req, http::Response& res) {
    // 1. Content type.
    if (auto types = req.Header().Values("Content-Type"); !types.empty()) {
      // The whole first value is compared, so "application/json; charset=utf-8" is refused, and so
      // is a header that is present but empty.
      if (text::AsciiLower(types.front()) != "application/json") {
        res.SetStatus(415);
        return;
      }
    }
    // 2. POST body (its limit is enforced by the server while reading) and query.
    if (req.Method() == "POST" && !ValidQuery(req.RawQuery())) {
      res.SetStatus(400);
      res.Header().Set("Content-Type", "text/plain; charset=utf-8");
      res.Header().Set("X-Content-Type-Options", "nosniff");
      res.Body() = "Bad Request\n";
      return;
    }
    // Looks only at whether the cookie is there; an unknown session id takes the cookie branch and
    // is left to the token rules.
    const bool hasCookie = auth::SessionCookieValue(req).has_value();
    if (!hasCookie) {
      // 3. Only the login needs a look without a cookie.
      if (req.Method() == "POST" && req.Path().ends_with("session")) {
        AddSecurityHeaders(res);
        if (config::CheckOriginOn() && !OriginAllowed(req)) return Refuse(res, 403, "Origin Mismatch");
        res.Header().Add("Access-Control-Allow-Origin", req.Header().Get("Origin").value_or(""));
      }
    } else {
      // 4. Requests that carry a session cookie.
      if (csrf == CsrfRule::TokenIssue) {
        // The two results read opposite ways: true here refuses the request, while true from
        // CheckCSRFToken lets it pass.
        if (csrftoken::Checksession(res, req)) {
          DeleteCookie(res, req);
          return Refuse(res, 403, "CSRF Token already exists");
        }
      } else if (!IsTokenExempt(csrf, req) && !csrftoken::CheckCSRFToken(res, req)) {
        DeleteCookie(res, req);
        return Refuse(res, 403, "CSRF Token mismatch");
      }
      AddSecurityHeaders(res);
      if (config::CheckOriginOn() && req.Method() != "GET" && !OriginAllowed(req)) {
        return Refuse(res, 403, "Origin Mismatch");
      }
      res.Header().Add("Access-Control-Allow-Origin", req.Header().Get("Origin").value_or(""));
      if (config::QuorilModeOn()) {
        constexpr std::string_view kConsole = "/quoril/";
        const std::string_view path = req.Path();
        // The size test leaves out "/quoril/" itself, 8 characters, while "/quoril/app.js" has 14.
        if (path.find("/quoril") != std::string_view::npos && path.size() > kConsole.size()) {
          res.Header().Add("Etag", Etag_Value());
          res.Header().Add("Cache-Control", "max-age=86400");
        }
      }
    }
    {
      // The request's directory work ends once its client has gone: nobody would read the answer.
      ldapclient::ScopedStop stop([&res] { return res.PeerGone(); });
      next(req, res);
    }
    LogRequest(req);
  };
}

}  // namespace quellis::main
