// The handler pool: it grows while every thread is busy, gives the extra threads back once idle, and
// runs pre-session tasks on a bounded share without holding back the others.
#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "http/server_testing.hpp"

namespace quellis::http::detail {
namespace {

using testing::Eventually;
using testing::Gate;

TEST(WorkerPool, GrowsToItsLimitAndRetiresIdleExtraThreads) {
  WorkerPool pool({.base = 1, .max = 4, .preSession = 1, .retireAfter = std::chrono::milliseconds(100)});
  EXPECT_EQ(pool.Threads(), 1u);
  Gate gate;
  std::atomic<int> started{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 6; ++i) {
    pool.Post([&] {
      ++started;
      gate.Wait();
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return started == 4; }));
  EXPECT_EQ(pool.Threads(), 4u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done == 6; }));
  EXPECT_TRUE(Eventually([&] { return pool.Threads() == 1; }));
  // Retired slots are used again.
  std::atomic<int> again{0};
  Gate second;
  for (int i = 0; i < 3; ++i) {
    pool.Post([&] {
      ++again;
      second.Wait();
    });
  }
  EXPECT_TRUE(Eventually([&] { return again == 3; }));
  second.Open();
  pool.Join();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPool, PreSessionTasksRunOnTheirShareOnly) {
  WorkerPool pool({.base = 2, .max = 5, .preSession = 2});
  Gate gate;
  std::atomic<int> preStarted{0};
  std::atomic<int> preDone{0};
  for (int i = 0; i < 6; ++i) {
    pool.Post(
        [&] {
          ++preStarted;
          gate.Wait();
          ++preDone;
        },
        true);
  }
  ASSERT_TRUE(Eventually([&] { return preStarted == 2; }));
  std::atomic<int> other{0};
  for (int i = 0; i < 20; ++i) pool.Post([&] { ++other; });
  EXPECT_TRUE(Eventually([&] { return other == 20; }));
  EXPECT_EQ(preStarted, 2);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return preDone == 6; }));
}

}  // namespace
}  // namespace quellis::http::detail
