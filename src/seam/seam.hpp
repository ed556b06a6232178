#pragma once
// The one clock and the one random source of the service. Every expiry, log time stamp, session id,
// token and OAuth state comes from here, so a test fixes time and randomness for the whole process
// with one call each.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace quellis::seam {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;
using ClockSource = std::function<TimePoint()>;
using RandomSource = std::function<std::expected<std::string, std::string>(std::size_t)>;

// The current time: the system clock, or the test's clock while one is set.
TimePoint Now();

// `n` bytes from the cryptographic random source (OpenSSL's RAND_bytes), or the source's error text.
// A test source that gives another number of bytes than asked is reported as an error, so callers can
// count on exactly `n` bytes.
std::expected<std::string, std::string> RandomBytes(std::size_t n);

// Test hooks: replace the clock or the random source for the whole process; nullptr puts the real
// one back. They may be called while other threads read the clock.
void SetClockForTest(ClockSource clock);
void SetRandomForTest(RandomSource source);

}  // namespace quellis::seam
