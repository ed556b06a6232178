#pragma once
// A log file that is moved aside and begun anew when the next record would make it larger than its
// rotation size. A moved-aside file is named <base>-<UTC yyyy-mm-ddThh-mm-ss.mmm><ext> in the same
// directory; beyond the kept count the oldest are deleted; nothing is removed for its age and
// nothing is compressed. A new file is created 0644, or with the permission of the file it replaces.
// Writes are serialised: each record lands whole. A record that cannot be written whole (a full disk)
// is cut back off the file; where even that fails, the next record starts on a line of its own.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace quellis::logger {

struct WriteError {
  enum class Kind {
    TooLarge,  // the record alone is larger than the rotation size: refused, not written
    Io,        // the file could not be opened, rotated or written
  };
  Kind kind;
  std::string message;
};

class RotatingFile {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  struct Options {
    std::string path;
    int64_t maxMegabytes = 0;  // 0 (or less): 100 megabytes
    int maxBackups = 0;        // moved-aside files kept; 0 keeps them all
    Clock clock;               // time of the backup names; the system clock when empty
  };

  explicit RotatingFile(Options options);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one record (which carries its own line end). Opens the file on first use, rotating first
  // when the existing file has no room for the record.
  std::expected<void, WriteError> Write(std::string_view record);

  const std::string& Path() const { return options_.path; }
  int64_t MaxBytes() const { return maxBytes_; }

  // The moved-aside name of `path` for a rotation at `when`.
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point when);

 private:
  std::expected<void, WriteError> Open(size_t nextWrite);
  std::expected<void, WriteError> WriteAll(std::string_view bytes);
  std::expected<void, WriteError> Rotate();
  std::expected<void, WriteError> CreateNew(unsigned mode);
  void RemoveOldBackups();

  Options options_;
  int64_t maxBytes_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool cutRecord_ = false;  // the file ends in part of a record
};

// Makes `dir` and its missing parents with permission `mode`; gives the reason on failure.
std::expected<void, std::string> MakeDirectories(const std::string& dir, unsigned mode);

}  // namespace quellis::logger
