// The writers' lock and the clean-up of their left-over copies.
#include "filelock/filelock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quellis::filelock {
namespace {

using namespace std::chrono_literals;

// Writers hold the lock for a short read and rename: a wait this long between attempts costs little.
constexpr auto kRetryEvery = 20ms;

// mkstemp replaces exactly six X characters, so both the length and the alphabet must fit:
// "x7Qp2Z" passes, "201912" passes too, and "backup1" does not. The marker in the prefix is what
// tells a dated copy apart.
bool IsMkstempSuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::expected<int, LockFailure> TakeLock(const std::string& lockPath, std::chrono::milliseconds longest) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LockFailure{LockFailure::Kind::Open, errno});
  const auto giveUp = std::chrono::steady_clock::now() + longest;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    // Saved at once because close() may overwrite errno before the failure is built.
    const int error = errno;
    if (error != EWOULDBLOCK && error != EINTR) {
      ::close(fd);
      return std::unexpected(LockFailure{LockFailure::Kind::Lock, error});
    }
    // The deadline is tested after an attempt, so a wait of zero still tries once. The sleep is
    // not shortened to the time left, so giving up can come about 20 ms late.
    if (std::chrono::steady_clock::now() >= giveUp) {
      ::close(fd);
      return std::unexpected(LockFailure{LockFailure::Kind::TimedOut, EWOULDBLOCK});
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
}

std::string CopyTemplate(const std::string& path, std::string_view marker) {
  return path + std::string(marker) + ".XXXXXX";
}

void RemoveStaleCopies(const std::string& path, std::string_view marker) {
  auto slash = path.rfind('/');
  // "/etc/data.cfg" splits into "/etc" and "data.cfg", "/data.cfg" keeps "/" as its directory, and
  // a bare "data.cfg" is looked for in ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string prefix =
      (slash == std::string::npos ? path : path.substr(slash + 1)) + std::string(marker) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dirFd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || !IsMkstempSuffix(name.substr(prefix.size()))) continue;
    struct stat st {};
    // The entry itself is examined, not a link's target, so symbolic links and directories stay
    // even when their names match.
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dirFd, e->d_name, 0);
    }
  }
  ::closedir(d);
}

}  // namespace quellis::filelock
