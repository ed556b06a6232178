#include "auth/oauth_state.hpp"

#include <mutex>
#include <vector>

namespace quellis::auth {

void OpenIdStateTable::Add(std::string state, int64_t createdUnix) {
  std::unique_lock lock(mu_);
  states_.insert_or_assign(std::move(state), createdUnix);
}

bool OpenIdStateTable::Take(std::string_view state) {
  std::unique_lock lock(mu_);
  return states_.erase(std::string(state)) > 0;
}

std::size_t OpenIdStateTable::RemoveOlderThan(int64_t cutoffUnix) {
  // Find the old states under the read lock, so that a sweep does not hold up the flow's own steps;
  // each removal takes the write lock.
  std::vector<std::string> old;
  {
    std::shared_lock lock(mu_);
    for (const auto& [state, created] : states_) {
      if (created < cutoffUnix) old.push_back(state);
    }
  }
  std::size_t removed = 0;
  for (const auto& state : old) {
    std::unique_lock lock(mu_);
    auto it = states_.find(state);
    if (it != states_.end() && it->second < cutoffUnix) {
      states_.erase(it);
      ++removed;
    }
  }
  return removed;
}

std::size_t OpenIdStateTable::Size() const {
  std::shared_lock lock(mu_);
  return states_.size();
}

void OpenIdStateTable::ClearForTest() {
  std::unique_lock lock(mu_);
  states_.clear();
}

OpenIdStateTable& OpenIdState() {
  static OpenIdStateTable* table = new OpenIdStateTable();
  return *table;
}

}  // namespace quellis::auth
