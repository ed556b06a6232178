#include "seam/seam.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <shared_mutex>

namespace quellis::seam {
namespace {

// A hook and a flag telling whether it is set: the flag keeps the hot path (no hook, the service
// itself) to one atomic load, without the lock.
template <typename Fn>
struct Hook {
  std::atomic<bool> set{false};
  std::shared_mutex mu;
  Fn fn;

  // A copy of the hook, called outside the lock so that a hook may itself read the clock.
  Fn Get() {
    std::shared_lock lock(mu);
    return fn;
  }
  void Put(Fn f) {
    std::unique_lock lock(mu);
    fn = std::move(f);
    set.store(static_cast<bool>(fn), std::memory_order_release);
  }
};

Hook<ClockSource>& ClockHook() {
  static Hook<ClockSource>* hook = new Hook<ClockSource>();
  return *hook;
}
Hook<RandomSource>& RandomHook() {
  static Hook<RandomSource>* hook = new Hook<RandomSource>();
  return *hook;
}

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unable to read random bytes: the random source failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string("unable to read random bytes: ") + buf;
}

std::expected<std::string, std::string> SystemRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (n > static_cast<std::size_t>(INT_MAX))
    return std::unexpected("unable to read random bytes: too many bytes requested");
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(OpenSSLError());
  }
  return out;
}

}  // namespace

TimePoint Now() {
  auto& hook = ClockHook();
  if (!hook.set.load(std::memory_order_acquire)) return Clock::now();
  ClockSource clock = hook.Get();
  return clock ? clock() : Clock::now();
}

std::expected<std::string, std::string> RandomBytes(std::size_t n) {
  auto& hook = RandomHook();
  if (!hook.set.load(std::memory_order_acquire)) return SystemRandomBytes(n);
  RandomSource source = hook.Get();
  if (!source) return SystemRandomBytes(n);
  auto bytes = source(n);
  if (bytes && bytes->size() != n)
    return std::unexpected("unable to read random bytes: the source gave a wrong number of bytes");
  return bytes;
}

void SetClockForTest(ClockSource clock) { ClockHook().Put(std::move(clock)); }

void SetRandomForTest(RandomSource source) { RandomHook().Put(std::move(source)); }

}  // namespace quellis::seam
