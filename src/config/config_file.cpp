/*
 * Reads a configuration file and the files it imports into one flat list of entries, each with its
 * file and line. ReadConfigFile starts a Reader, whose Read loads a file and hands the text to
 * Parse; Parse calls Read again for an import, so imported entries land at the place of the
 * import. Files still being read are kept on a stack to catch loops. The first error ends the
 * reading. QuoteConfigValue writes a value in the form Unquote reads back.
 */
#include "config/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace quellis::config {
namespace {

namespace fs = std::filesystem;

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string Where(const std::string& file, int line) {
  return "line " + std::to_string(line) + " of the configuration file \"" + file + "\"";
}

// `text` begins with a double quote: the value runs to the last double quote of the line.
std::expected<std::string, std::string> Unquote(std::string_view text) {
  // Whatever follows the last quote is dropped, so "a" # note gives a. With another quote in that
  // note, the value would run up to it.
  const size_t last = text.rfind('"');
  if (last == 0) return std::unexpected(std::string("unclosed quoted value"));
  // An odd run of backslashes means the last quote is escaped: "a\" is unclosed, while "a\\" ends
  // properly and gives a\. The scan stops short of the opening quote.
  size_t backslashes = 0;
  for (size_t i = last; i > 1 && text[i - 1] == '\\'; --i) ++backslashes;
  if (backslashes % 2 == 1) return std::unexpected(std::string("unclosed quoted value"));
  std::string_view inner = text.substr(1, last - 1);
  std::string out;
  out.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) {
      const char n = inner[i + 1];
      if (n == '"' || n == '\\') {
        out.push_back(n);
        ++i;
        continue;
      }
      if (n == 'n') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(inner[i]);  // any other backslash stays as written
  }
  return out;
}

// Reads a whole regular file; gives the reason on failure.
std::string Slurp(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  // The check is made on the open descriptor, so it holds for the very file that is read; a
  // directory can be opened but ends here.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "not a regular file";
  }
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      const std::string err = std::strerror(errno);
      ::close(fd);
      return err;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

class Reader {
 public:
  std::expected<void, FileError> Read(const fs::path& path, bool top) {
    std::error_code ec;
    fs::path canon = fs::weakly_canonical(path, ec);
    if (ec) canon = path;
    // Only files still being read are compared, so importing the same file twice side by side is
    // allowed and repeats its entries.
    for (const auto& open : stack_) {
      if (open == canon) {
        return std::unexpected(
            FileError{FileError::Kind::Invalid, "import loop: \"" + path.string() + "\" imports itself"});
      }
    }
    std::string content;
    if (auto err = Slurp(path, content); !err.empty()) {
      const std::string msg = "cannot read the configuration file \"" + path.string() + "\": " + err;
      // Only the file the caller named counts as Unreadable; an import that cannot be read makes
      // the configuration Invalid.
      return std::unexpected(FileError{top ? FileError::Kind::Unreadable : FileError::Kind::Invalid, msg});
    }
    stack_.push_back(canon);
    auto r = Parse(content, path);
    stack_.pop_back();
    return r;
  }

  std::vector<FileEntry> entries;

 private:
  std::expected<void, FileError> Parse(std::string_view content, const fs::path& path) {
    // Without this a UTF-8 byte order mark would become part of the first line.
    if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
    const std::string file = path.string();
    int lineNo = 0;
    while (!content.empty()) {
      ++lineNo;
      const size_t nl = content.find('\n');
      std::string_view line = Trim(content.substr(0, nl));
      content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
      if (line.empty()) continue;
      // Has to come before the comment test below, which would skip the line for its leading #.
      if (line.starts_with("#import ")) {
        std::string_view target = Trim(line.substr(8));
        if (!target.starts_with('"')) return Invalid("the path after #import must be quoted", file, lineNo);
        auto importPath = Unquote(target);
        if (!importPath) return Invalid(importPath.error(), file, lineNo);
        fs::path p(*importPath);
        // Relative to the importing file, not the working directory: "b.conf" in /etc/x/a.conf
        // means /etc/x/b.conf.
        if (p.is_relative()) p = path.parent_path() / p;
        if (auto r = Read(p, false); !r) {
          return std::unexpected(FileError{FileError::Kind::Invalid,
                                           r.error().message + " (imported at " + Where(file, lineNo) + ")"});
        }
        continue;
      }
      if (line.front() == '#' || line.front() == ';' || line.front() == '[') continue;
      // The first = splits the line, so base = dc=test gives the value dc=test.
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) return Invalid("missing \"=\"", file, lineNo);
      std::string_view key = Trim(line.substr(0, eq));
      std::string_view raw = Trim(line.substr(eq + 1));
      if (key.empty()) return Invalid("missing key before \"=\"", file, lineNo);
      std::string value;
      if (raw.starts_with('"')) {
        auto v = Unquote(raw);
        if (!v) return Invalid(v.error(), file, lineNo);
        value = std::move(*v);
      } else {
        // An unquoted value stops at the first # or ;, so one that contains either has to be
        // quoted.
        const size_t comment = raw.find_first_of("#;");
        value = std::string(Trim(raw.substr(0, comment)));
      }
      entries.push_back(FileEntry{std::string(key), std::move(value), file, lineNo});
    }
    return {};
  }

  static std::unexpected<FileError> Invalid(const std::string& what, const std::string& file, int line) {
    return std::unexpected(FileError{FileError::Kind::Invalid, what + " at " + Where(file, line)});
  }

  std::vector<fs::path> stack_;
};

}  // namespace

std::expected<std::vector<FileEntry>, FileError> ReadConfigFile(const std::string& path) {
  Reader reader;
  if (auto r = reader.Read(path, true); !r) return std::unexpected(r.error());
  // A member is not moved on return by itself; without std::move the list would be copied.
  return std::move(reader.entries);
}

std::string QuoteConfigValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // Backslashes are doubled too, or a written backslash followed by n would come back as a
    // newline.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace quellis::config
