/*
 * Runs resolver calls on worker threads so that a caller waits no longer than its deadline. Lookup
 * and DialLookup first try to read the host as a numeric address on the calling thread, then
 * choose a pool and an owner key and hand over to Pool::Run. Run counts the lookup in under the
 * pool's lock, starts a thread for it and waits on an Answer that both sides share. The thread
 * counts itself out when its resolver returns, whether or not the caller is still there.
 */
#include "namelookup/lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "blocking/blocking.hpp"
#include "blocking/owned_threads.hpp"

namespace quellis::namelookup {

namespace {

// An empty host is passed as a null node, for which getaddrinfo gives the loopback address, since
// AI_PASSIVE is not among the flags used here.
std::expected<Addresses, std::string> GetAddrInfo(const std::string& host, const std::string& port,
                                                  int flags) {
  addrinfo hints{};
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return std::unexpected("lookup " + host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, ::freeaddrinfo);
  Addresses out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(ai->ai_addr);
    out.emplace_back(bytes, bytes + ai->ai_addrlen);
  }
  // Other families were skipped above, so the list can end up empty; a success therefore holds at
  // least one address.
  if (out.empty()) return std::unexpected("lookup " + host + ": no address found");
  return out;
}

// One lookup's answer, shared by the thread that makes it and the caller that may have left.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  // Empty until the resolver has returned; the waiting caller tests it under mu, so an early
  // notification is not lost.
  std::optional<std::expected<Addresses, std::string>> result;
};

struct PoolLimits {
  std::size_t places;    // lookups whose callers wait for them (or, unless giveBack, running at all)
  std::size_t perOwner;  // one owner's threads
  std::size_t threads;   // threads alive
  bool wait;             // a caller that finds no place waits for one until its deadline
  bool giveBack;         // a caller gives its place back at its deadline; the thread stays its owner's
};

// Lookup threads, within their limits. Destroyed at process exit, which then waits for lookups still
// running.
class Pool {
 public:
  explicit Pool(PoolLimits limits) : limits_(limits) {}

  // The one deadline covers both the wait for a place and the lookup itself.
  std::expected<Addresses, std::string> Run(const std::string& host, const std::string& port,
                                            std::chrono::steady_clock::time_point deadline,
                                            const Resolver& resolve, const std::string& owner) {
    {
      std::unique_lock lock(mu_);
      auto free = [&] {
        auto it = byOwner_.find(owner);
        return places_ < limits_.places && threads_ < limits_.threads &&
               (it == byOwner_.end() || it->second < limits_.perOwner);
      };
      if (!free()) {
        if (!limits_.wait) return std::unexpected("lookup " + host + ": name lookups are busy");
        // The predicate is tested once more at the deadline, so a place freed just then is still
        // taken.
        if (!placeFreed_.wait_until(lock, deadline, free)) return std::unexpected(std::string("i/o timeout"));
      }
      // Counted under the same lock as the test above, so two callers cannot both take the last
      // place.
      ++byOwner_[owner];
      ++threads_;
      ++places_;
    }
    auto answer = std::make_shared<Answer>();
    // Thread and caller may both try to return the place; whoever clears the flag first lowers
    // places_, the other leaves it alone.
    auto placeHeld = std::make_shared<bool>(true);  // guarded by mu_
    // Host, port, owner and resolver are captured by value because the caller, and the strings it
    // passed, may be gone before the resolver returns.
    const bool started = workers_.Start([this, answer, placeHeld, resolve, host, port, owner] {
      auto result = resolve(host, port);
      // The place comes back before the answer is seen, so that a caller's next lookup finds it.
      Ended(owner, *placeHeld);
      {
        std::lock_guard l(answer->mu);
        answer->result = std::move(result);
      }
      answer->cv.notify_all();
    });
    if (!started) {
      // No thread will run Ended, so the counts taken above are undone here.
      Ended(owner, *placeHeld);
      return std::unexpected("lookup " + host + ": no thread for the lookup");
    }
    std::unique_lock lock(answer->mu);
    if (!answer->cv.wait_until(lock, deadline, [&] { return answer->result.has_value(); })) {
      // Released before GiveBack takes mu_, so the two locks are never held together.
      lock.unlock();
      if (limits_.giveBack) GiveBack(*placeHeld);
      return std::unexpected(std::string("i/o timeout"));
    }
    return std::move(*answer->result);
  }

