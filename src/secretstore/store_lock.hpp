#pragma once
// The lock that writers of one user's store hold from their read of the store to the rename of their
// copy over it, so that writers in different processes take turns and each sees what the others
// wrote. It is an exclusive flock() on "<store>.lock" (0600) beside the store file. Readers do not
// take it: a rename never shows them a partial store.

namespace quellis::secretstore {

class StoreLock {
 public:
  StoreLock() = default;  // holds nothing
  ~StoreLock();
  StoreLock(StoreLock&& other) noexcept;
  StoreLock& operator=(StoreLock&& other) noexcept;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  // Takes the lock of the calling user's store, waiting while another process holds it (two minutes at
  // most), then removes the copies ("tarnsec.cfg.writing.XXXXXX") that a writer killed mid-write left
  // behind: nobody else writes one while the lock is held, and no other name is touched. A thread that holds
  // the lock already takes it again at once. Returns 0, or a store code after printing its message (-5: the
  // configuration file does not open; -1: the lock file cannot be made or the wait ran out).
  int Take();
  bool Held() const { return fd_ >= 0 || nested_; }

 private:
  void Release();

  int fd_ = -1;
  bool nested_ = false;
};

}  // namespace quellis::secretstore
