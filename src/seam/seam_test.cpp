#include "seam/seam.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quellis::seam {
namespace {

using Bytes = std::expected<std::string, std::string>;

class SeamTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SetClockForTest(nullptr);
    SetRandomForTest(nullptr);
  }
};

TEST_F(SeamTest, TheTestClockStandsInUntilItIsRemoved) {
  const TimePoint fixed{std::chrono::seconds(1'000'000'000)};
  SetClockForTest([&] { return fixed; });
  EXPECT_EQ(Now(), fixed);
  SetClockForTest(nullptr);
  EXPECT_GT(Now(), fixed + std::chrono::hours(24 * 365));
}

TEST_F(SeamTest, RealRandomBytesHaveTheRequestedLengthAndDiffer) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

TEST_F(SeamTest, TheTestRandomSourceStandsInUntilItIsRemoved) {
  SetRandomForTest([](std::size_t n) { return Bytes(std::string(n, 'x')); });
  EXPECT_EQ(RandomBytes(3).value(), "xxx");
  SetRandomForTest([](std::size_t) { return Bytes(std::unexpect, "rand broke"); });
  EXPECT_EQ(RandomBytes(3).error(), "rand broke");
  SetRandomForTest(nullptr);
  EXPECT_NE(RandomBytes(16).value(), std::string(16, 'x'));
}

TEST_F(SeamTest, ATestSourceGivingAnotherCountIsAnError) {
  struct Case {
    std::size_t given;
    bool ok;
  } cases[] = {{4, true}, {3, false}, {5, false}, {0, false}};
  for (const auto& c : cases) {
    SetRandomForTest([&](std::size_t) { return Bytes(std::string(c.given, 'r')); });
    auto bytes = RandomBytes(4);
    EXPECT_EQ(bytes.has_value(), c.ok) << c.given;
  }
}

// Readers on other threads while a test replaces and removes the hooks (for the thread sanitizer).
TEST_F(SeamTest, HooksCanChangeWhileOtherThreadsRead) {
  std::atomic<bool> stop{false};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)Now();
        EXPECT_TRUE(RandomBytes(8).has_value());
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    SetClockForTest([i] { return TimePoint(std::chrono::seconds(i)); });
    SetRandomForTest([](std::size_t n) { return Bytes(std::string(n, 'z')); });
    SetClockForTest(nullptr);
    SetRandomForTest(nullptr);
  }
  stop.store(true);
}

}  // namespace
}  // namespace quellis::seam
