/*
 * Appends records to a size-limited file, renaming it and starting a new one when the next record
 * would not fit. Write is the entry point: it opens or rotates as needed, appends through WriteAll
 * and undoes a partial append. The descriptor, the tracked size and the cut-record flag are
 * guarded by the mutex that Write takes, so the private methods rely on being called from there. A
 * negative descriptor means no file is open, and the next Write then starts again from what is on
 * disk.
 */
#include "logger/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "text/text.hpp"

namespace quellis::logger {
namespace {

constexpr int64_t kMegabyte = 1024 * 1024;

// The parts of a path; joining dir, base and ext gives the path back.
struct NameParts {
  std::string dir;   // with trailing "/", or empty
  std::string base;  // file name without extension
  std::string ext;   // from the last "." of the file name
};

// "/x/y/quellis_audit.log" gives "/x/y/", "quellis_audit" and ".log". The dot is searched only
// after the last slash, so a dot in a directory name is not taken for an extension.
NameParts Split(const std::string& path) {
  NameParts p;
  const size_t slash = path.rfind('/');
  std::string file = path;
  if (slash != std::string::npos) {
    p.dir = path.substr(0, slash + 1);
    file = path.substr(slash + 1);
  }
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) {
    p.base = file;
  } else {
    p.base = file.substr(0, dot);
    p.ext = file.substr(dot);
  }
  return p;
}

// "2006-01-02T15-04-05.000": fixed width, so the names sort by time.
bool IsStamp(std::string_view s) {
  // Each 'd' stands for one digit and everything else must match literally. Only the shape is
  // checked, so month 99 would pass.
  constexpr std::string_view shape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

// Uses lstat so that a dangling symbolic link also counts as a taken name.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// Works from the outermost directory inwards: "/a/b" tries "/a", then "/a/b". Directories that
// already exist keep their permission, and an empty name stands for the current directory.
std::expected<void, std::string> MakeDirectories(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  std::string partial;
  size_t pos = 0;
  while (pos != std::string::npos) {
    const size_t next = dir.find('/', pos + 1);
    partial = dir.substr(0, next);
    pos = next;
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST)
      return std::unexpected(text::ErrnoText("mkdir " + partial));
  }
  // mkdir also reports EEXIST for a plain file, so the final path is checked to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(text::ErrnoText("stat " + dir));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("mkdir " + dir + ": not a directory");
  return {};
}

// Zero or less selects 100 megabytes, and a count whose product would overflow is capped at
// INT64_MAX. The limit is computed from options_, which must therefore stay declared before
// maxBytes_.
RotatingFile::RotatingFile(Options options)
    : options_(std::move(options)),
      maxBytes_(options_.maxMegabytes > 0 && options_.maxMegabytes <= INT64_MAX / kMegabyte
                    ? options_.maxMegabytes * kMegabyte
                    : (options_.maxMegabytes > 0 ? INT64_MAX : 100 * kMegabyte)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

RotatingFile::~RotatingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point when) {
  const NameParts p = Split(path);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when);
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ms));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  // The remainder is negative before 1970, so it is shifted into 0 to 999: one millisecond before
  // the epoch gives second -1 and .999.
  const auto millis = (ms.time_since_epoch().count() % 1000 + 1000) % 1000;
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(millis));
  return p.dir + p.base + "-" + std::string(stamp, n) + frac + p.ext;
}

std::expected<void, WriteError> RotatingFile::Write(std::string_view record) {
  std::lock_guard lock(mu_);
  const auto len = static_cast<int64_t>(record.size());
  // Checked before any file is touched: rotating could never make room for such a record.
  if (len > maxBytes_) {
    return std::unexpected(WriteError{
        WriteError::Kind::TooLarge,
        "write length " + std::to_string(len) + " exceeds maximum file size " + std::to_string(maxBytes_)});
  }
  // Also taken after a failed rotation, which leaves no descriptor, so the next record tries
  // again.
  if (fd_ < 0) {
    if (auto r = Open(record.size()); !r) return r;
  } else if (size_ + len > maxBytes_) {
    if (auto r = Rotate(); !r) return r;
  }
  // A record cut short by an earlier failure that could not be taken back: this one begins a line of
  // its own instead of completing that one.
  if (cutRecord_) {
    if (auto r = WriteAll("\n"); !r) return r;
    cutRecord_ = false;
  }
  // Taken after any separating line end, so that undoing the record leaves the separator in place.
  const int64_t start = size_;
  if (auto r = WriteAll(record); !r) {
    // A part of the record (a full disk) would join the next record into one line that is no
    // record: take it back.
    if (size_ != start) {
      // The descriptor is in append mode, so the next write lands at the shortened end without a
      // seek.
      if (::ftruncate(fd_, start) == 0) {
        size_ = start;
      } else {
        cutRecord_ = true;
      }
    }
    return r;
  }
  return {};
}

