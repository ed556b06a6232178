#include "auth/oauth_state.hpp"

#include <mutex>
#include <vector>

#include "config/settings.hpp"

namespace quellis::auth {

void OpenIdStateTable::Add(std::string state, int64_t createdUnix) {
  Add(std::move(state), createdUnix, config::MaxOAuthStatesCount());
}

void OpenIdStateTable::Add(std::string state, int64_t createdUnix, std::size_t limit) {
  std::unique_lock lock(mu_);
  if (auto it = states_.find(state); it != states_.end()) {
    it->second.created = createdUnix;
    order_.splice(order_.end(), order_, it->second.place);
  } else {
    order_.push_back(state);
    states_.emplace(std::move(state), Entry{createdUnix, std::prev(order_.end())});
  }
  while (states_.size() > limit && !order_.empty()) {
    states_.erase(order_.front());
    order_.pop_front();
  }
}

bool OpenIdStateTable::Take(std::string_view state) {
  std::unique_lock lock(mu_);
  auto it = states_.find(std::string(state));
  if (it == states_.end()) return false;
  order_.erase(it->second.place);
  states_.erase(it);
  return true;
}

std::size_t OpenIdStateTable::RemoveOlderThan(int64_t cutoffUnix) {
  // Find the old states under the read lock, so that a sweep does not hold up the flow's own steps;
  // each removal takes the write lock.
  std::vector<std::string> old;
  {
    std::shared_lock lock(mu_);
    for (const auto& [state, entry] : states_) {
      if (entry.created < cutoffUnix) old.push_back(state);
    }
  }
  std::size_t removed = 0;
  for (const auto& state : old) {
    std::unique_lock lock(mu_);
    auto it = states_.find(state);
    if (it != states_.end() && it->second.created < cutoffUnix) {
      order_.erase(it->second.place);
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
  order_.clear();
}

OpenIdStateTable& OpenIdState() {
  static OpenIdStateTable* table = new OpenIdStateTable();
  return *table;
}

}  // namespace quellis::auth
