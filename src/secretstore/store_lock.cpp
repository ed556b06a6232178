// The writers' lock of a user's store, and the clean-up of copies left by killed writers.
#include "secretstore/store_lock.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "secretstore/local_secret.hpp"
#include "secretstore/store_steps.hpp"

namespace quellis::secretstore {
namespace {

using namespace std::chrono_literals;

// The writers are short tool runs: one that holds the lock longer than this is stuck.
constexpr auto kLongestWait = 120s;
constexpr auto kRetryEvery = 20ms;

// Locks held by this thread: a tool that holds the lock around its put takes it again in the put,
// and a second flock() of the same file from the same process would wait for itself.
thread_local int heldByThisThread = 0;

bool IsMkstempSuffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

void RemoveStaleCopies(const std::string& path, std::string_view marker) {
  auto slash = path.rfind('/');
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
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dirFd, e->d_name, 0);
    }
  }
  ::closedir(d);
}

StoreLock::~StoreLock() { Release(); }

StoreLock::StoreLock(StoreLock&& other) noexcept : fd_(other.fd_), nested_(other.nested_) {
  other.fd_ = -1;
  other.nested_ = false;
}

StoreLock& StoreLock::operator=(StoreLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = other.fd_;
    nested_ = other.nested_;
    other.fd_ = -1;
    other.nested_ = false;
  }
  return *this;
}

void StoreLock::Release() {
  if (!Held()) return;
  --heldByThisThread;
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the flock
  fd_ = -1;
  nested_ = false;
}

int StoreLock::Take() {
  if (Held()) return kStoreOk;
  if (heldByThisThread > 0) {
    nested_ = true;
    ++heldByThisThread;
    return kStoreOk;
  }
  std::string path;
  if (int rc = detail::get_file_path(path); rc != kStoreOk) {
    detail::Say("\nget_file_path failed");
    return rc;
  }
  const std::string lockPath = path + ".lock";
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    detail::Say("\nCannot open the lock file %s", lockPath.c_str());
    return kStoreError;
  }
  const auto giveUp = std::chrono::steady_clock::now() + kLongestWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      ::close(fd);
      detail::Say("\nCannot lock the file %s", lockPath.c_str());
      return kStoreError;
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      ::close(fd);
      detail::Say("\nThe file %s is still locked by another writer", lockPath.c_str());
      return kStoreError;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }
  fd_ = fd;
  ++heldByThisThread;
  RemoveStaleCopies(path, "");
  return kStoreOk;
}

}  // namespace quellis::secretstore
