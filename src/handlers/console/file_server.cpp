/*
 * Serves files over HTTP with conditional requests, byte ranges and directory listings. ServeFile
 * cleans the path, opens it through the given FileSystem, redirects to the preferred form of the
 * address and then lists a directory or passes a file's bytes to ServeContent. ServeContent
 * settles the preconditions first, then the content type, then the ranges, so a 304 or 412 ends
 * the work early. Dir turns names into real paths and refuses those outside its root, and ReadFile
 * relies on that real path. The tag checks use the Etag header already on the response; none is
 * made here.
 */
#include "handlers/console/file_server.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>

#include "text/text.hpp"
#include "utils/random.hpp"
#include "xmldoc/xmldoc.hpp"

namespace quellis::console {

namespace {

// A loop of links, an over-long name and a file used as a directory count as not found, so they
// give 404 instead of 500.
FsError FromErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
      return FsError::NotFound;
    case EACCES:
    case EPERM:
      return FsError::Permission;
    default:
      return FsError::Other;
  }
}

// With a null buffer realpath allocates the result, which is freed here after copying. `error` is
// written only on failure.
std::optional<std::string> RealPath(const std::string& path, int& error) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) {
    error = errno;
    return std::nullopt;
  }
  std::string out(real);
  std::free(real);
  return out;
}

