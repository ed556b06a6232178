#pragma once
// The page caches of the paged searches. A paged search answers one page per request; what the next
// request needs (the connection, the search, the paging state) stays here under a page key that the
// client gets inside the page's links:
//
//   PageInfoCache()     the paged-results search (RFC 2696 cookies), one `NextPageType` per key
//   VlvPageInfoCache()  the size-limit and virtual-list-view searches, one `VlvPageDetails` per key
//
// A key serves only the session that made it (OwnerMatches). Entries are never changed in place: a
// handler that advances a search stores a new entry. The sweeper removes entries 900 s or more after
// their last store. Each cache holds at most kPageCacheSessionBytes for one session (its oldest entries
// make room for its new one) and kPageCacheTotalBytes in all (beyond it a new entry is refused), counted
// by HeldBytes.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/session.hpp"
#include "ldapclient/conn.hpp"
#include "ldapclient/control.hpp"
#include "ldapclient/error.hpp"
#include "ldapclient/search.hpp"

namespace quellis::dn {

// One paged-results search between two pages.
struct NextPageType {
  // The connection every later page is asked on. Shared so the object stays valid, but owned by the
  // session: removing the entry never closes it, and a closed connection fails later pages.
  ldapclient::ConnPtr Connection;
  // The page size and the cookie of the last page returned; never changed once stored.
  std::shared_ptr<const ldapclient::ControlPaging> Paging;
  std::shared_ptr<const ldapclient::SearchRequest> SearchRequest;
  uint32_t TotalPages = 0;  // from the server's estimate on the first page
  uint32_t Current = 0;     // the page last returned, from 1
  int64_t CreateTime = 0;   // Unix seconds of the last store
};

// One size-limit or view search between two pages.
struct VlvPageDetails {
  ldapclient::ConnPtr Connection;
  // None when the search went through a server's partition list.
  std::shared_ptr<const ldapclient::SearchRequest> SearchRequest;
  int64_t Size = 0;        // entries per page
  int64_t TotalPages = 0;  // the size-limit search never knows it: the largest int64
  std::string ContextID;   // the view response's context id
  int64_t ContentCount = 0;
  std::shared_ptr<const ldapclient::Control> SSSControl;  // the view search's sort control
  int64_t CreateTime = 0;                                 // Unix seconds of the first page
  bool DisableCount = false;
  bool SearchPartitionFlag = false;
  std::string ServerDN;  // comma form, read with SearchPartitionFlag
  std::string Filter;    // the filter as sent
};

// What the entries of the page caches hold beyond their fixed records: the search (base, filter,
// attribute names, controls), the paging state, and the key and owner they are stored under.
inline constexpr size_t kPageCacheEntryBytes = 512;
size_t HeldBytes(const ldapclient::SearchRequest* request);
size_t HeldBytes(const NextPageType& entry);
size_t HeldBytes(const VlvPageDetails& entry);
inline constexpr size_t kPageCacheSessionBytes = size_t{4} << 20;
inline constexpr size_t kPageCacheTotalBytes = size_t{64} << 20;

// A process-wide table from page key to an entry and the id of the session that made it. The maps by key
// always hold the same keys: all are written under one hold of the exclusive lock.
template <class Entry>
class PageCache {
 public:
  // Stores (or replaces) the entry and its owner, first removing the owner's oldest other entries while
  // its entries would hold more than `sessionBudget`; false (nothing stored, the old entry under `key`
  // gone) when the whole cache would still hold more than `totalBudget`.
  bool Store(const std::string& key, Entry entry, std::string ownerID,
             size_t sessionBudget = kPageCacheSessionBytes, size_t totalBudget = kPageCacheTotalBytes) {
    const size_t cost = HeldBytes(entry) + 2 * key.size() + ownerID.size();
    std::unique_lock lock(mu_);
    EraseLocked(key);
    auto mine = [&] {
      auto h = held_.find(ownerID);
      return h == held_.end() ? size_t{0} : h->second;
    };
    while (mine() + cost > sessionBudget) {
      // The owner's oldest entry makes room for its newest.
      auto oldest = entries_.end();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (owners_.at(e->first) == ownerID &&
            (oldest == entries_.end() || e->second.CreateTime < oldest->second.CreateTime)) {
          oldest = e;
        }
      }
      if (oldest == entries_.end()) break;
      EraseLocked(std::string(oldest->first));
    }
    if (total_ + cost > totalBudget || mine() + cost > sessionBudget) return false;
    held_[ownerID] += cost;
    total_ += cost;
    costs_[key] = cost;
    entries_[key] = std::move(entry);
    owners_[key] = std::move(ownerID);
    return true;
  }
  // Bytes held for `ownerID`, and in all (tests).
  size_t HeldBy(const std::string& ownerID) const {
    std::shared_lock lock(mu_);
    auto h = held_.find(ownerID);
    return h == held_.end() ? 0 : h->second;
  }
  size_t Held() const {
    std::shared_lock lock(mu_);
    return total_;
  }
  // A copy of the entry and its owner id; none for a key that is not there.
  std::optional<std::pair<Entry, std::string>> Lookup(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto e = entries_.find(key);
    if (e == entries_.end()) return std::nullopt;
    return std::make_pair(e->second, owners_.at(key));
  }
  // Removes every entry whose age at `now` (Unix seconds) is `maxAge` or more. The walk takes the
  // shared lock; each removal takes the exclusive one and checks the age again, since a page may have
  // stored the entry anew in between. Gives the number removed.
  size_t RemoveOlderThan(int64_t now, int64_t maxAge) {
    std::vector<std::string> old;
    {
      std::shared_lock lock(mu_);
      for (const auto& [key, entry] : entries_) {
        if (now - entry.CreateTime >= maxAge) old.push_back(key);
      }
    }
    size_t removed = 0;
    for (const auto& key : old) {
      std::unique_lock lock(mu_);
      auto e = entries_.find(key);
      if (e == entries_.end() || now - e->second.CreateTime < maxAge) continue;
      EraseLocked(key);
      ++removed;
    }
    return removed;
  }
  size_t Size() const {
    std::shared_lock lock(mu_);
    return entries_.size();
  }
  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
    owners_.clear();
    costs_.clear();
    held_.clear();
    total_ = 0;
  }

 private:
  void EraseLocked(const std::string& key) {
    auto e = entries_.find(key);
    if (e == entries_.end()) return;
    const std::string owner = owners_.at(key);
    const size_t cost = costs_.at(key);
    total_ -= cost;
    if ((held_[owner] -= cost) == 0) held_.erase(owner);
    entries_.erase(e);
    owners_.erase(key);
    costs_.erase(key);
  }

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;       // page key -> entry
  std::unordered_map<std::string, std::string> owners_;  // page key -> owner session id
  std::unordered_map<std::string, size_t> costs_;        // page key -> bytes counted for it
  std::unordered_map<std::string, size_t> held_;         // owner session id -> bytes of its entries
  size_t total_ = 0;
};