 private:
  void Ended(const std::string& owner, bool& placeHeld) {
    {
      std::lock_guard l(mu_);
      --threads_;
      if (std::exchange(placeHeld, false)) --places_;
      // Dropping an owner at zero keeps the map from growing with every client or host name ever
      // looked up.
      if (auto it = byOwner_.find(owner); it != byOwner_.end() && --it->second == 0) byOwner_.erase(it);
    }
    // Waiters have different owners: waking just one could pick one still at its own limit while
    // another that could proceed sleeps on.
    placeFreed_.notify_all();
  }
  void GiveBack(bool& placeHeld) {
    {
      std::lock_guard l(mu_);
      if (!std::exchange(placeHeld, false)) return;
      --places_;
    }
    placeFreed_.notify_all();
  }

  const PoolLimits limits_;
  std::mutex mu_;
  std::condition_variable placeFreed_;
  std::size_t places_ = 0;
  std::size_t threads_ = 0;
  std::unordered_map<std::string, std::size_t> byOwner_;
  // Last, so that it goes first: its threads are joined while the lock and counters still exist.
  blocking::OwnedThreads workers_;
};

Pool& Lookups() {
  static Pool pool({kMaxLookups, kLookupsPerOwner, kMaxLookups, false, false});
  return pool;
}

Pool& ReservedDialLookups() {
  static Pool pool({kReservedDialLookups, kReservedDialLookups, kReservedDialLookups, true, false});
  return pool;
}

// With 2 lookups per client, 8 clients with waiting callers fill the 16 places, while 32 clients
// with silent resolvers fill the 64 threads.
Pool& DialLookups() {
  static Pool pool({kSharedDialLookups, kDialLookupsPerClient, kDialLookupThreads, true, true});
  return pool;
}

// The client of the login the calling thread runs (ClientScope).
thread_local std::string tClient;

std::mutex& ReservedMu() {
  static std::mutex mu;
  return mu;
}
std::function<bool(std::string_view)>& Reserved() {
  static std::function<bool(std::string_view)> isReserved;
  return isReserved;
}

// The predicate is copied under the lock and called outside it, so it may take its time or call
// SetReservedHost without deadlock.
bool IsReserved(std::string_view host) {
  std::function<bool(std::string_view)> isReserved;
  {
    std::lock_guard lock(ReservedMu());
    isReserved = Reserved();
  }
  return isReserved && isReserved(host);
}

}  // namespace

std::expected<Addresses, std::string> SystemResolve(const std::string& host, const std::string& port) {
  return GetAddrInfo(host, port, AI_ADDRCONFIG);
}

std::expected<Addresses, std::string> Lookup(const std::string& host, const std::string& port,
                                             std::chrono::steady_clock::time_point deadline,
                                             const Resolver& resolve, const std::string& owner) {
  if (auto numeric = GetAddrInfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV)) return numeric;
  blocking::WillBlock();
  return Lookups().Run(host, port, deadline, resolve, owner);
}

std::expected<Addresses, std::string> DialLookup(const std::string& host, const std::string& port,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 const Resolver& resolve) {
  if (auto numeric = GetAddrInfo(host, port, AI_NUMERICHOST | AI_NUMERICSERV)) return numeric;
  blocking::WillBlock();
  // Tested before the client is considered, so these lookups do not count towards a client's
  // share.
  if (IsReserved(host)) return ReservedDialLookups().Run(host, port, deadline, resolve, {});
  std::string owner;
  if (!tClient.empty()) {
    // The prefixes keep a client key and a host name with the same text from sharing one count.
    owner = "client " + tClient;
  } else {
    owner = "host ";
    // Lower case makes Silent.Example and silent.example one owner; the cast is needed because
    // tolower is undefined for negative char values.
    for (char c : host) owner.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return DialLookups().Run(host, port, deadline, resolve, owner);
}

ClientScope::ClientScope(std::string client) : previous_(std::exchange(tClient, std::move(client))) {}

// Puts back the value saved at construction, so scopes must end on the thread that opened them,
// innermost first.
ClientScope::~ClientScope() { tClient = std::move(previous_); }

void SetReservedHost(std::function<bool(std::string_view host)> isReserved) {
  std::lock_guard lock(ReservedMu());
  Reserved() = std::move(isReserved);
}

}  // namespace quellis::namelookup
