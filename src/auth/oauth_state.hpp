#pragma once
// The open OAuth authorization requests: state text -> creation time (Unix seconds). A state is
// entered when a browser is sent to the provider and accepted once when it comes back; the session
// sweeper drops states older than OpenIdStateCleanFreq. Anyone can open a request without logging
// in, so the table holds at most MaxOAuthStates states: entering one more drops the oldest.
#include <cstdint>
#include <list>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quellis::auth {

class OpenIdStateTable {
 public:
  // Enters a state under the configured cap (config::MaxOAuthStatesCount()).
  void Add(std::string state, int64_t createdUnix);
  // Enters a state; while more than `limit` are held, the oldest entered goes.
  void Add(std::string state, int64_t createdUnix, std::size_t limit);
  // Removes the state and tells whether it was there, as one step (a state is accepted once).
  bool Take(std::string_view state);
  // Removes every state created before `cutoffUnix`; gives how many.
  std::size_t RemoveOlderThan(int64_t cutoffUnix);
  std::size_t Size() const;
  void ClearForTest();

 private:
  struct Entry {
    int64_t created;
    std::list<std::string>::iterator place;  // in order_
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> states_;
  std::list<std::string> order_;  // states in the order entered, oldest first
};

OpenIdStateTable& OpenIdState();

}  // namespace quellis::auth
