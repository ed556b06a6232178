#pragma once
// The open OAuth authorization requests: state text -> creation time (Unix seconds). A state is
// entered when a browser is sent to the provider and accepted once when it comes back; the session
// sweeper drops states older than OpenIdStateCleanFreq.
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quellis::auth {

class OpenIdStateTable {
 public:
  void Add(std::string state, int64_t createdUnix);
  // Removes the state and tells whether it was there, as one step (a state is accepted once).
  bool Take(std::string_view state);
  // Removes every state created before `cutoffUnix`; gives how many.
  std::size_t RemoveOlderThan(int64_t cutoffUnix);
  std::size_t Size() const;
  void ClearForTest();

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, int64_t> states_;
};

OpenIdStateTable& OpenIdState();

}  // namespace quellis::auth
