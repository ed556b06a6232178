// The text rules of the driver lifecycle resources: modification times, statistics clean-up and the
// cache text filter.
#include "handlers/trell_extensions/driver_control.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace quellis::trell_extensions {
namespace {

// Fixes the zone to UTC for each test, so the expected epoch seconds hold on a machine in any
// zone, and puts the caller's TZ back afterwards.
class ModTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so had_ decides between restoring and
    // removing.
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

// An hour above 12 is kept as it stands, so 15:07 PM equals 3:07 PM, while 12:30 AM is 1800
// seconds after midnight. Day 30 in February gives no time instead of rolling over into March.
TEST_F(ModTimeTest, ExactPatternInLocalTime) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"2/28/2023 3:07 PM", 1677596820},     {"2/28/2023 15:07 PM", 1677596820},
      {"1/1/2023 12:30 AM", 1672533000},     {"12/31/2024 12:00 PM", 1735646400},
      {"2/29/2024 1:00 AM", 1709168400},     {"13/01/2023 10:00 AM", std::nullopt},
      {"1/1/23 10:00 AM", std::nullopt},     {"1/1/2023 10:0 AM", std::nullopt},
      {"2/30/2023 10:00 AM", std::nullopt},  {"2/29/2023 10:00 AM", std::nullopt},
      {"1/1/2023 10:00 am", std::nullopt},   {" 1/1/2023 10:00 AM", std::nullopt},
      {"1/1/2023 10:00 AM x", std::nullopt}, {"1/1/2023 24:00 AM", std::nullopt},
      {"1/0/2023 10:00 AM", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseModTime(c.text), c.seconds) << c.text;
}

// Berlin clocks jump from 2:00 to 3:00 that morning, so 2:30 never occurs; 3:30 is already UTC+2,
// hence 01:30 UTC. TearDown undoes the zone set here.
TEST_F(ModTimeTest, ALocalTimeSkippedByAClockChangeIsNoTime) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  EXPECT_EQ(ParseModTime("3/26/2023 2:30 AM"), std::nullopt);
  EXPECT_EQ(ParseModTime("3/26/2023 3:30 AM"), 1679794200);
}

// Line feeds go but a carriage return inside the document stays. A declaration is removed wherever
// it stands, yet only when whole: the cut-off one survives.
TEST(StatisticsCleanUpTest, DeclarationAndLayoutGo) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\n<?xml version=\"1.0\"?>\n<s>a</s>", "<s>a</s>"},
      {"Z<s/>", "<s/>"},
      {"\n\t\n", ""},
      {"<s>\r\n</s>", "<s>\r</s>"},
      {"<a><b/></a>", "<a><b/></a>"},
      {"<?xml version=\"1.0\"?><s><?xml version=\"1.0\"?></s>", "<s></s>"},
      // A partial declaration just before a whole one, and declarations back to back.
      {"<?xml version=\"1.0\"?><s><?xml version=\"1.<?xml version=\"1.0\"?></s>",
       "<s><?xml version=\"1.</s>"},
      {"<?xml version=\"1.0\"?><?xml version=\"1.0\"?><s/>", "<s/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanStatistics(c.in), c.out) << c.in;
  EXPECT_EQ(removeXmlDeclaration("no joint here"), "no joint here");
}

// Both bytes of the UTF-8 letter are dropped singly, as are carriage returns and DEL; without a
// tag nothing is left.
TEST(CacheTextTest, OnlyTabsLineFeedsAndPrintableAsciiFromTheFirstTag) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x\r\n<a>\r\xC3\xA9\tb\n</a>", "<a>\tb\n</a>"},
      {"no tag", ""},
      {"\x01<\x7F>", "<>"},
  };
  for (const auto& c : cases) EXPECT_EQ(FilterCacheText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quellis::trell_extensions
