#pragma once
// The open OAuth authorization requests: state text -> creation time (Unix seconds) and the client
// that opened it. A state is entered when a browser is sent to the provider and accepted once when
// it comes back; the session sweeper drops states older than OpenIdStateCleanFreq. Anyone can open
// a request without logging in, so the table holds at most MaxOAuthStates states; when it is full a
// new state drops the oldest state of the client that holds the most (its own when it is among
// them; among clients holding as many, the one whose oldest state is oldest), so that one client's
// requests push out only its own states, never other browsers' logins.
#include <cstdint>
#include <list>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace quellis::auth {

class OpenIdStateTable {
 public:
  // Enters a state under the configured cap (config::MaxOAuthStatesCount()).
  void Add(std::string state, int64_t createdUnix, std::string_view client = {});
  // Enters a state; while more than `limit` are held, the oldest state of the client holding the
  // most goes.
  void Add(std::string state, int64_t createdUnix, std::string_view client, std::size_t limit);
  // Removes the state and tells whether it was there, as one step (a state is accepted once).
  bool Take(std::string_view state);
  // Removes every state created before `cutoffUnix`; gives how many.
  std::size_t RemoveOlderThan(int64_t cutoffUnix);
  std::size_t Size() const;
  void ClearForTest();

 private:
  struct Entry {
    int64_t created;
    std::string client;
    std::list<std::string>::iterator place;  // in byClient_[client]
    std::uint64_t seq;                       // order of entry
  };
  // (states held, ~entry order of the oldest, client): the last is the client to give up a state.
  using Rank = std::tuple<std::size_t, std::uint64_t, std::string>;
  // Removes a held state (mu_ held for writing).
  void Erase(std::unordered_map<std::string, Entry>::iterator it);
  // Takes the client out of clientsBySize_ before its states change, and puts it back after.
  void Unrank(const std::string& client);
  void Rerank(const std::string& client);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> states_;
  std::unordered_map<std::string, std::list<std::string>> byClient_;  // each client's, oldest first
  std::set<Rank> clientsBySize_;
  std::uint64_t nextSeq_ = 0;
};

OpenIdStateTable& OpenIdState();

}  // namespace quellis::auth
