/*
 * Charges reach a budget through a thread-local pointer that scopes swap and put back, so callers
 * need not pass it along.
 */
#include "json/budget.hpp"

namespace quellis::json {
namespace {

thread_local AnswerBudget* tBudget = nullptr;

}  // namespace

bool AnswerBudget::Charge(uint64_t bytes) {
  if (limit_ == 0) return true;
  if (exceeded_.load(std::memory_order_relaxed)) return false;
  const uint64_t before = used_.fetch_add(bytes, std::memory_order_relaxed);
  // Testing `bytes > limit_` first keeps the subtraction from wrapping; with limit 100 and 90
  // used, 10 fits but 20 fails, as 90 > 80.
  if (bytes > limit_ || before > limit_ - bytes) {
    exceeded_.store(true, std::memory_order_relaxed);
    return false;
  }
  return true;
}

ScopedAnswerBudget::ScopedAnswerBudget(AnswerBudget* budget) : previous_(tBudget) { tBudget = budget; }

// Scopes must end in reverse order, on the thread that opened them.
ScopedAnswerBudget::~ScopedAnswerBudget() { tBudget = previous_; }

AnswerBudget* CurrentAnswerBudget() { return tBudget; }

bool ChargeAnswer(uint64_t bytes) { return tBudget == nullptr || tBudget->Charge(bytes); }

bool AnswerBudgetExceeded() { return tBudget != nullptr && tBudget->Exceeded(); }

}  // namespace quellis::json
