#pragma once
// The lock that writers of one user's store hold from their read of the store to the rename of their
// copy over it, so that writers in different processes take turns and each sees what the others
// wrote. It is an exclusive flock() on "<store>.lock" (0600) beside the store file. Readers do not
// take it: a rename never shows them a partial store.
#include <string>
#include <string_view>

namespace quellis::secretstore {

// Removes the regular files beside `path` named "<its base name><marker>." followed by six letters or
// digits: the temporary copies that mkstemp() made for a writer of `path` that never finished. Call
// it only under the lock that every such writer holds.
void RemoveStaleCopies(const std::string& path, std::string_view marker);

class StoreLock {
 public:
  StoreLock() = default;  // holds nothing
  ~StoreLock();
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Takes the lock of the calling user's store, waiting while another process holds it (two minutes at
  // most), then removes the temporary copies ("tarnsec.cfg.XXXXXX") that a writer killed mid-write left
  // behind: nobody else writes one while the lock is held. A thread that holds the lock already takes
  // it again at once. Returns 0, or a store code after printing its message (-5: the configuration
  // file does not open; -1: the lock file cannot be made or the wait ran out).
  int Take();
  bool Held() const { return fd_ >= 0 || nested_; }

 private:
  void Release();

  int fd_ = -1;
  bool nested_ = false;
};

}  // namespace quellis::secretstore
