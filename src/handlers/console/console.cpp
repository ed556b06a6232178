/*
 * Answers the console's page requests by putting checks in front of ServeFile. Both handlers look
 * up the console directory at each request and strip their route's prefix; the login one adds the
 * security headers, while the other first asks for a session and leaves the request to NoSession
 * when there is none. ConsoleFileSystem narrows what Dir opens, so that the file server has no
 * console directory to list.
 */
#include "handlers/console/console.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "auth/lookup.hpp"
#include "config/settings.hpp"
#include "json/writer.hpp"
#include "logger/logger.hpp"

namespace quellis::console {

namespace {

void AddSecurityHeaders(http::Response& response) {
  response.Header().Set("X-Content-Type-Options", "nosniff");
  response.Header().Set("X-XSS-Protection", "1; mode=block");
  response.Header().Set("X-Frame-Options", "deny");
}

// A path without the prefix comes back unchanged; "/quoril/login.html" less "/quoril/" gives
// "login.html".
std::string StripPrefix(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(path);
}

// Time in the form "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros).
std::string LocalTimeText(std::time_t secs, long nanos) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char date[32];
  size_t n = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(date, n);
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    // nanos is not zero here, so some digit other than 0 stops the loop: 500000000 becomes
    // ".500000000", then ".5".
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long offset = tm.tm_gmtoff;
  char zone[32];
  // The sign is printed once and the digits come from the absolute value: -12600 seconds gives
  // -0330.
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 3600,
                (std::labs(offset) % 3600) / 60);
  out += zone;
  out += " ";
  out += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return out;
}

}  // namespace

std::expected<FileInfo, FsError> ConsoleFileSystem::Open(std::string_view name) const {
  auto f = dir_.Open(name);
  if (!f) return f;
  if (!f->isDir) return f;
  std::string index(name);
  // Drops the slash that is added again below, so "/" asks for "/index.html".
  if (index.ends_with("/")) index.pop_back();
  auto idx = dir_.Open(index + "/index.html");
  if (!idx) return std::unexpected(idx.error());
  // Returns the directory, not its index: ServeFile needs isDir for the slash redirect and opens
  // index.html itself.
  return f;
}

std::string EtagFor(const std::string& directory) {
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    return "\"" + LocalTimeText(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) + "\"";
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return "\"" + LocalTimeText(now.tv_sec, now.tv_nsec) + "\"";
}

void NoSession(http::Request& request, http::Response& response,
               const std::vector<std::string>& allowedOrigins, const http::Handler& startLogin) {
  // Comes before the host check, so the OAuth flow starts whatever the Host header says.
  if (config::BraskRedirectOn()) return startLogin(request, response);
  AddSecurityHeaders(response);
  // The comparison is exact and includes the port. Only a listed origin gets into Location, so the
  // Host header cannot pick another target.
  const std::string origin = "https://" + std::string(request.Host());
  if (std::find(allowedOrigins.begin(), allowedOrigins.end(), origin) != allowedOrigins.end()) {
    response.Header().Set("Location", origin + "/quoril/login.html");
    response.SetStatus(302);
    return;
  }
  response.SetStatus(403);
  response.Body() = json::StringAnswer("Host mismatch");
  logger::LogEventError(
      "",
      {{"errorMessage", "Host mismatch"}, {"host", std::string(request.Host())}, {"origin", allowedOrigins}});
}

http::Handler LoginFilesHandler() {
  return [](http::Request& request, http::Response& response) {
    AddSecurityHeaders(response);
    Dir dir(config::QuorilDir());
    ServeFile(request, response, dir, StripPrefix(request.Path(), "/quoril/"));
  };
}

http::Handler ConsoleFilesHandler(std::string prefix, frame::AllowedOriginsFn allowedOrigins,
                                  http::Handler startLogin) {
  // The captures are moved in because the handler outlives this call; the allowed origins are
  // fetched only when a request has no session.
  return [prefix = std::move(prefix), allowedOrigins = std::move(allowedOrigins),
          startLogin = std::move(startLogin)](http::Request& request, http::Response& response) {
    if (!auth::GetSessionUsingCookie(response, request))
      return NoSession(request, response, allowedOrigins(), startLogin);
    ConsoleFileSystem fs(config::QuorilDir());
    ServeFile(request, response, fs, StripPrefix(request.Path(), prefix));
  };
}

}  // namespace quellis::console
