/*
 * Keeps one entry per key, shared by Note and Due under one mutex: Note opens it and counts into
 * it, and Due reports or drops it once its interval has ended.
 */
#include "ratelog/ratelog.hpp"

namespace quellis::ratelog {

std::size_t CountedRecords::Note(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto [it, first] = pending_.try_emplace(key);
  Pending& p = it->second;
  if (first) {
    p.since = now;
    return 1;
  }
  ++p.count;
  if (now - p.since < interval_) return 0;
  p.since = now;
  return std::exchange(p.count, 0);
}

std::vector<std::pair<std::string, std::size_t>> CountedRecords::Due(Clock::time_point now) {
  std::vector<std::pair<std::string, std::size_t>> due;
  std::lock_guard lock(mu_);
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->second.since < interval_) {
      ++it;
    } else if (it->second.count == 0) {
      // Forgetting loses nothing: an expired entry without counts and a newly made one both let
      // the next Note return 1.
      it = pending_.erase(it);
    } else {
      due.emplace_back(it->first, std::exchange(it->second.count, 0));
      it->second.since = now;
      ++it;
    }
  }
  return due;
}

void CountedRecords::Clear() {
  std::lock_guard lock(mu_);
  pending_.clear();
}

}  // namespace quellis::ratelog