PageCache<NextPageType>& PageInfoCache();
PageCache<VlvPageDetails>& VlvPageInfoCache();
// Empties both caches (tests).
void ResetPageCachesForTest();

// A new page key: 64 bytes of the service's random source in URL-safe base64 with padding (88
// characters ending in "=="; never a "/"). The random source's error when it fails.
std::expected<std::string, std::string> NewPageKey();

// Whether `caller` may use a key made by the session `ownerID`. While the owner session lives and
// either session carries a correlation id (bearer sessions), the correlation ids must be equal;
// otherwise the caller's session id must be the owner's.
bool OwnerMatches(const auth::Session& caller, const std::string& ownerID);

// The filter with each "//" + two hexadecimal digits replaced by the byte they name ("(cn=a//2ab)"
// gives "(cn=a*b)"); every other byte, a lone "/" included, is copied. A pair that is not two
// hexadecimal digits, or a "//" with fewer than two characters after it, is a plain error naming the
// offending character.
std::expected<std::string, ldapclient::Error> ConvertHexToString(std::string_view filter);

// One pass of the page-cache sweeper at `now`: removes the entries of both caches stored
// PageInfoExpirationFreq (900 s) or more before. Gives the number removed.
size_t cleanPageInfoCache(auth::TimePoint now);

// Runs cleanPageInfoCache every `period` (PageInfoCleanFreq, 300 s) on its own thread, reading the
// service's clock, until destroyed (which stops and joins).
class PageCacheSweeper {
 public:
  explicit PageCacheSweeper(std::chrono::milliseconds period = DefaultPeriod());
  ~PageCacheSweeper();
  PageCacheSweeper(const PageCacheSweeper&) = delete;
  PageCacheSweeper& operator=(const PageCacheSweeper&) = delete;

 private:
  static std::chrono::milliseconds DefaultPeriod();
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::jthread thread_;
};

}  // namespace quellis::dn
