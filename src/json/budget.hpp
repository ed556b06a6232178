#pragma once
// The byte budget of one request: what the directory's replies turn into while the request runs and the
// answer it writes are counted against one limit, so no reply can make a request cost more than that
// limit, whatever the escaping of its text or the form it is decoded into.
#include <atomic>
#include <cstdint>

namespace quellis::json {

class AnswerBudget {
 public:
  // `limit` 0: no limit.
  explicit AnswerBudget(uint64_t limit) : limit_(limit) {}
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // Counts `bytes`; false (and from then on Exceeded) when they go beyond the limit.
  bool Charge(uint64_t bytes);
  bool Exceeded() const { return exceeded_.load(std::memory_order_relaxed); }
  uint64_t Limit() const { return limit_; }
  uint64_t Used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> exceeded_{false};
};

// While one lives, the calling thread's charges go to `budget` (nullptr: to none, as for work that is
// no request's, such as a log record). Scopes nest; the previous one comes back at the end.
class ScopedAnswerBudget {
 public:
  explicit ScopedAnswerBudget(AnswerBudget* budget);
  ~ScopedAnswerBudget();
  ScopedAnswerBudget(const ScopedAnswerBudget&) = delete;
  ScopedAnswerBudget& operator=(const ScopedAnswerBudget&) = delete;

 private:
  AnswerBudget* previous_;
};

// The calling thread's budget, or nullptr.
AnswerBudget* CurrentAnswerBudget();
// Charges the calling thread's budget; true when there is none or the bytes fit.
bool ChargeAnswer(uint64_t bytes);
// True once the calling thread's budget has been exceeded.
bool AnswerBudgetExceeded();

}  // namespace quellis::json
