// The handler pool: it grows while every thread is busy, gives the extra threads back once idle, and
// runs pre-session tasks on a bounded share without holding back the others.
#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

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

// Waiting pre-session work is served in turn per client, and a client with nothing running goes
// first: one address's backlog does not make another client wait behind all of it.
TEST(WorkerPool, PreSessionClientsAreServedInTurn) {
  WorkerPool pool({.base = 2, .max = 2, .preSession = 1});
  auto client = [](std::uint8_t last) {
    ClientKey k;
    k.bytes[15] = last;
    return k;
  };
  const ClientKey a = client(1), b = client(2), c = client(3);
  Gate gate;
  std::atomic<bool> blocking{false};
  std::mutex mu;
  std::string order;
  pool.Post(
      [&] {
        blocking = true;
        gate.Wait();
      },
      true, a);
  ASSERT_TRUE(Eventually([&] { return blocking.load(); }));
  std::atomic<int> done{0};
  auto post = [&](const ClientKey& k, const char* name) {
    pool.Post(
        [&, name] {
          std::lock_guard lock(mu);
          order += name;
          ++done;
        },
        true, k);
  };
  post(a, "a1 ");
  post(a, "a2 ");
  post(c, "c1 ");
  post(c, "c2 ");
  post(b, "b1 ");
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done == 5; }));
  auto at = [&](const char* name) { return order.find(name); };
  // The clients with nothing running (b, c) go before the one whose work ran (a) ...
  EXPECT_LT(at("b1"), at("a1")) << order;
  EXPECT_LT(at("c1"), at("a1")) << order;
  // ... and each waiting client gives one task per turn.
  EXPECT_EQ(order.find("a1 a2"), std::string::npos) << order;
  EXPECT_EQ(order.find("c1 c2"), std::string::npos) << order;
}

// A client runs at most its bound of pre-session tasks at once, though threads are free; its others
// wait without a thread, and another client's task runs meanwhile.
TEST(WorkerPool, AClientRunsAtMostItsBoundOfPreSessionTasks) {
  WorkerPool pool({.base = 4, .max = 4, .preSession = 4, .preSessionPerClient = 2});
  ClientKey a, b;
  a.bytes[15] = 1;
  b.bytes[15] = 2;
  Gate gate;
  std::atomic<int> aStarted{0}, bStarted{0}, done{0};
  for (int i = 0; i < 4; ++i) {
    pool.Post(
        [&] {
          ++aStarted;
          gate.Wait();
          ++done;
        },
        true, a);
  }
  ASSERT_TRUE(Eventually([&] { return aStarted == 2; }));
  pool.Post(
      [&] {
        ++bStarted;
        ++done;
      },
      true, b);
  ASSERT_TRUE(Eventually([&] { return bStarted == 1; }));
  EXPECT_EQ(aStarted, 2) << "two threads were free for the client's other tasks";
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return done == 5; }));
  EXPECT_EQ(aStarted, 4);
}

}  // namespace
}  // namespace quellis::http::detail
