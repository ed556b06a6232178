#pragma once
// Records of the LDAP search: the request, the entries, referrals and controls it returns, and the
// result queue of the streamed form (Conn::SearchWithChannel).
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ldapclient/control.hpp"

namespace quellis::ldapclient {

enum : int {
  ScopeBaseObject = 0,
  ScopeSingleLevel = 1,
  ScopeWholeSubtree = 2,
};

enum : int {
  NeverDerefAliases = 0,
  DerefInSearching = 1,
  DerefFindingBaseObj = 2,
  DerefAlways = 3,
};

// Display names of the scopes and alias-dereferencing modes.
const std::map<int, std::string>& ScopeMap();
const std::map<int, std::string>& DerefMap();

struct SearchRequest {
  std::string BaseDN;
  int Scope = ScopeBaseObject;
  int DerefAliases = NeverDerefAliases;
  int SizeLimit = 0;  // entries; 0 for none
  int TimeLimit = 0;  // seconds; 0 for none
  bool TypesOnly = false;
  std::string Filter;                   // RFC 4515 text, compiled when the search is sent
  std::vector<std::string> Attributes;  // empty: all user attributes
  ControlList Controls;
};

SearchRequest NewSearchRequest(std::string baseDN, int scope, int derefAliases, int sizeLimit, int timeLimit,
                               bool typesOnly, std::string filter, std::vector<std::string> attributes,
                               ControlList controls);

struct EntryAttribute {
  std::string Name;                     // as the server spelled it
  std::vector<std::string> Values;      // the values as text
  std::vector<std::string> ByteValues;  // the same values as raw octets, same order and length
};

struct Entry {
  std::string DN;
  std::vector<EntryAttribute> Attributes;  // in the order the server sent them

  // The values of the first attribute whose name equals `attribute` exactly (letter case included);
  // empty when there is none.
  const std::vector<std::string>& GetAttributeValues(std::string_view attribute) const;
  // The first of those values, or "".
  std::string GetAttributeValue(std::string_view attribute) const;
};

struct SearchResult {
  std::vector<Entry> Entries;
  std::vector<std::string> Referrals;  // referral URIs
  ControlList Controls;                // controls of the search's final message
};

// Every value of every attribute of every entry, in order (the values of a subschema read, say).
std::vector<std::string> AllValues(const SearchResult& result);

// The result queue of a streamed search: the search puts one SearchResult per entry, per referral and
// for the final controls, and closes the queue when it ends. Senders wait until the consumer has taken
// the result (capacity 0) or until `capacity` results wait in the queue.
//
// A consumer that wants no more calls Stop: waiting and later results are dropped, and the search
// releases its request at the next message from the server, so the connection goes on serving its
// other requests.
class SearchChannel {
 public:
  explicit SearchChannel(size_t capacity = 0) : capacity_(capacity) {}
  SearchChannel(const SearchChannel&) = delete;
  SearchChannel& operator=(const SearchChannel&) = delete;

  // Consumer side: the next result; none once the queue is closed and empty, or after Stop.
  std::optional<SearchResult> Receive();
  // Consumer side: takes no more results.
  void Stop();

  // Producer side: false when the consumer has stopped (the result is dropped) or the queue is closed.
  bool Send(SearchResult result);
  // Producer side: no more results; Receive drains what is queued, then gives none.
  void Close();

  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SearchResult> items_;
  size_t capacity_;
  uint64_t sent_ = 0;
  uint64_t received_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace quellis::ldapclient
