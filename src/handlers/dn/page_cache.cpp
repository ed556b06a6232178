/*
 * Supports paged searches that span several requests: it holds the two process-wide page caches,
 * makes their keys, decides who may use a key and removes old entries. PageCache::Store charges
 * each entry by the HeldBytes overloads here, which is what its budgets are measured in. The
 * sweeper thread works on the same caches as the request handlers and relies on their own locking.
 * ConvertHexToString stands apart and only decodes filter text.
 */
#include "handlers/dn/page_cache.hpp"

#include "config/settings.hpp"
#include "utils/base64.hpp"
#include "utils/random.hpp"

namespace quellis::dn {

namespace {

constexpr size_t kPageKeyBytes = 64;

// Gives -1 for anything but a hexadecimal digit; callers must test for it before combining digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ldapclient::Error InvalidByte(std::string_view rest) {
  if (rest.empty()) return ldapclient::PlainError("invalid escape: \"//\" needs two hexadecimal digits");
  return ldapclient::PlainError("invalid escape: not a hexadecimal digit: " +
                                ldapclient::QuoteText(rest.substr(0, 1)));
}

}  // namespace

// An estimate: strings count by length, and each control at a flat 512 bytes, so two controls add
// 1024. Null counts as 0 because a search through a partition list keeps no request.
size_t HeldBytes(const ldapclient::SearchRequest* request) {
  if (request == nullptr) return 0;
  size_t n = sizeof(ldapclient::SearchRequest) + request->BaseDN.size() + request->Filter.size();
  for (const auto& a : request->Attributes) n += sizeof(std::string) + a.size();
  n += request->Controls.size() * kPageCacheEntryBytes;
  return n;
}

size_t HeldBytes(const NextPageType& entry) {
  return kPageCacheEntryBytes + HeldBytes(entry.SearchRequest.get()) +
         (entry.Paging ? entry.Paging->Cookie.size() : 0);
}

size_t HeldBytes(const VlvPageDetails& entry) {
  return kPageCacheEntryBytes + HeldBytes(entry.SearchRequest.get()) + entry.ContextID.size() +
         entry.ServerDN.size() + entry.Filter.size();
}

PageCache<NextPageType>& PageInfoCache() {
  // Built on the first call; the language makes that initialization safe when several threads
  // arrive at once.
  static PageCache<NextPageType> cache;
  return cache;
}

PageCache<VlvPageDetails>& VlvPageInfoCache() {
  static PageCache<VlvPageDetails> cache;
  return cache;
}

void ResetPageCachesForTest() {
  PageInfoCache().Clear();
  VlvPageInfoCache().Clear();
}

std::expected<std::string, std::string> NewPageKey() {
  auto bytes = utils::GenerateRandomBytes(kPageKeyBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return utils::Base64UrlEncode(*bytes);
}

bool OwnerMatches(const auth::Session& caller, const std::string& ownerID) {
  auto owner = auth::SessionCache().Get(ownerID);
  // One empty and one set correlation id are unequal, so that pair is refused. Once the owner
  // session is gone from the cache, only an equal session id passes.
  if (owner && (!caller.CorrelationID.empty() || !owner->CorrelationID.empty())) {
    return caller.CorrelationID == owner->CorrelationID;
  }
  return caller.ID == ownerID;
}

std::expected<std::string, ldapclient::Error> ConvertHexToString(std::string_view filter) {
  std::string out;
  out.reserve(filter.size());
  for (size_t i = 0; i < filter.size(); ++i) {
    // The bounds test comes before the next byte is read, so a "/" that ends the filter is copied.
    if (filter[i] != '/' || i + 1 >= filter.size() || filter[i + 1] != '/') {
      out.push_back(filter[i]);
      continue;
    }
    // A "//" at the very end, or with one character after it, is refused as a broken pair: reading on
    // would leave the filter.
    const std::string_view pair = filter.substr(i + 2, 2);
    if (pair.size() < 2) return std::unexpected(InvalidByte({}));
    const int high = HexDigit(pair[0]);
    if (high < 0) return std::unexpected(InvalidByte(pair));
    const int low = HexDigit(pair[1]);
    if (low < 0) return std::unexpected(InvalidByte(pair.substr(1)));
    // For "//2a" this is 2 * 16 + 10 = 42, the character "*".
    out.push_back(static_cast<char>(high * 16 + low));
    // With the loop's own step this passes all four characters. Decoded bytes are not scanned
    // again, so "//2f//2f" gives a literal "//".
    i += 3;
  }
  return out;
}

size_t cleanPageInfoCache(auth::TimePoint now) {
  const int64_t seconds = auth::UnixSeconds(now);
  const int64_t maxAge = config::PageInfoExpirationFreq.count();
  return PageInfoCache().RemoveOlderThan(seconds, maxAge) +
         VlvPageInfoCache().RemoveOlderThan(seconds, maxAge);
}

std::chrono::milliseconds PageCacheSweeper::DefaultPeriod() { return config::PageInfoCleanFreq; }

PageCacheSweeper::PageCacheSweeper(std::chrono::milliseconds period) {
  thread_ = std::jthread([this, period](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        // The predicate is always false, so a stray wakeup does not cut the wait short; only the
        // timeout or a stop request ends it. The first sweep therefore comes one full period after
        // the start.
        if (cv_.wait_for(lock, stop, period, [] { return false; }); stop.stop_requested()) return;
      }
      cleanPageInfoCache(auth::Now());
    }
  });
}

PageCacheSweeper::~PageCacheSweeper() {
  // The stop request wakes the waiting thread at once, so the join waits at most for a sweep
  // already under way, not for the rest of the period.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quellis::dn
