/*
 * Points the process clock at an atomic time that tests move; the destructor clears the hook,
 * which captures this.
 */
#include "support/clock.hpp"

namespace quellis::testsupport {

FakeClock::FakeClock(seam::TimePoint start) : now_(start) {
  seam::SetClockForTest([this] { return Now(); });
}

FakeClock::~FakeClock() { seam::SetClockForTest(nullptr); }

void FakeClock::Advance(std::chrono::nanoseconds d) {
  now_.store(now_.load() + std::chrono::duration_cast<seam::Clock::duration>(d));
}

}  // namespace quellis::testsupport
