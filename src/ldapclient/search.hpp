#pragma once
// Records of the LDAP search: the request, the entries, referrals and controls it returns, and the
// result queue of the streamed form (Conn::SearchWithChannel).
#include <chrono>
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

// How much of a search's answer the client keeps. Every search names one, and none reads without bound:
// a base read asks the server for one entry and keeps one; UpTo(n) asks for n and keeps n; a collected
// search keeps up to the connection's caps (SearchLimits), asking the server for no particular number (a
// paging or VLV control, or the server's own limit, sizes its answer). Every bound but Streamed is held to
// the connection's entry and byte caps; Streamed is for the forms that hand each entry on as it arrives
// (SearchWithChannel, SearchWithCallback) and keep nothing, and Conn::Search still holds it to the caps.
// Beyond its bound a search ends with code 4 at once. Every search, of any bound, ends at the
// connection's search deadline.
class SearchBound {
 public:
  enum class Kind { BaseRead, UpTo, Collected, Streamed };
  static SearchBound BaseRead() { return SearchBound(Kind::BaseRead, 1); }
  // n entries asked and kept; n of 0 or less is Collected.
  static SearchBound UpTo(int64_t n) { return n > 0 ? SearchBound(Kind::UpTo, n) : Collected(); }
  static SearchBound Collected() { return SearchBound(Kind::Collected, 0); }
  static SearchBound Streamed() { return SearchBound(Kind::Streamed, 0); }

  Kind kind() const { return kind_; }
  // The size limit asked of the server (0: none asked).
  int Ask() const;
  // Most entries this bound itself allows (0: only the connection's caps, or none for Streamed).
  uint64_t Entries() const { return entries_; }

 private:
  SearchBound(Kind kind, int64_t entries) : kind_(kind), entries_(static_cast<uint64_t>(entries)) {}
  Kind kind_;
  uint64_t entries_;
};

// The connection's bounds on every search: a collected search keeps at most `entries` entries and
// `bytes` bytes of them (their DNs, attribute names, and each value twice: as text and as octets), and
// every search ends `timeout` after it was sent (0: no whole-search deadline; each reply still has its
// own).
struct SearchLimits {
  uint64_t entries = 50000;
  uint64_t bytes = uint64_t{32} << 20;
  std::chrono::nanoseconds timeout = std::chrono::seconds(300);
};

struct SearchRequest {
  std::string BaseDN;
  int Scope = ScopeBaseObject;
  int DerefAliases = NeverDerefAliases;
  int SizeLimit = 0;  // entries asked of the server (set from Bound); 0 for none
  int TimeLimit = 0;  // seconds; 0 for none
  bool TypesOnly = false;
  std::string Filter;                   // RFC 4515 text, compiled when the search is sent
  std::vector<std::string> Attributes;  // empty: all user attributes
  ControlList Controls;
  // What the client keeps of the answer; no default, so that every search says it.
  SearchBound Bound;
};

// The size limit asked of the server is the bound's (Ask()); the bound itself limits what is kept.
SearchRequest NewSearchRequest(std::string baseDN, int scope, int derefAliases, SearchBound bound,
                               int timeLimit, bool typesOnly, std::string filter,
                               std::vector<std::string> attributes, ControlList controls);

struct EntryAttribute {
  std::string Name;                 // as the server spelled it
  std::vector<std::string> Values;  // the values, octet for octet as the server sent them

  // The same values as raw octets, same order and length: a value's text is its octets, so one copy
  // serves both views.
  const std::vector<std::string>& ByteValues() const noexcept { return Values; }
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
