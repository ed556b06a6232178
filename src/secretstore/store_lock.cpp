// The writers' lock of a user's store.
#include "secretstore/store_lock.hpp"

#include <unistd.h>

#include <chrono>

#include "filelock/filelock.hpp"
#include "secretstore/local_secret.hpp"
#include "secretstore/store_steps.hpp"

namespace quellis::secretstore {
namespace {

using namespace std::chrono_literals;

// The writers are short tool runs: one that holds the lock longer than this is stuck.
constexpr auto kLongestWait = 120s;

// Locks held by this thread: a tool that holds the lock around its put takes it again in the put,
// and a second flock() of the same file from the same process would wait for itself.
thread_local int heldByThisThread = 0;

}  // namespace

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
  auto taken = filelock::TakeLock(lockPath, kLongestWait);
  if (!taken) {
    switch (taken.error().kind) {
      case filelock::LockFailure::Kind::Open:
        detail::Say("\nCannot open the lock file %s", lockPath.c_str());
        break;
      case filelock::LockFailure::Kind::Lock:
        detail::Say("\nCannot lock the file %s", lockPath.c_str());
        break;
      case filelock::LockFailure::Kind::TimedOut:
        detail::Say("\nThe file %s is still locked by another writer", lockPath.c_str());
        break;
    }
    return kStoreError;
  }
  const int fd = *taken;
  fd_ = fd;
  ++heldByThisThread;
  filelock::RemoveStaleCopies(path, detail::kCopyMarker);
  return kStoreOk;
}

}  // namespace quellis::secretstore
