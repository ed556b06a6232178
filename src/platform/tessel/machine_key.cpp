#include "platform/tessel/machine_key.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "filelock/filelock.hpp"
#include "paths/paths.hpp"
#include "platform/tessel/tessel.hpp"

namespace quellis::tessel {
namespace {

constexpr std::string_view kHeader = "tessel-machine-key 1\n";

// Names a writer's copy of the key beside it, "machine.key.writing.XXXXXX": only names of this form are
// removed as left-overs of a killed writer, never a copy an administrator made.
constexpr std::string_view kCopyMarker = ".writing";

// Key writers are short: one that holds the lock longer than this is stuck.
constexpr std::chrono::seconds kLongestLockWait{120};

std::string DirectoryOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates the missing directories above the key file. The key's own directory admits its group
// (the accounts that may use the key); the ones above it only need to be passable.
bool MakeDirectories(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  std::string parent = DirectoryOf(dir);
  if (parent != dir && !MakeDirectories(parent, 0755)) return false;
  if (::mkdir(dir.c_str(), mode) == 0) {
    ::chmod(dir.c_str(), mode);  // whatever the umask says
    return true;
  }
  return errno == EEXIST;
}

void SayUnreadable(const std::string& path, int error) {
  std::fprintf(stderr, "Machine key file %s cannot be read: %s\n", path.c_str(), std::strerror(error));
}

void SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Parse(const SecureBytes& text, std::vector<MachineKeyGeneration>& out) {
  if (text.size() < kHeader.size() || std::memcmp(text.data(), kHeader.data(), kHeader.size()) != 0) {
    return false;
  }
  std::size_t pos = kHeader.size();
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && text[end] != '\n') ++end;
    if (end > pos) {
      std::size_t space = pos;
      while (space < end && text[space] != ' ') ++space;
      if (space == end || space == pos || space - pos > 2) return false;
      std::uint32_t type = 0;
      for (std::size_t i = pos; i < space; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        type = type * 10 + (text[i] - '0');
      }
      if (type < 1 || type > kKeyAes) return false;
      std::size_t hexLength = end - space - 1;
      if (hexLength != 2 * MachineKeyLength(type)) return false;
      MachineKeyGeneration generation;
      generation.keyType = type;
      generation.key.resize(hexLength / 2);
      for (std::size_t i = 0; i < hexLength / 2; ++i) {
        int hi = HexValue(text[space + 1 + 2 * i]);
        int lo = HexValue(text[space + 2 + 2 * i]);
        if (hi < 0 || lo < 0) return false;
        generation.key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
      }
      out.push_back(std::move(generation));
    }
    pos = end + 1;
  }
  return !out.empty();
}

SecureBytes Format(const std::vector<MachineKeyGeneration>& generations) {
  static constexpr char kDigits[] = "0123456789abcdef";
  SecureBytes text(kHeader.begin(), kHeader.end());
  for (const auto& g : generations) {
    for (char c : std::to_string(g.keyType)) text.push_back(static_cast<std::uint8_t>(c));
    text.push_back(' ');
    for (std::uint8_t b : g.key) {
      text.push_back(kDigits[b >> 4]);
      text.push_back(kDigits[b & 15]);
    }
    text.push_back('\n');
  }
  return text;
}

// 1: read, 0: no such file, negative: error (said on standard error, with the file's name).
int ReadFile(const std::string& path, SecureBytes& text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    SayUnreadable(path, errno);
    return kTesselMachineKeyError;
  }
  struct stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : 0;
  if (error == 0 && !S_ISREG(st.st_mode)) error = EINVAL;  // a key is a regular file
  if (error == 0 && st.st_size > 65536) error = EFBIG;
  if (error != 0) {
    ::close(fd);
    SayUnreadable(path, error);
    return kTesselMachineKeyError;
  }
  text.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      SayUnreadable(path, error);
      return kTesselMachineKeyError;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(done);
  return 1;
}

// Writes a temporary file beside the key file, readable by `group` when that is not -1, and returns
// its name ("" on failure).
std::string WriteTemporary(const std::string& path, const SecureBytes& text, mode_t mode, gid_t group) {
  std::string name = filelock::CopyTemplate(path, kCopyMarker);
  int fd = ::mkstemp(name.data());
  if (fd < 0) return {};
  // A group the caller does not belong to is refused; the file then keeps the caller's own group.
  if (group != static_cast<gid_t>(-1)) (void)::fchown(fd, static_cast<uid_t>(-1), group);
  bool ok = ::fchmod(fd, mode) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok) {
    ::unlink(name.c_str());
    return {};
  }
  return name;
}

