#pragma once
// A clock for tests: installed as the service's one clock (seam) while it lives.
#include <atomic>
#include <chrono>

#include "seam/seam.hpp"

namespace quellis::testsupport {

// Stands still until moved. Every expiry decision and log time stamp of the process reads it.
class FakeClock {
 public:
  explicit FakeClock(seam::TimePoint start = seam::TimePoint(std::chrono::seconds(1'700'000'000)));
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  seam::TimePoint Now() const { return now_.load(); }
  void Advance(std::chrono::nanoseconds d);
  void Set(seam::TimePoint t) { now_.store(t); }

 private:
  std::atomic<seam::TimePoint> now_;
};

}  // namespace quellis::testsupport
