#pragma once
// Giving freed memory back to the system without stalling anyone. malloc_trim holds each allocator
// arena while it walks it (hundreds of milliseconds after thousands of connections closed), so it
// never runs where a request or an answer waits: code that has just freed much memory only drops a
// hint, and one thread of its own trims later, once no hint came for a settling time, at most once
// per interval, and only when the arenas hold enough free memory to be worth it. In a program that
// links jemalloc (the service does), jemalloc's background threads give memory back instead, and the
// process's hint and the mapping bound below do nothing.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace quellis::memtrim {

struct Options {
  // Quiet time after the last hint: the answer whose work freed the memory is written meanwhile.
  std::chrono::milliseconds settle{1000};
  // At most one trim per this time.
  std::chrono::milliseconds minInterval{5000};
  // Free bytes in the arenas from which a trim is worth its stall.
  std::size_t worthTrimming = std::size_t{16} << 20;
  // The free bytes in the arenas (default: mallinfo2) and the trim (default: malloc_trim(0)).
  std::function<std::size_t()> freeBytes;
  std::function<void()> trim;
};

class Trimmer {
 public:
  explicit Trimmer(Options options = {});
  // Stops the thread without a last trim and joins it.
  ~Trimmer();
  Trimmer(const Trimmer&) = delete;
  Trimmer& operator=(const Trimmer&) = delete;

  // Much memory was just freed. Cheap, and never waits for a trim in progress.
  void Hint();

  // How many times the thread looked at the free memory, and how many of those it trimmed.
  struct Counts {
    std::size_t checks = 0;
    std::size_t trims = 0;
  };
  Counts Done() const;

 private:
  void Run(std::stop_token stop);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool hinted_ = false;
  std::chrono::steady_clock::time_point lastHint_;
  std::chrono::steady_clock::time_point lastTrim_;
  Counts counts_;
  std::jthread thread_;  // last: started once the rest is set
};

// A hint to the process's trimmer (started at first use, with the default options).
void Hint();

// Blocks from 256 KiB on (large bodies, pages, result buffers) get mappings of their own instead of
// arena memory, so that freeing one gives it back at once. Left alone, glibc raises that bound to the
// largest mapped block freed so far (up to 32 MiB), after which such blocks stay in the arenas.
// Called once at start-up, before threads start.
void KeepLargeBlocksOutOfArenas();

}  // namespace quellis::memtrim
