#pragma once
// A static file server over a directory: content type by file extension (else from the first bytes),
// Last-Modified, byte ranges (multipart for several), conditional requests (If-Match, If-None-Match,
// If-Modified-Since, If-Unmodified-Since, If-Range; compared with the "Etag" header the response
// already carries), the redirect of a directory path to its "/" form and of ".../index.html" to its
// directory, and a plain listing of a directory without index.html.
//
// Files are only ever served from inside the root directory: the path is cleaned first, and a path
// whose real location (symbolic links resolved) lies outside the root names nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"

namespace quellis::console {

using TimePoint = std::chrono::system_clock::time_point;

enum class FsError { NotFound, Permission, Other };

// What Open found: a file or a directory at a real path inside the root.
struct FileInfo {
  std::string realPath;
  std::string name;  // base name
  bool isDir = false;
  uint64_t size = 0;
  TimePoint modTime{};
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // `name` is a cleaned, "/"-rooted path inside the file system.
  virtual std::expected<FileInfo, FsError> Open(std::string_view name) const = 0;
};

// The files below a root directory.
class Dir final : public FileSystem {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  std::expected<FileInfo, FsError> Open(std::string_view name) const override;

 private:
  std::string root_;
};

// "path.Clean" of a "/"-rooted path: no empty, "." or ".." segments, no trailing "/" except for "/".
std::string CleanPath(std::string_view path);

// Content type of a file name's extension; empty when unknown.
std::string TypeByExtension(std::string_view name);
// Content type judged from the first bytes of a file.
std::string DetectContentType(std::string_view data);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpTime(TimePoint t);
// Reads the three HTTP date forms; none when the text is none of them.
std::optional<TimePoint> ParseHttpTime(std::string_view text);

// Serves `urlPath` (the request path with the route's prefix already removed; a missing leading "/"
// is added) from `fs`. Errors: 404 "404 page not found", 403 "403 Forbidden", 500.
void ServeFile(http::Request& request, http::Response& response, const FileSystem& fs,
               std::string_view urlPath);

}  // namespace quellis::console
