#include "auth/oauth_state.hpp"

#include <mutex>
#include <vector>

#include "config/settings.hpp"

namespace quellis::auth {

void OpenIdStateTable::Add(std::string state, int64_t createdUnix, std::string_view client) {
  Add(std::move(state), createdUnix, client, config::MaxOAuthStatesCount());
}

void OpenIdStateTable::Add(std::string state, int64_t createdUnix, std::string_view client,
                           std::size_t limit) {
  std::unique_lock lock(mu_);
  // Entered again, a state counts as the newest of its (new) client.
  if (auto it = states_.find(state); it != states_.end()) Erase(it);
  const std::string owner(client);
  while (!states_.empty() && states_.size() >= limit) {
    // The client holding the most gives up its oldest; the newcomer itself when it is among them.
    // Among clients holding as many, the oldest state goes: never the address's text decides.
    const std::size_t most = std::get<0>(*clientsBySize_.rbegin());
    auto own = byClient_.find(owner);
    const std::string victim =
        own != byClient_.end() && own->second.size() == most ? owner : std::get<2>(*clientsBySize_.rbegin());
    Erase(states_.find(byClient_.at(victim).front()));
  }
  if (limit == 0) return;
  Unrank(owner);
  auto& list = byClient_[owner];
  list.push_back(state);
  states_.emplace(std::move(state), Entry{createdUnix, owner, std::prev(list.end()), nextSeq_++});
  Rerank(owner);
}

void OpenIdStateTable::Erase(std::unordered_map<std::string, Entry>::iterator it) {
  const std::string client = it->second.client;
  Unrank(client);
  auto& list = byClient_.at(client);
  list.erase(it->second.place);
  states_.erase(it);
  if (list.empty()) {
    byClient_.erase(client);
  } else {
    Rerank(client);
  }
}

void OpenIdStateTable::Unrank(const std::string& client) {
  auto it = byClient_.find(client);
  if (it == byClient_.end() || it->second.empty()) return;
  clientsBySize_.erase(Rank{it->second.size(), ~states_.at(it->second.front()).seq, client});
}

void OpenIdStateTable::Rerank(const std::string& client) {
  const auto& list = byClient_.at(client);
  clientsBySize_.emplace(list.size(), ~states_.at(list.front()).seq, client);
}

bool OpenIdStateTable::Take(std::string_view state) {
  std::unique_lock lock(mu_);
  auto it = states_.find(std::string(state));
  if (it == states_.end()) return false;
  Erase(it);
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
      Erase(it);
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
  byClient_.clear();
  clientsBySize_.clear();
  nextSeq_ = 0;
}

OpenIdStateTable& OpenIdState() {
  static OpenIdStateTable* table = new OpenIdStateTable();
  return *table;
}

}  // namespace quellis::auth
