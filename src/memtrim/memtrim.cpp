#include "memtrim/memtrim.hpp"

#include <dlfcn.h>
#include <malloc.h>

#include <string_view>

namespace quellis::memtrim {

namespace {

constexpr int kOwnMappingFrom = 256 * 1024;

// Whether malloc is the C library's: a program that links jemalloc gives memory back from jemalloc's
// own threads, and glibc's trim and settings would act on arenas nothing allocates from. A program
// linked with jemalloc may still be served by the C library's malloc (LD_PRELOAD of libc.so.6, to
// compare the two): then the trim is the C library's again.
bool CLibraryAllocator() {
  static const bool glibc = [] {
    if (::dlsym(RTLD_DEFAULT, "mallctl") == nullptr) return true;
    Dl_info info{};
    void* served = ::dlsym(RTLD_DEFAULT, "malloc");
    return served != nullptr && ::dladdr(served, &info) != 0 && info.dli_fname != nullptr &&
           std::string_view(info.dli_fname).find("/libc.so") != std::string_view::npos;
  }();
  return glibc;
}

std::size_t ArenaFreeBytes() { return mallinfo2().fordblks; }

}  // namespace

Trimmer::Trimmer(Options options) : options_(std::move(options)) {
  if (!options_.freeBytes) options_.freeBytes = ArenaFreeBytes;
  if (!options_.trim) options_.trim = [] { ::malloc_trim(0); };
  // No trim is due at start: the first hint waits a whole interval at most like any later one.
  lastTrim_ = std::chrono::steady_clock::now() - options_.minInterval;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Trimmer::~Trimmer() {
  thread_.request_stop();
  cv_.notify_all();
}

void Trimmer::Hint() {
  {
    std::lock_guard lock(mu_);
    hinted_ = true;
    lastHint_ = std::chrono::steady_clock::now();
  }
  cv_.notify_all();
}

Trimmer::Counts Trimmer::Done() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void Trimmer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!cv_.wait(lock, stop, [&] { return hinted_; })) return;
    // Later hints move the settling time on; a trim is never closer to the last one than the interval.
    while (true) {
      const auto due = std::max(lastHint_ + options_.settle, lastTrim_ + options_.minInterval);
      if (std::chrono::steady_clock::now() >= due) break;
      cv_.wait_until(lock, stop, due, [] { return false; });
      if (stop.stop_requested()) return;
    }
    hinted_ = false;
    lock.unlock();
    const bool worth = options_.freeBytes() >= options_.worthTrimming;
    if (worth) options_.trim();
    lock.lock();
    ++counts_.checks;
    if (worth) {
      ++counts_.trims;
      lastTrim_ = std::chrono::steady_clock::now();
    }
  }
}

void Hint() {
  if (!CLibraryAllocator()) return;
  static Trimmer process;
  process.Hint();
}

void KeepLargeBlocksOutOfArenas() {
  if (CLibraryAllocator()) ::mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
}

}  // namespace quellis::memtrim
