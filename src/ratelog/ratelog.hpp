#pragma once
// Error records of an event that a client can repeat at will (a refused request, a refused login):
// one record per key and interval, with the count of the others, so that a flood of refusals cannot
// flood the log. The caller passes the time, so tests drive the interval without waiting.
//
//   ratelog::CountedRecords records(std::chrono::seconds(10));
//   if (std::size_t n = records.Note(address, now)) Log(...n...);  // n: events the record stands for
//   for (auto& [address, more] : records.Due(now)) Log(...more...);  // from a periodic sweep
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quellis::ratelog {

class CountedRecords {
 public:
  using Clock = std::chrono::steady_clock;
  explicit CountedRecords(Clock::duration interval) : interval_(interval) {}

  // One more event of `key` at `now`: the count of events a record written now stands for (this one
  // included), or 0 when it is only counted. The first event of a key is written at once; one after
  // its interval ended writes the events counted meanwhile. Thread-safe.
  std::size_t Note(const std::string& key, Clock::time_point now);
  // For a periodic sweep: the keys whose interval ended with events counted, each with their count
  // (their interval starts again at `now`); keys whose interval ended quietly are forgotten.
  std::vector<std::pair<std::string, std::size_t>> Due(Clock::time_point now);
  // Forgets every key (tests).
  void Clear();

 private:
  struct Pending {
    Clock::time_point since;
    std::size_t count = 0;  // events after the record written at `since`
  };
  const Clock::duration interval_;
  std::mutex mu_;
  std::unordered_map<std::string, Pending> pending_;
};

}  // namespace quellis::ratelog
