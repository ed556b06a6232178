/*
 * Supplies the crypto client with random bytes, an initialised mark, mutex wrappers, atomic flags
 * and the time in seconds. OSA_GetRandom fills the caller's buffer through ReadDevice and, only
 * once every byte has arrived, lets Stir XOR values from Source and NextLcg over it. The call
 * counter and generator state are shared by all threads; relaxed atomics are enough because no
 * other data is published through them. OSA_GetRandom does not consult the initialised mark, so it
 * works before OSA_Initialize.
 */
#include "cryptoclient/osa.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "cryptoclient/client_testing.hpp"

namespace quellis::cryptoclient {
namespace {

int osaInitialized = 0;
std::atomic<std::uint64_t> callCount{0};
std::atomic<std::uint64_t> lcgState{0x853c49e6748fea9bULL};

std::string& RandomDevice() {
  static std::string device = "/dev/urandom";
  return device;
}

bool ReadDevice(const std::string& path, std::uint8_t* out, std::size_t length) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t done = 0;
  // A read may deliver fewer bytes than asked, so the loop continues from done. An interrupted
  // read is retried before the n <= 0 test would end the loop; end of file gives 0 and leaves done
  // short, which the caller sees as failure.
  while (done < length) {
    ssize_t n = ::read(fd, out + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return done == length;
}

std::uint64_t NextLcg() {
  std::uint64_t old = lcgState.load(std::memory_order_relaxed);
  std::uint64_t next;
  // When another thread advanced the state first, the failed exchange reloads old, so next is
  // recomputed from the fresh value and no two callers consume the same step.
  do {
    next = old * 6364136223846793005ULL + 1442695040888963407ULL;
  } while (!lcgState.compare_exchange_weak(old, next, std::memory_order_relaxed));
  return next;
}

// One of the stirring sources: time of day, process times, processor clock, resource usage, thread
// and process ids, parent process id, call count, and the generator.
std::uint64_t Source(unsigned which, std::uint64_t calls) {
  // The caller passes the run number, so the sources take turns: run 8, which starts at byte 104,
  // returns to the time of day.
  switch (which % 8) {
    case 0: {
      timeval tv{};
      ::gettimeofday(&tv, nullptr);
      return static_cast<std::uint64_t>(tv.tv_sec) ^ (static_cast<std::uint64_t>(tv.tv_usec) << 20);
    }
    case 1: {
      tms t{};
      std::uint64_t ticks = static_cast<std::uint64_t>(::times(&t));
      return ticks ^ (static_cast<std::uint64_t>(t.tms_utime) << 16) ^
             (static_cast<std::uint64_t>(t.tms_stime) << 32);
    }
    case 2: {
      timespec ts{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<std::uint64_t>(ts.tv_nsec) ^ (static_cast<std::uint64_t>(ts.tv_sec) << 30);
    }
    case 3: {
      rusage ru{};
      ::getrusage(RUSAGE_SELF, &ru);
      return static_cast<std::uint64_t>(ru.ru_minflt) ^
             (static_cast<std::uint64_t>(ru.ru_utime.tv_usec) << 12) ^
             (static_cast<std::uint64_t>(ru.ru_nvcsw) << 40);
    }
    case 4:
      return static_cast<std::uint64_t>(::syscall(SYS_gettid)) ^
             (static_cast<std::uint64_t>(::getpid()) << 24);
    case 5:
      return static_cast<std::uint64_t>(::getppid()) * 0x9e3779b97f4a7c15ULL;
    case 6:
      return calls * 0xbf58476d1ce4e5b9ULL;
    default:
      return NextLcg();
  }
}

// XORs every byte with mixed values in runs of 13 bytes. The device bytes carry the randomness;
// stirring only adds process-specific noise on top.
void Stir(std::uint8_t* bytes, std::size_t length) {
  // fetch_add gives the old count; adding 1 makes the first call number 1, so the multiplied count
  // in Source does not start at zero.
  std::uint64_t calls = callCount.fetch_add(1, std::memory_order_relaxed) + 1;
  unsigned run = 0;
  // A length of 30 gives runs starting at 0, 13 and 26, drawing on sources 0, 1 and 2; the last
  // run covers only 4 bytes.
  for (std::size_t start = 0; start < length; start += 13, ++run) {
    // The low bits of a power-of-two congruential generator repeat after short periods, so the
    // lowest seven are shifted away.
    std::uint64_t mix = Source(run, calls) ^ (NextLcg() >> 7);
    mix ^= mix >> 31;
    mix *= 0x94d049bb133111ebULL;
    mix ^= mix >> 29;
    for (std::size_t i = start; i < start + 13 && i < length; ++i) {
      // The 64-bit mix holds 8 bytes for up to 13 positions, so position 8 reuses the byte of
      // position 0; XORing in the position keeps the two values different.
      bytes[i] ^=
          static_cast<std::uint8_t>(mix >> (8 * ((i - start) % 8))) ^ static_cast<std::uint8_t>(i - start);
    }
  }
}

}  // namespace

extern "C" {

int OSA_Initialize(std::uintptr_t) {
  __atomic_store_n(&osaInitialized, 1, __ATOMIC_RELEASE);
  return 0;
}

int OSA_Deinitialize(std::uintptr_t) {
  // Reading and clearing in one exchange lets only one of two concurrent callers get 0. This is a
  // mark and not a count: after two initialisations the first call clears it and the second gives
  // -2.
  return __atomic_exchange_n(&osaInitialized, 0, __ATOMIC_ACQ_REL) == 0 ? -2 : 0;
}

int OSA_YieldExecution(int n) {
  if (n == 2) ::sched_yield();
  return 0;
}

int OSA_mutex_init(pthread_mutex_t* mutex) { return ::pthread_mutex_init(mutex, nullptr); }
int OSA_mutex_lock(pthread_mutex_t* mutex) { return ::pthread_mutex_lock(mutex); }
int OSA_mutex_unlock(pthread_mutex_t* mutex) { return ::pthread_mutex_unlock(mutex); }
int OSA_mutex_destroy(pthread_mutex_t* mutex) { return ::pthread_mutex_destroy(mutex); }

int OSA_test_and_set(int* flag, int value) { return __atomic_exchange_n(flag, value, __ATOMIC_ACQ_REL); }

void OSA_clear_set(int* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELEASE); }

long OSA_GetSecMsec(long* seconds, long* secondValue) {
  long now = static_cast<long>(::time(nullptr));
  if (seconds != nullptr) *seconds = now;
  if (secondValue != nullptr) *secondValue = now * 10;
  return now;
}

int OSA_GetRandom(void* buffer, std::uint32_t length) {
  if (buffer == nullptr || length == 0) return 0;
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  if (!ReadDevice(RandomDevice(), bytes, length)) {
    // A failed read may already have filled part of the buffer, so the whole length is cleared.
    std::memset(bytes, 0, length);
    return -1;
  }
  Stir(bytes, length);
  return 0;
}

}  // extern "C"

void testing::SetRandomDevice(const std::string& path) {
  // An empty path restores the default device. No lock guards the string, so set it while no other
  // thread is drawing bytes.
  RandomDevice() = path.empty() ? "/dev/urandom" : path;
}

}  // namespace quellis::cryptoclient
