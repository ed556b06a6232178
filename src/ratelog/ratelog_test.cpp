#include "ratelog/ratelog.hpp"

#include <gtest/gtest.h>

namespace quellis::ratelog {
namespace {

using namespace std::chrono_literals;
using Clock = CountedRecords::Clock;

// Each step: an event of a key (or a sweep) at a time after the start, and what it yields.
TEST(CountedRecordsTest, OneRecordPerKeyAndIntervalWithTheCountOfTheOthers) {
  CountedRecords records(10s);
  const Clock::time_point t0{};
  EXPECT_EQ(records.Note("a", t0), 1u) << "the first event is written at once";
  EXPECT_EQ(records.Note("b", t0), 1u) << "another key has an interval of its own";
  EXPECT_EQ(records.Note("a", t0 + 1s), 0u);
  EXPECT_EQ(records.Note("a", t0 + 9s), 0u);
  EXPECT_TRUE(records.Due(t0 + 9s).empty()) << "the interval has not ended";
  // The sweep writes a's count; b's interval ended quietly and b is forgotten.
  auto due = records.Due(t0 + 10s);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0], std::make_pair(std::string("a"), std::size_t{2}));
  EXPECT_EQ(records.Note("b", t0 + 11s), 1u) << "a forgotten key starts afresh";
  // Without a sweep, the first event after the interval writes the ones counted meanwhile.
  EXPECT_EQ(records.Note("a", t0 + 12s), 0u);
  EXPECT_EQ(records.Note("a", t0 + 20s), 2u);
  EXPECT_TRUE(records.Due(t0 + 25s).empty());
}

}  // namespace
}  // namespace quellis::ratelog
