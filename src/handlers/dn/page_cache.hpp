#pragma once
// The page caches of the paged searches. A paged search answers one page per request; what the next
// request needs (the connection, the search, the paging state) stays here under a page key that the
// client gets inside the page's links:
//
//   PageInfoCache()     the paged-results search (RFC 2696 cookies), one `NextPageType` per key
//   VlvPageInfoCache()  the size-limit and virtual-list-view searches, one `VlvPageDetails` per key
//
// A key serves only the session that made it (OwnerMatches). Entries are never changed in place: a
// handler that advances a search stores a new entry. Only the sweeper removes entries, 900 s or more
// after their last store; neither cache has a bound on its size.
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

// A process-wide table from page key to an entry and the id of the session that made it. The two
// maps always hold the same keys: both are written under one hold of the exclusive lock.
template <class Entry>
class PageCache {
 public:
  // Stores (or replaces) the entry and its owner.
  void Store(const std::string& key, Entry entry, std::string ownerID) {
    std::unique_lock lock(mu_);
    entries_[key] = std::move(entry);
    owners_[key] = std::move(ownerID);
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
      entries_.erase(e);
      owners_.erase(key);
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
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> entries_;       // page key -> entry
  std::unordered_map<std::string, std::string> owners_;  // page key -> owner session id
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
