#pragma once
// The session cookie "RSESSIONID": reading it from a request and the Set-Cookie texts the service
// sends (Path "/", HttpOnly, Secure, SameSite from the configured mode).
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.hpp"
#include "http/request.hpp"

namespace quellis::auth {

// The text of the missing-cookie error.
inline constexpr std::string_view kNoCookie = "http: named cookie not present";

// The value of the first cookie called `name` in the request's Cookie headers (a quoted value loses
// its quotes; a cookie whose value has bytes a cookie may not carry is passed over), or nullopt.
std::optional<std::string> FindCookie(const http::Request& request, std::string_view name);
// The value of the first session cookie, or nullopt.
std::optional<std::string> SessionCookieValue(const http::Request& request);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(TimePoint t);

// The session cookie carrying `id`; with `expires` it carries that Expires attribute (a refresh),
// without it lives as long as the browser session (a login).
std::string SessionCookie(std::string_view id, std::optional<TimePoint> expires = std::nullopt);
// The cookie that makes the browser drop its session cookie: empty value, Expires now, Max-Age=0.
std::string DeletionCookie(TimePoint now);

}  // namespace quellis::auth