int NewGeneration(int (*random)(void*, std::uint32_t), std::uint32_t type, MachineKeyGeneration& out) {
  out.keyType = type;
  out.key.resize(MachineKeyLength(type));
  if (random == nullptr || random(out.key.data(), static_cast<std::uint32_t>(out.key.size())) != 0) {
    return kTesselRandomFailed;
  }
  return kTesselOk;
}

}  // namespace

std::size_t MachineKeyLength(std::uint32_t keyType) {
  switch (keyType) {
    case kKeyDes:
      return 8;
    case kKeyTripleDes:
      return 24;
    default:
      return 32;
  }
}

std::uint32_t RequestedKeyType(bool* set) {
  const char* value = std::getenv("QUELLIS_TESSEL_KEY_TYPE");
  *set = value != nullptr && *value != '\0';
  if (!*set) return kKeyAes;
  std::string_view v(value);
  if (v == "AES") return kKeyAes;
  if (v == "3DES") return kKeyTripleDes;
  if (v == "DES") return kKeyDes;
  char* end = nullptr;
  long n = std::strtol(value, &end, 10);
  if (end != nullptr && *end == '\0' && n >= 1 && n <= static_cast<long>(kKeyAes)) {
    return static_cast<std::uint32_t>(n);
  }
  return 0;
}

int ReadMachineKeys(std::vector<MachineKeyGeneration>& generations) {
  generations.clear();
  const std::string path = paths::MachineKeyFile();
  SecureBytes text;
  int read = ReadFile(path, text);
  if (read <= 0) return read;
  if (!Parse(text, generations)) {
    generations.clear();
    std::fprintf(stderr, "Machine key file %s is damaged\n", path.c_str());
    return kTesselMachineKeyError;
  }
  return kTesselOk;
}

int AddMachineKey(int (*random)(void*, std::uint32_t), std::uint32_t keyType,
                  std::vector<MachineKeyGeneration>& generations) {
  const std::string path = paths::MachineKeyFile();
  const std::string dir = DirectoryOf(path);
  if (!MakeDirectories(dir, 0750)) {
    std::fprintf(stderr, "Machine key directory %s cannot be made: %s\n", dir.c_str(), std::strerror(errno));
    return kTesselMachineKeyError;
  }
  // Writers of the key take turns, so that a generation added by one is never lost to another.
  const std::string lockPath = path + ".lock";
  auto taken = filelock::TakeLock(lockPath, kLongestLockWait);
  if (!taken) {
    if (taken.error().kind == filelock::LockFailure::Kind::TimedOut) {
      std::fprintf(stderr, "Machine key lock %s is still held by another writer\n", lockPath.c_str());
    } else {
      std::fprintf(stderr, "Machine key lock %s cannot be taken: %s\n", lockPath.c_str(),
                   std::strerror(taken.error().error));
    }
    return kTesselMachineKeyError;
  }
  const int lock = *taken;
  // Nobody else writes a copy while the lock is held: one there now is a killed writer's.
  filelock::RemoveStaleCopies(path, kCopyMarker);
  int rc = ReadMachineKeys(generations);
  if (rc == kTesselOk && (generations.empty() || generations.back().keyType != keyType)) {
    // A new file is readable by the group of its directory; a rewritten one keeps its own access.
    mode_t mode = 0640;
    gid_t group = static_cast<gid_t>(-1);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      mode = st.st_mode & 0640;
      group = st.st_gid;
    } else if (::stat(dir.c_str(), &st) == 0) {
      group = st.st_gid;
    }
    MachineKeyGeneration next;
    rc = NewGeneration(random, keyType, next);
    if (rc == kTesselOk) {
      generations.push_back(std::move(next));
      std::string temp = WriteTemporary(path, Format(generations), mode, group);
      if (temp.empty() || ::rename(temp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "Machine key file %s cannot be written: %s\n", path.c_str(),
                     std::strerror(errno));
        if (!temp.empty()) ::unlink(temp.c_str());
        rc = kTesselMachineKeyError;
      } else {
        SyncDirectory(dir);
      }
    }
  }
  ::close(lock);
  if (rc != kTesselOk) generations.clear();
  return rc;
}

}  // namespace quellis::tessel
