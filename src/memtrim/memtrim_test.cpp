// The trimmer: it trims only when much is free, at most once per interval, and a hint never waits
// for a trim in progress.
#include "memtrim/memtrim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quellis::memtrim {
namespace {

// Waits (bounded) until the trimmer has looked `checks` times.
bool WaitForChecks(const Trimmer& t, std::size_t checks) {
  for (int i = 0; i < 6000 && t.Done().checks < checks; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return t.Done().checks >= checks;
}

TEST(TrimmerTest, TrimsOnlyWhenMuchIsFreeAndAtMostOncePerInterval) {
  std::atomic<std::size_t> free{1024};
  std::atomic<int> trims{0};
  Options o;
  o.settle = std::chrono::milliseconds(0);
  o.minInterval = std::chrono::hours(1);
  o.worthTrimming = 1 << 20;
  o.freeBytes = [&] { return free.load(); };
  o.trim = [&] { ++trims; };
  {
    Trimmer t(o);
    t.Hint();
    ASSERT_TRUE(WaitForChecks(t, 1));
    EXPECT_EQ(trims.load(), 0) << "little free memory is kept";

    free = 64 << 20;
    t.Hint();
    t.Hint();
    ASSERT_TRUE(WaitForChecks(t, 2));
    EXPECT_EQ(trims.load(), 1);

    // Within the interval hints wait; stopping drops them without a last trim.
    for (int i = 0; i < 100; ++i) t.Hint();
  }
  EXPECT_EQ(trims.load(), 1);
}

TEST(TrimmerTest, AHintNeverWaitsForATrimInProgress) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Options o;
  o.settle = std::chrono::milliseconds(0);
  o.minInterval = std::chrono::milliseconds(0);
  o.worthTrimming = 0;
  o.freeBytes = [] { return std::size_t{1}; };
  o.trim = [&, first = true]() mutable {
    if (first) {
      first = false;
      started.set_value();
      released.wait();
    }
  };
  Trimmer t(o);
  t.Hint();
  started.get_future().wait();
  // The trim holds its thread until released: hints from the requests' threads still return.
  auto hints = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) t.Hint();
  });
  hints.wait();
  release.set_value();
  ASSERT_TRUE(WaitForChecks(t, 2));
  EXPECT_EQ(t.Done().trims, t.Done().checks);
}

}  // namespace
}  // namespace quellis::memtrim