// Repeats after short writes and interrupted calls. size_ grows with every accepted part, even
// when a later part fails; Write compares it with the starting size to detect a partial record.
std::expected<void, WriteError> RotatingFile::WriteAll(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(WriteError{WriteError::Kind::Io, text::ErrnoText("write " + options_.path)});
    }
    p += n;
    left -= static_cast<size_t>(n);
    size_ += n;
  }
  return {};
}

std::expected<void, WriteError> RotatingFile::Open(size_t nextWrite) {
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) != 0) {
    // Only a missing file leads to a new one. Other stat failures are returned, leaving whatever
    // is there untouched.
    if (errno != ENOENT)
      return std::unexpected(WriteError{WriteError::Kind::Io, text::ErrnoText("stat " + options_.path)});
    return CreateNew(0644);
  }
  if (st.st_size + static_cast<int64_t>(nextWrite) > maxBytes_) return Rotate();
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return CreateNew(0644);  // cannot append: begin a new one
  fd_ = fd;
  size_ = st.st_size;
  cutRecord_ = false;
  return {};
}

// Makes the directory as well, so logging can resume after it was removed. The state fields change
// only once the open has succeeded.
std::expected<void, WriteError> RotatingFile::CreateNew(unsigned mode) {
  const NameParts p = Split(options_.path);
  if (auto r = MakeDirectories(p.dir, 0700); !r)
    return std::unexpected(WriteError{WriteError::Kind::Io, r.error()});
  const int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0)
    return std::unexpected(WriteError{WriteError::Kind::Io, text::ErrnoText("open " + options_.path)});
  (void)::fchmod(fd, mode);  // the umask must not change the permission the old file had
  fd_ = fd;
  size_ = 0;
  cutRecord_ = false;
  return {};
}

// Closes the file, renames it, creates its successor with the same permission and then prunes. If
// the file has disappeared, the rename is skipped.
std::expected<void, WriteError> RotatingFile::Rotate() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  unsigned mode = 0644;
  struct stat st {};
  if (::stat(options_.path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond must not overwrite the earlier backup.
    auto when = options_.clock();
    std::string backup = BackupName(options_.path, when);
    // If the name for .123 is taken, .124 is tried next, for at most 1000 steps.
    for (int i = 0; i < 1000 && Exists(backup); ++i) {
      when += std::chrono::milliseconds(1);
      backup = BackupName(options_.path, when);
    }
    if (::rename(options_.path.c_str(), backup.c_str()) != 0) {
      return std::unexpected(WriteError{WriteError::Kind::Io, text::ErrnoText("rename " + options_.path)});
    }
  }
  if (auto r = CreateNew(mode); !r) return r;
  RemoveOldBackups();
  return {};
}

// Deletion is best effort: an unreadable directory or a failed unlink does not fail the record
// being written.
void RotatingFile::RemoveOldBackups() {
  if (options_.maxBackups <= 0) return;
  const NameParts p = Split(options_.path);
  const std::string dir = p.dir.empty() ? "." : p.dir;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::string prefix = p.base + "-";
  std::vector<std::string> backups;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // The length test keeps the subtraction below from wrapping around when prefix and extension
    // overlap in a short name.
    if (!name.starts_with(prefix) || !name.ends_with(p.ext) || name.size() < prefix.size() + p.ext.size())
      continue;
    // Spares neighbours such as "logger-old.log", whose middle part is not a stamp.
    if (IsStamp(name.substr(prefix.size(), name.size() - prefix.size() - p.ext.size()))) {
      backups.emplace_back(name);
    }
  }
  ::closedir(d);
  if (backups.size() <= static_cast<size_t>(options_.maxBackups)) return;
  // Stamps sort by time, so the oldest come first: with 5 found and 3 kept, the first 2 go.
  std::sort(backups.begin(), backups.end());
  const size_t drop = backups.size() - static_cast<size_t>(options_.maxBackups);
  for (size_t i = 0; i < drop; ++i) ::unlink((p.dir + backups[i]).c_str());
}

}  // namespace quellis::logger
