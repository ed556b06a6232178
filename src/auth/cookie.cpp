#include "auth/cookie.hpp"

#include <ctime>

#include "config/settings.hpp"

namespace quellis::auth {
namespace {

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool IsCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void AppendAttributes(std::string& out) {
  out += "; HttpOnly; Secure";
  switch (config::SameSiteCookieMode()) {
    case config::SameSiteMode::Lax:
      out += "; SameSite=Lax";
      break;
    case config::SameSiteMode::Strict:
      out += "; SameSite=Strict";
      break;
    case config::SameSiteMode::None:
      break;
  }
}

}  // namespace

std::optional<std::string> FindCookie(const http::Request& request, std::string_view name) {
  for (std::string_view line : request.Header().Values("Cookie")) {
    while (!line.empty()) {
      std::string_view part;
      if (auto semi = line.find(';'); semi == std::string_view::npos) {
        part = line;
        line = {};
      } else {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      }
      part = Trim(part);
      auto eq = part.find('=');
      std::string_view key = eq == std::string_view::npos ? part : part.substr(0, eq);
      if (key.empty() || key != name) continue;
      bool validName = true;
      for (unsigned char c : key) validName = validName && IsTokenChar(c);
      if (!validName) continue;
      std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool validValue = true;
      for (unsigned char c : value) validValue = validValue && IsCookieValueByte(c);
      if (!validValue) continue;
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> SessionCookieValue(const http::Request& request) {
  return FindCookie(request, config::CookieName);
}

std::string HttpDate(TimePoint t) {
  const std::time_t secs = static_cast<std::time_t>(UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::string SessionCookie(std::string_view id, std::optional<TimePoint> expires) {
  std::string out;
  out.reserve(160);
  out.append(config::CookieName).append("=").append(id).append("; Path=/");
  if (expires) out.append("; Expires=").append(HttpDate(*expires));
  AppendAttributes(out);
  return out;
}

std::string DeletionCookie(TimePoint now) {
  std::string out;
  out.append(config::CookieName).append("=; Path=/; Expires=").append(HttpDate(now)).append("; Max-Age=0");
  AppendAttributes(out);
  return out;
}

}  // namespace quellis::auth
