#pragma once
// The web console's files. Routes:
//   "/quoril/login" (prefix): the login files, from the plain console directory, no session check;
//   "/quoril/" and "/quoril" (prefixes): the console, behind the session check, from ConsoleFileSystem.
// A browser without a session is sent into the OAuth flow (BraskMode "true") or to the login page.
#include <string>
#include <string_view>

#include "handlers/console/file_server.hpp"
#include "handlers/frame/frame.hpp"
#include "http/server.hpp"

namespace quellis::console {

// The console's file system: a directory is only opened when it holds index.html (whose content the
// file server then serves), so no directory of the console is ever listed.
class ConsoleFileSystem final : public FileSystem {
 public:
  explicit ConsoleFileSystem(std::string root) : dir_(std::move(root)) {}
  std::expected<FileInfo, FsError> Open(std::string_view name) const override;

 private:
  Dir dir_;
};

// The console files' entity tag: the directory's modification time in the local zone between double
// quotes ("2024-05-06 07:08:09.5 +0200 CEST"); the current time when the directory cannot be examined.
std::string EtagFor(const std::string& directory);

// The answer to a browser without a session: `startLogin` (the OAuth flow's start) when BraskMode is
// exactly "true", else the login page of an allowed origin, else 403 "Host mismatch".
void NoSession(http::Request& request, http::Response& response,
               const std::vector<std::string>& allowedOrigins, const http::Handler& startLogin);

// Route 2: prefix "/quoril/" stripped, the plain console directory (QuorilDir), the security headers.
http::Handler LoginFilesHandler();
// Routes 3 and 4: `prefix` stripped, ConsoleFileSystem over QuorilDir, behind the session check.
http::Handler ConsoleFilesHandler(std::string prefix, frame::AllowedOriginsFn allowedOrigins,
                                  http::Handler startLogin);

}  // namespace quellis::console