// Adds both parts before converting, so the fraction is kept as far as the clock's resolution
// allows.
TimePoint ModTime(const struct stat& st) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Trailing slashes are ignored: "/a/b/" gives "b", while "/" and "//" give "/".
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The whole content of a file at a real path; symbolic links were resolved before.
std::expected<std::string, FsError> ReadFile(const std::string& realPath) {
  // If the last part of the path became a link after it was resolved, O_NOFOLLOW makes the open
  // fail with ELOOP, which ends as 404.
  int fd = ::open(realPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(FromErrno(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return std::unexpected(FromErrno(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// The clock's epoch counts as "no time known": no Last-Modified is sent and If-Modified-Since is
// not applied.
bool IsZeroTime(TimePoint t) { return t == TimePoint{}; }

// HTTP dates hold whole seconds, so file times lose their fraction before a comparison. floor
// rounds down before 1970 too: -0.5 s gives -1, not 0.
int64_t UnixSecondsOf(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Replaces a content type set earlier, as when a 416 follows the choice of the file's own type.
void PlainError(http::Response& response, int status, std::string_view text) {
  response.Header().Set("Content-Type", "text/plain; charset=utf-8");
  response.Header().Set("X-Content-Type-Options", "nosniff");
  response.SetStatus(status);
  response.Body() = std::string(text) + "\n";
}

void ErrorFor(http::Response& response, FsError e) {
  switch (e) {
    case FsError::NotFound:
      return PlainError(response, 404, "404 page not found");
    case FsError::Permission:
      return PlainError(response, 403, "403 Forbidden");
    case FsError::Other:
      break;
  }
  PlainError(response, 500, "500 Internal Server Error");
}

// The target stays relative, so it holds whatever prefix the route has stripped. The query is
// kept: "docs/" with the query x=1 becomes "docs/?x=1".
void LocalRedirect(http::Request& request, http::Response& response, std::string newPath) {
  if (!request.RawQuery().empty()) newPath += "?" + std::string(request.RawQuery());
  response.Header().Set("Location", newPath);
  response.SetStatus(301);
}

// ---- Entity tags --------------------------------------------------------------------------------

std::string_view TrimLeftSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// The first entity tag of `s` and the text after it; an empty tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimLeftSpace(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  // The shortest tag is two quotes. `start` is 2 only when "W/" is there, so the subtraction
  // cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    // The tag is returned with its quotes and any W/: for "a", W/"b" the pair is "a" and the rest
    // from the comma on.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// A weak tag begins with W, so the quote test rejects it even when both texts are equal.
bool ETagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool ETagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// None means that the header is absent or cannot be applied, so another check may decide. False
// stops the normal answer or, for If-Range, only the range.
enum class Cond { None, True, False };

std::string_view ResponseETag(const http::Response& response) {
  return response.Header().Get("Etag").value_or(std::string_view());
}

// Whether an If-Match or If-None-Match list names the current tag ("*" names any tag).
bool ETagListMatches(std::string_view list, std::string_view current, bool strong) {
  std::string_view buf = list;
  for (;;) {
    buf = TrimLeftSpace(buf);
    if (buf.empty()) return false;
    if (buf[0] == ',') {
      buf.remove_prefix(1);
      continue;
    }
    if (buf[0] == '*') return true;
    auto [etag, remain] = ScanETag(buf);
    // A malformed entry ends the search without a match; the tags before it have already been
    // compared.
    if (etag.empty()) return false;
    if (strong ? ETagStrongMatch(etag, current) : ETagWeakMatch(etag, current)) return true;
    buf = remain;
  }
}

// The comparison is strong, so when the response has no tag only "*" can match.
Cond CheckIfMatch(const http::Request& request, const http::Response& response) {
  auto im = request.Header().Get("If-Match");
  if (!im || im->empty()) return Cond::None;
  return ETagListMatches(*im, ResponseETag(response), true) ? Cond::True : Cond::False;
}

// The result is turned round: a match means that the client already holds this content, hence
// False. Weak comparison is enough for that.
Cond CheckIfNoneMatch(const http::Request& request, const http::Response& response) {
  auto inm = request.Header().Get("If-None-Match");
  if (!inm || inm->empty()) return Cond::None;
  return ETagListMatches(*inm, ResponseETag(response), false) ? Cond::False : Cond::True;
}

bool IsGetOrHead(const http::Request& request) {
  return request.Method() == "GET" || request.Method() == "HEAD";
}

Cond CheckIfUnmodifiedSince(const http::Request& request, TimePoint modTime) {
  auto ius = request.Header().Get("If-Unmodified-Since");
  if (!ius || ius->empty() || IsZeroTime(modTime)) return Cond::None;
  auto t = ParseHttpTime(*ius);
  if (!t) return Cond::None;
  // A file time of 10:00:00.7 passes against a header of 10:00:00, as both are compared in whole
  // seconds.
  return UnixSecondsOf(modTime) <= UnixSecondsOf(*t) ? Cond::True : Cond::False;
}

Cond CheckIfModifiedSince(const http::Request& request, TimePoint modTime) {
  if (!IsGetOrHead(request)) return Cond::None;
  auto ims = request.Header().Get("If-Modified-Since");
  if (!ims || ims->empty() || IsZeroTime(modTime)) return Cond::None;
  auto t = ParseHttpTime(*ims);
  // An unreadable date is ignored, so the file is sent as if the header were absent.
  if (!t) return Cond::None;
  return UnixSecondsOf(modTime) <= UnixSecondsOf(*t) ? Cond::False : Cond::True;
}

// Reads the value as a tag, then as a date, and wants an exact match of either. A range joined to
// an older copy would mix two states of the file, so any doubt gives False.
Cond CheckIfRange(const http::Request& request, const http::Response& response, TimePoint modTime) {
  if (!IsGetOrHead(request)) return Cond::None;
  auto ir = request.Header().Get("If-Range");
  if (!ir || ir->empty()) return Cond::None;
  auto [etag, remain] = ScanETag(*ir);
  if (!etag.empty()) return ETagStrongMatch(etag, ResponseETag(response)) ? Cond::True : Cond::False;
  if (IsZeroTime(modTime)) return Cond::False;
  auto t = ParseHttpTime(*ir);
  if (!t) return Cond::False;
  return UnixSecondsOf(*t) == UnixSecondsOf(modTime) ? Cond::True : Cond::False;
}

void WriteNotModified(http::Response& response) {
  response.Header().Remove("Content-Type");
  response.Header().Remove("Content-Length");
  response.Header().Remove("Content-Encoding");
  // A tag is enough for the client to know its copy; without one, Last-Modified has to stay as the
  // only mark.
  if (!ResponseETag(response).empty()) response.Header().Remove("Last-Modified");
  response.SetStatus(304);
}

// Answers the preconditions; true when they answered. Otherwise `range` is the Range header to honour.
bool CheckPreconditions(const http::Request& request, http::Response& response, TimePoint modTime,
                        std::string& range) {
  // The order matters: If-Unmodified-Since counts only without If-Match, and If-Modified-Since
  // only without If-None-Match, because a tag is more exact than a date in seconds.
  Cond ch = CheckIfMatch(request, response);
  if (ch == Cond::None) ch = CheckIfUnmodifiedSince(request, modTime);
  if (ch == Cond::False) {
    response.SetStatus(412);
    return true;
  }
  switch (CheckIfNoneMatch(request, response)) {
    case Cond::False:
      // 304 tells a reader to use its own copy, which means nothing for other methods; those get
      // 412.
      if (IsGetOrHead(request)) {
        WriteNotModified(response);
      } else {
        response.SetStatus(412);
      }
      return true;
    case Cond::None:
      if (CheckIfModifiedSince(request, modTime) == Cond::False) {
        WriteNotModified(response);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = std::string(request.Header().Get("Range").value_or(""));
  // A failed If-Range drops just the range, so the client receives the whole file with 200 and not
  // an error.
  if (!range.empty() && CheckIfRange(request, response, modTime) == Cond::False) range.clear();
  return false;
}

void SetLastModified(http::Response& response, TimePoint modTime) {
  if (!IsZeroTime(modTime)) response.Header().Set("Last-Modified", HttpTime(modTime));
}

// ---- Ranges ---------------------------------------------------------------------------------------

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  // The last position is inclusive: start 10 and length 5 of 100 bytes give "bytes 10-14/100".
  std::string ContentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
  }
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A negative number counts as unreadable, so the range "5--3", whose end reads "-3", is refused.
std::optional<int64_t> ParseNonNegative(std::string_view s) {
  auto v = text::ParseWholeNumber<int64_t>(s);
  if (!v || *v < 0) return std::nullopt;
  return *v;
}

constexpr std::string_view kInvalidRange = "invalid range";
constexpr std::string_view kNoOverlap = "invalid range: failed to overlap";

// Gives the ranges in the order asked for, cut to `size`. An empty list without an error means the
// whole file, and one malformed entry rejects the header. The error is a view of one of the two
// constants above, so it outlives the call, and ServeContent tells the cases apart by its text.
std::expected<std::vector<ByteRange>, std::string_view> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::unexpected(kInvalidRange);
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = Trim(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return std::unexpected(kInvalidRange);
      std::string_view start = Trim(ra.substr(0, dash)), end = Trim(ra.substr(dash + 1));
      ByteRange r;
      if (start.empty()) {
        if (end.empty() || end[0] == '-') return std::unexpected(kInvalidRange);
        auto n = ParseNonNegative(end);
        if (!n) return std::unexpected(kInvalidRange);
        // Without a start the number counts from the end: "-30" of 100 bytes gives start 70 and
        // length 30, and "-500" is cut to the whole file.
        int64_t i = std::min(*n, size);
        r.start = size - i;
        r.length = size - r.start;
      } else {
        auto i = ParseNonNegative(start);
        if (!i) return std::unexpected(kInvalidRange);
        if (*i >= size) {
          // Beyond the end: not an error unless no range overlaps at all.
          noOverlap = true;
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        r.start = *i;
        if (end.empty()) {
          r.length = size - r.start;
        } else {
          auto e = ParseNonNegative(end);
          if (!e || r.start > *e) return std::unexpected(kInvalidRange);
          // An end past the file is cut to the last byte: "90-200" of 100 bytes gives last 99 and
          // length 10. size is above 0 here because the start lies below it.
          int64_t last = std::min(*e, size - 1);
          r.length = last - r.start + 1;
        }
      }
      ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // With 100 bytes, "200-300,0-9" yields the first ten bytes, while "200-300" alone is the error.
  if (noOverlap && ranges.empty()) return std::unexpected(kNoOverlap);
  return ranges;
}

// Overlapping and adjacent ranges become one, in file order: each part of a multipart answer costs
// its own headers, so a list of tiny neighbouring ranges would make the answer many times the file.
void CoalesceRanges(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  // `last` marks the end of the merged part and stays behind i, so the work is done in place. As
  // start and length, {0,10}, {10,5}, {20,5} becomes {0,15}, {20,5}.
  size_t last = 0;
  for (size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& merged = ranges[last];
    const ByteRange& r = ranges[i];
    if (r.start <= merged.start + merged.length) {
      // max covers a range lying wholly inside the merged one: 0-99 followed by 10-19 keeps its
      // length of 100.
      merged.length = std::max(merged.length, r.start + r.length - merged.start);
    } else {
      ranges[++last] = r;
    }
  }
  ranges.resize(last + 1);
}

// The most parts a multipart answer has; a request for more gets the whole file.
constexpr size_t kMaxRangeParts = 16;
// Bytes of the boundary: 30 random bytes in hexadecimal.
constexpr size_t kBoundaryLength = 60;

// The size of the multipart answer of `ranges` (as ServeContent writes it).
int64_t MultipartSize(const std::vector<ByteRange>& ranges, int64_t size, const std::string& ctype) {
  // Two ten-byte parts at 0 and 20 of a 1000-byte image/png count 134 and 136 bytes; less 2 for
  // the line break that the first part lacks, plus 68 for the closing line, that makes 336. A
  // change to the body in ServeContent has to be made here too.
  int64_t total = 0;
  for (const auto& r : ranges) {
    // "\r\n--" (the first part: "--"), boundary, "\r\nContent-Range: ...\r\n", type line, "\r\n".
    total += 4 + static_cast<int64_t>(kBoundaryLength) + 17 +
             static_cast<int64_t>(r.ContentRange(size).size()) + 2 +
             (ctype.empty() ? 0 : 16 + static_cast<int64_t>(ctype.size())) + 2 + r.length;
  }
  return total - 2 + 4 + static_cast<int64_t>(kBoundaryLength) + 4;  // "\r\n--" boundary "--\r\n"
}

// ---- Serving ------------------------------------------------------------------------------------

void ServeContent(http::Request& request, http::Response& response, const FileInfo& file,
                  const std::string& data) {
  // Set before the preconditions, so that a 304 without a tag still carries the date.
  SetLastModified(response, file.modTime);
  std::string range;
  if (CheckPreconditions(request, response, file.modTime, range)) return;

  std::string ctype(response.Header().Get("Content-Type").value_or(""));
  if (!response.Header().Has("Content-Type")) {
    ctype = TypeByExtension(file.name);
    // The content is examined only when the extension is unknown, and only in its first 512 bytes.
    if (ctype.empty()) ctype = DetectContentType(std::string_view(data).substr(0, 512));
    response.Header().Set("Content-Type", ctype);
  }
  // Counts the bytes that were read, not file.size, so the offsets fit `data` even if the file
  // changed after it was opened by name.
  const auto size = static_cast<int64_t>(data.size());
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    // Only a range past the end tells the client the real size; a malformed header gets the 416
    // without it.
    if (ranges.error() == kNoOverlap)
      response.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    PlainError(response, 416, ranges.error());
    return;
  }
  // Summed before merging: "0-99,0-99" of 100 bytes makes 200, so the file is sent whole and not
  // as one merged range.
  int64_t sum = 0;
  for (const auto& r : *ranges) sum += r.length;
  // Asking for more than the whole file in pieces is answered with the whole file.
  if (sum > size) ranges->clear();
  CoalesceRanges(*ranges);
  // Disjoint pieces cost a part's headers each: many of them, or tiny ones that together make an
  // answer larger than the file, get the file itself.
  if (ranges->size() > 1 && (ranges->size() > kMaxRangeParts || MultipartSize(*ranges, size, ctype) > size)) {
    ranges->clear();
  }
  response.Header().Set("Accept-Ranges", "bytes");
  // Ranges that merged into one also end here and are sent without multipart framing.
  if (ranges->size() == 1) {
    const ByteRange& r = ranges->front();
    response.Header().Set("Content-Range", r.ContentRange(size));
    response.SetStatus(206);
    response.Body() = data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
    return;
  }
  if (ranges->size() > 1) {
    auto random = utils::GenerateRandomBytes(kBoundaryLength / 2);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string boundary;
    // If no random bytes are to be had, the filler keeps the boundary at kBoundaryLength
    // characters, which MultipartSize counts on.
    for (unsigned char c : random.value_or(std::string(kBoundaryLength / 2, '\x5A'))) {
      boundary.push_back(kHex[c >> 4]);
      boundary.push_back(kHex[c & 0xF]);
    }
    std::string body;
    bool first = true;
    for (const auto& r : *ranges) {
      body += first ? "--" : "\r\n--";
      first = false;
      body += boundary + "\r\nContent-Range: " + r.ContentRange(size) + "\r\n";
      // Each part names the file's own type, because the response's Content-Type becomes the
      // multipart one.
      if (!ctype.empty()) body += "Content-Type: " + ctype + "\r\n";
      body += "\r\n";
      body.append(data, static_cast<size_t>(r.start), static_cast<size_t>(r.length));
    }
    body += "\r\n--" + boundary + "--\r\n";
    // (MultipartSize counts exactly these bytes.)
    response.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    response.SetStatus(206);
    response.Body() = std::move(body);
    return;
  }
  response.SetStatus(200);
  response.Body() = data;
}

constexpr xmldoc::Escape kHtmlEscapes[] = {
    {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}};

std::string HtmlEscape(std::string_view s) {
  std::string out;
  xmldoc::AppendEscaped(out, s, kHtmlEscapes);
  return out;
}

// A relative link to a name: path escaping, with "./" in front when the first segment holds ":" (it
// would read as a scheme).
std::string LinkTo(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    // Other characters would change the meaning of the link, as ? and # do: "a b?" becomes
    // "a%20b%3F". A double quote is encoded too, so it cannot end the href attribute.
    if (std::isalnum(c) ||
        std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  size_t colon = out.find(':'), slash = out.find('/');
  // "x:y" becomes "./x:y", while "a/x:y" stays as it is because its slash comes first.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) out = "./" + out;
  return out;
}

void DirList(http::Response& response, const FileInfo& dir) {
  DIR* d = ::opendir(dir.realPath.c_str());
  if (d == nullptr) {
    PlainError(response, 500, "Error reading directory");
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is listed as a link, whatever it points to.
    if (::lstat((dir.realPath + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) name += "/";
    names.push_back(std::move(name));
  }
  ::closedir(d);
  // The added slash takes part in the sorting, so "a.txt" comes before the directory "a/": '.' is
  // 0x2E and '/' is 0x2F.
  std::sort(names.begin(), names.end());
  response.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<pre>\n";
  for (const auto& name : names) body += "<a href=\"" + LinkTo(name) + "\">" + HtmlEscape(name) + "</a>\n";
  body += "</pre>\n";
  response.Body() = std::move(body);
}

}  // namespace

std::expected<FileInfo, FsError> Dir::Open(std::string_view name) const {
  int error = 0;
  auto rootReal = RealPath(root_.empty() ? "." : root_, error);
  if (!rootReal) return std::unexpected(FromErrno(error));
  // No ".." is left in the cleaned name, so only a link can still lead out of the root, and that
  // shows in the resolved path.
  std::string cleaned = CleanPath(name);
  auto real = RealPath(*rootReal + (cleaned == "/" ? "" : cleaned), error);
  if (!real) return std::unexpected(FromErrno(error));
  // Symbolic links must not lead out of the directory.
  const bool inside =
      *real == *rootReal || *rootReal == "/" ||
      (real->size() > rootReal->size() && real->starts_with(*rootReal) && (*real)[rootReal->size()] == '/');
  // The slash test keeps neighbours out: with the root /srv/web, /srv/web2/x shares the prefix but
  // fails. NotFound does not reveal that the target exists.
  if (!inside) return std::unexpected(FsError::NotFound);
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return std::unexpected(FromErrno(errno));
  FileInfo info;
  info.realPath = *real;
  // Taken from the name asked for and not from a link's target, so TypeByExtension goes by the
  // requested extension.
  info.name = BaseName(cleaned);
  info.isDir = S_ISDIR(st.st_mode);
  info.size = static_cast<uint64_t>(st.st_size);
  info.modTime = ModTime(st);
  return info;
}

// Keeps the segments as a stack that ".." pops: "/a/./b//../c" gives "/a/c", and "/../x" gives
// "/x" since nothing is left to pop. The result starts with a slash and, apart from "/", does not
// end with one, so a caller that cares about a trailing slash must look at its own text.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

std::string TypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".eot", "application/vnd.ms-fontobject"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // Only a dot after the last slash counts: "v1.2/readme" has no extension. "A.JS" is found as
  // ".js", and an unlisted one such as ".gz" gives an empty answer, on which ServeContent looks at
  // the content.
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  const std::string ext = text::AsciiLower(name.substr(dot));
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? "" : it->second;
}

// Tries fixed signatures at the very start, then markup after leading white space, and last looks
// for control bytes. Empty data passes all of it and ends as plain text.
std::string DetectContentType(std::string_view data) {
  auto startsWith = [&data](std::string_view sig) { return data.starts_with(sig); };
  if (startsWith("\x89PNG\r\n\x1A\n")) return "image/png";
  if (startsWith("GIF87a") || startsWith("GIF89a")) return "image/gif";
  if (startsWith("\xFF\xD8\xFF")) return "image/jpeg";
  if (startsWith("%PDF-")) return "application/pdf";
  if (data.size() >= 14 && startsWith("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  // The length is given because this text begins with a zero byte, where a plain C string would
  // end.
  if (startsWith(std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (startsWith("wOFF")) return "font/woff";
  if (startsWith("wOF2")) return "font/woff2";
  if (startsWith("PK\x03\x04")) return "application/zip";
  if (startsWith("\x1F\x8B\x08")) return "application/x-gzip";
  if (startsWith("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  std::string_view text = data;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // A tag counts only with a space or > behind it, so "<B" does not match "<BODY>". The text must
  // be longer than `sig` for that character to exist.
  auto iprefix = [&text](std::string_view sig) {
    if (text.size() <= sig.size()) return false;
    for (size_t i = 0; i < sig.size(); ++i) {
      if (std::toupper(static_cast<unsigned char>(text[i])) != sig[i]) return false;
    }
    char after = text[sig.size()];
    return after == ' ' || after == '>';
  };
  for (std::string_view sig :
       {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
        "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"}) {
    if (iprefix(sig)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and 0x1B pass as text; a single other byte below
    // 0x20 makes the data binary.
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

std::string HttpTime(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(UnixSecondsOf(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  // The epoch gives "Thu, 01 Jan 1970 00:00:00 GMT". strftime takes day and month names from the
  // process locale, so this needs the C locale's English ones.
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<TimePoint> ParseHttpTime(std::string_view text) {
  std::string s(text);
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Starts from zeroes for each format, as a failed attempt may have filled some fields.
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // The format must use up the whole text; anything after the date makes it fail.
    if (end != nullptr && *end == '\0') {
      // timegm reads the fields as UTC, where mktime would shift them by the local zone.
      std::time_t secs = ::timegm(&tm);
      return TimePoint(std::chrono::seconds(secs));
    }
  }
  return std::nullopt;
}

void ServeFile(http::Request& request, http::Response& response, const FileSystem& fs,
               std::string_view urlPath) {
  // The path reaches the file system as a C string: a decoded NUL would cut it there and serve
  // "login.html" for "login.html%00.png", under the type of the name asked for.
  if (urlPath.find('\0') != std::string_view::npos) return ErrorFor(response, FsError::NotFound);
  std::string upath(urlPath);
  // The slash tests below rely on a leading slash; an empty path becomes "/".
  if (!upath.starts_with("/")) upath.insert(upath.begin(), '/');
  constexpr std::string_view kIndex = "/index.html";
  // Gives a page one address: "/docs/index.html" is sent to "/docs/". This happens before any
  // lookup, so it does not depend on the file being there.
  if (upath.ends_with(kIndex)) return LocalRedirect(request, response, "./");
  // The cleaned name has lost its trailing slash, which is why the tests below look at upath.
  const std::string name = CleanPath(upath);
  auto file = fs.Open(name);
  if (!file) return ErrorFor(response, file.error());
  if (file->isDir) {
    // Without the slash a browser would resolve the page's relative links against the parent
    // directory.
    if (!upath.ends_with("/")) return LocalRedirect(request, response, BaseName(upath) + "/");
  } else if (upath.ends_with("/")) {
    // "/a.txt/" is sent to "../a.txt", which the browser resolves to "/a.txt".
    return LocalRedirect(request, response, "../" + BaseName(upath));
  }
  FileInfo target = *file;
  if (target.isDir) {
    std::string index = name;
    while (index.ends_with("/")) index.pop_back();
    // If the index cannot be opened, target stays the directory and is listed below.
    // ConsoleFileSystem has refused such a directory at the first Open already.
    if (auto ff = fs.Open(index + std::string(kIndex))) target = *ff;
  }
  if (target.isDir) {
    // A listing goes by the directory's date alone; tags and ranges are handled only in
    // ServeContent.
    if (CheckIfModifiedSince(request, target.modTime) == Cond::False) return WriteNotModified(response);
    SetLastModified(response, target.modTime);
    return DirList(response, target);
  }
  auto data = ReadFile(target.realPath);
  if (!data) return ErrorFor(response, data.error());
  ServeContent(request, response, target, *data);
}

}  // namespace quellis::console
