#pragma once
// Files that writers in several processes replace in turns (the secret store, the machine key): each
// writer holds an exclusive flock() on "<file>.lock" from its read of the file to the rename of its
// new copy over it. The copy is made beside the file under a name that carries the writer's own marker,
// "<file><marker>.XXXXXX", so that a copy left by a killed writer can be told from every other file
// beside it (an administrator's "<file>.backup" or "<file>.201912" is never one).
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quellis::filelock {

// Why a lock was not taken, with the system's error where there is one.
struct LockFailure {
  enum class Kind { Open, Lock, TimedOut };
  Kind kind;
  int error = 0;
};

// Opens (creating it 0600, never through a symbolic link) and locks `lockPath`, waiting while another
// open file holds the lock, for `longest` at most. Returns the descriptor that holds the lock: closing
// it releases the lock.
std::expected<int, LockFailure> TakeLock(const std::string& lockPath, std::chrono::milliseconds longest);

// The mkstemp() template of a writer's copy of `path`: "<path><marker>.XXXXXX".
std::string CopyTemplate(const std::string& path, std::string_view marker);

// Removes the regular files beside `path` named as CopyTemplate names them (the six X replaced by
// letters or digits): the copies of writers that never finished. Call it only under the lock that
// every such writer holds.
void RemoveStaleCopies(const std::string& path, std::string_view marker);

}  // namespace quellis::filelock
