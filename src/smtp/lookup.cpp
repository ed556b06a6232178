#include "smtp/lookup.hpp"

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

namespace quellis::smtp {

namespace {

using boost::asio::ip::tcp;

std::expected<Addresses, std::string> GetAddrInfo(const std::string& host, const std::string& port,
                                                  int flags) {
  addrinfo hints{};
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
    tcp::endpoint e;
    e.resize(ai->ai_addrlen);
    std::memcpy(e.data(), ai->ai_addr, ai->ai_addrlen);
    out.push_back(e);
  }
  if (out.empty()) return std::unexpected("lookup " + host + ": no address found");
  return out;
}

// One lookup's answer, shared by the thread that makes it and the caller that may have left.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::expected<Addresses, std::string>> result;
};

// Lookup threads, at most `most` at once and `perOwner` of one owner. A pool that waits lets a caller
// wait for a place until its deadline; the other answers at once that lookups are busy. Destroyed at
// process exit, which then waits for lookups still running.
class Pool {
 public:
  Pool(std::size_t most, std::size_t perOwner, bool wait) : most_(most), perOwner_(perOwner), wait_(wait) {}

  std::expected<Addresses, std::string> Run(const std::string& host, const std::string& port,
                                            std::chrono::steady_clock::time_point deadline,
                                            const Resolver& resolve, const std::string& owner) {
    {
      std::unique_lock lock(mu_);
      auto free = [&] {
        auto it = byOwner_.find(owner);
        return running_ < most_ && (it == byOwner_.end() || it->second < perOwner_);
      };
      if (!free()) {
        if (!wait_) return std::unexpected("lookup " + host + ": name lookups are busy");
        if (!placeFreed_.wait_until(lock, deadline, free)) return std::unexpected(std::string("i/o timeout"));
      }
      ++byOwner_[owner];
      ++running_;
    }
    auto answer = std::make_shared<Answer>();
    const bool started = threads_.Start([this, answer, resolve, host, port, owner] {
      auto result = resolve(host, port);
      // The place comes back before the answer is seen, so that a caller's next lookup finds it.
      Release(owner);
      {
        std::lock_guard l(answer->mu);
        answer->result = std::move(result);
      }
      answer->cv.notify_all();
    });
    if (!started) {
      Release(owner);
      return std::unexpected("lookup " + host + ": no thread for the lookup");
    }
    std::unique_lock lock(answer->mu);
    if (!answer->cv.wait_until(lock, deadline, [&] { return answer->result.has_value(); })) {
      return std::unexpected(std::string("i/o timeout"));
    }
    return std::move(*answer->result);
  }

 private:
  void Release(const std::string& owner) {
    {
      std::lock_guard l(mu_);
      --running_;
      if (auto it = byOwner_.find(owner); it != byOwner_.end() && --it->second == 0) byOwner_.erase(it);
    }
    placeFreed_.notify_all();
  }

  const std::size_t most_;
  const std::size_t perOwner_;
  const bool wait_;
  std::mutex mu_;
  std::condition_variable placeFreed_;
  std::size_t running_ = 0;
  std::unordered_map<std::string, std::size_t> byOwner_;
  // Last, so that it goes first: its threads are joined while the lock and counter still exist.
  blocking::OwnedThreads threads_;
};

Pool& Lookups() {
  static Pool pool(kMaxLookups, kLookupsPerOwner, false);
  return pool;
}

Pool& DialLookups() {
  static Pool pool(kMaxDialLookups, kDialLookupsPerHost, true);
  return pool;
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
  std::string owner = host;
  for (char& c : owner) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return DialLookups().Run(host, port, deadline, resolve, owner);
}

}  // namespace quellis::smtp
