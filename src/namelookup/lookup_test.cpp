// Name lookups end at their deadline, however long the resolver takes, and hold a bounded number of
// threads meanwhile.
#include "namelookup/lookup.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellis::namelookup {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Resolvers that answer only once released, as ones whose server does not answer. What they share
// outlives the test: a lookup left behind may still be running when the test ends.
class Hanging {
 public:
  Hanging() = default;
  Hanging(const Hanging&) = delete;
  Hanging& operator=(const Hanging&) = delete;
  // A test that stops early still lets its lookups end, or the process would wait for them at exit.
  ~Hanging() { Release(); }

  Resolver resolver() {
    return [s = shared_](const std::string&, const std::string&) -> std::expected<Addresses, std::string> {
      {
        std::lock_guard l(s->mu);
        ++s->started;
      }
      s->cv.notify_all();
      s->released.wait();
      return std::unexpected(std::string("lookup: released"));
    };
  }
  // Waits (at most 10 s) until `n` of them run.
  bool Running(int n) {
    std::unique_lock l(shared_->mu);
    return shared_->cv.wait_for(l, std::chrono::seconds(10), [&] { return shared_->started >= n; });
  }
  int Started() {
    std::lock_guard l(shared_->mu);
    return shared_->started;
  }
  void Release() {
    if (!released_) shared_->release.set_value();
    released_ = true;
  }

 private:
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  bool released_ = false;
};

// A socket address of an IPv4 or IPv6 address text and a port.
Address Socket(const std::string& text, int port) {
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    const auto* p = reinterpret_cast<const uint8_t*>(&v4);
    return Address(p, p + sizeof v4);
  }
  EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr), 1) << text;
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<uint16_t>(port));
  const auto* p = reinterpret_cast<const uint8_t*>(&v6);
  return Address(p, p + sizeof v6);
}

// "address port" of a socket address.
std::string Text(const Address& a) {
  char text[INET6_ADDRSTRLEN] = {};
  sockaddr_storage s{};
  std::memcpy(&s, a.data(), std::min(a.size(), sizeof s));
  if (s.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(s);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    return std::string(text) + " " + std::to_string(ntohs(v4.sin_port));
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(s);
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  return std::string(text) + " " + std::to_string(ntohs(v6.sin6_port));
}

Resolver Answering(std::string address) {
  return [address](const std::string&, const std::string& port) -> std::expected<Addresses, std::string> {
    return Addresses{Socket(address, std::stoi(port))};
  };
}

TEST(LookupTest, AResolverThatDoesNotAnswerEndsTheLookupAtTheDeadline) {
  Hanging hanging;
  auto r = Lookup("mail.example", "25", Clock::now() + milliseconds(200), hanging.resolver());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "i/o timeout");
  hanging.Release();
  // Its thread is taken back by a later lookup, which gets its own answer.
  auto next = Lookup("mail.example", "25", Clock::now() + std::chrono::seconds(10), Answering("192.0.2.1"));
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(Text(next->front()), "192.0.2.1 25");
}

// Lookups whose resolver never answers hold their places until it does: an owner holds at most its
// share, the process at most its places, and a lookup that finds no place is answered at once
// without running its resolver, while other owners' lookups go on.
TEST(LookupTest, HangingLookupsHoldAtMostTheirThreads) {
  Hanging hanging;
  auto asked = std::make_shared<std::atomic<int>>(0);
  const Resolver counting = [asked](const std::string&,
                                    const std::string&) -> std::expected<Addresses, std::string> {
    ++*asked;
    return Addresses{Socket("192.0.2.7", 25)};
  };
  for (size_t i = 0; i < kLookupsPerOwner; ++i) {
    EXPECT_FALSE(Lookup("mail.example", "25", Clock::now() + milliseconds(100), hanging.resolver(), "stuck"));
  }
  ASSERT_TRUE(hanging.Running(static_cast<int>(kLookupsPerOwner)));
  // The stuck owner's share is taken: answered at once, long before its deadline.
  auto busy = Lookup("other.example", "25", Clock::now() + std::chrono::hours(1), counting, "stuck");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), "lookup other.example: name lookups are busy");
  // Another owner is served.
  auto served = Lookup("other.example", "25", Clock::now() + std::chrono::seconds(10), counting, "other");
  ASSERT_TRUE(served) << served.error();
  EXPECT_EQ(Text(served->front()), "192.0.2.7 25");
  // Owners that each hold their share fill the process's places; then every owner is answered at once.
  // A lookup of an earlier test may still be giving its place back, so owners are added until the
  // hanging ones hold every place (for 10 s at most).
  const auto fillUntil = Clock::now() + std::chrono::seconds(10);
  for (int o = 0; hanging.Started() < static_cast<int>(kMaxLookups) && Clock::now() < fillUntil; ++o) {
    for (size_t i = 0; i < kLookupsPerOwner; ++i) {
      (void)Lookup("mail.example", "25", Clock::now(), hanging.resolver(), "owner" + std::to_string(o));
    }
    if (hanging.Started() < static_cast<int>(kMaxLookups)) std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(hanging.Running(static_cast<int>(kMaxLookups)));
  auto full = Lookup("other.example", "25", Clock::now() + std::chrono::hours(1), counting, "fresh");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "lookup other.example: name lookups are busy");
  EXPECT_EQ(*asked, 1);
  // A numeric address needs no lookup, so it is read even now.
  auto numeric = Lookup("127.0.0.1", "25", Clock::now(), hanging.resolver(), "stuck");
  ASSERT_TRUE(numeric) << numeric.error();
  EXPECT_EQ(Text(numeric->front()), "127.0.0.1 25");

  hanging.Release();
  // The places come back once the resolvers return.
  std::expected<Addresses, std::string> after = std::unexpected(std::string());
  for (int i = 0; i < 1000 && !after; ++i) {
    after = Lookup("mail.example", "587", Clock::now() + std::chrono::seconds(10), Answering("::1"), "stuck");
    if (!after) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(Text(after->front()), "::1 587");
}

TEST(LookupTest, DialLookupsWaitForAPlaceOfTheirHostUntilTheDeadline) {
  Hanging hanging;
  for (size_t i = 0; i < kDialLookupsPerClient; ++i) {
    (void)DialLookup("silent.example", "636", Clock::now(), hanging.resolver());
  }
  ASSERT_TRUE(hanging.Running(static_cast<int>(kDialLookupsPerClient)));
  // The silent name's places are held: a dial of it waits for one, and is given up at its deadline,
  // not answered at once that lookups are busy.
  const auto start = Clock::now();
  auto waited = DialLookup("Silent.Example", "636", start + milliseconds(200), Answering("192.0.2.9"));
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "i/o timeout");
  EXPECT_GE(Clock::now() - start, milliseconds(200));
  // Other names are served meanwhile, a burst of them too.
  std::vector<std::future<std::expected<Addresses, std::string>>> burst;
  for (int i = 0; i < 12; ++i) {
    burst.push_back(std::async(std::launch::async, [] {
      return DialLookup("dir.example", "636", Clock::now() + std::chrono::seconds(10),
                        Answering("192.0.2.8"));
    }));
  }
  for (auto& f : burst) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(Text(got->front()), "192.0.2.8 636");
  }
  // Once the resolver returns, the silent name's next dial finds a place.
  hanging.Release();
  auto after = DialLookup("silent.example", "636", Clock::now() + std::chrono::seconds(10), Answering("::1"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(Text(after->front()), "::1 636");
}

// A login's dial lookups are its client's: one client's names whose resolvers never answer hold its
// own share of threads, give their places back at their callers' deadlines, and never take the
// places of the configured server's name.
TEST(LookupTest, SlowNamesOfClientsHoldUpNeitherOtherClientsNorTheConfiguredServer) {
  SetReservedHost([](std::string_view host) {
    return host.size() == 14 && std::equal(host.begin(), host.end(), "dir.configured", [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) == b;
           });
  });
  struct Unreserve {
    ~Unreserve() { SetReservedHost({}); }
  } unreserve;
  Hanging hanging;
  {
    // Many slow names of one client: only its share of them is ever looked up at once.
    ClientScope scope("192.0.2.10");
    for (int i = 0; i < 8; ++i) {
      auto r = DialLookup("slow" + std::to_string(i) + ".example", "636", Clock::now() + milliseconds(50),
                          hanging.resolver());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "i/o timeout");
    }
    ASSERT_TRUE(hanging.Running(static_cast<int>(kDialLookupsPerClient)));
    EXPECT_EQ(hanging.Started(), static_cast<int>(kDialLookupsPerClient));
  }
  {
    // Another client is served meanwhile.
    ClientScope scope("192.0.2.11");
    auto served =
        DialLookup("dir.example", "636", Clock::now() + std::chrono::seconds(10), Answering("192.0.2.8"));
    ASSERT_TRUE(served) << served.error();
  }
  // Clients whose callers left at their deadlines hold threads, not places: far more of their lookups
  // run than there are places, up to the threads of all clients. A lookup of an earlier test may still
  // be ending, so clients are added until the hanging ones hold every thread.
  for (int c = 0; c < 1000 && hanging.Started() < static_cast<int>(kDialLookupThreads); ++c) {
    ClientScope scope("198.51.100." + std::to_string(c));
    for (size_t i = 0; i < kDialLookupsPerClient; ++i) {
      (void)DialLookup("slow.example", "636", Clock::now(), hanging.resolver());
    }
    if (hanging.Started() < static_cast<int>(kDialLookupThreads))
      std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_TRUE(hanging.Running(static_cast<int>(kDialLookupThreads)));
  ASSERT_GT(kDialLookupThreads, kSharedDialLookups);
  {
    ClientScope scope("203.0.113.1");
    // Every thread is taken: a new client's lookup waits until its deadline.
    auto waited =
        DialLookup("other.example", "636", Clock::now() + milliseconds(200), Answering("192.0.2.9"));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "i/o timeout");
    // The configured server's name, in any letter case, has places of its own, for a login too.
    auto configured =
        DialLookup("Dir.Configured", "636", Clock::now() + std::chrono::seconds(10), Answering("192.0.2.5"));
    ASSERT_TRUE(configured) << configured.error();
    EXPECT_EQ(Text(configured->front()), "192.0.2.5 636");
  }
  auto outside =
      DialLookup("dir.configured", "636", Clock::now() + std::chrono::seconds(10), Answering("192.0.2.5"));
  ASSERT_TRUE(outside) << outside.error();
  hanging.Release();
}

TEST(LookupTest, TheResolversFailureIsReported) {
  auto r = Lookup("name.invalid", "25", Clock::now() + std::chrono::seconds(10),
                  [](const std::string& host, const std::string&) -> std::expected<Addresses, std::string> {
                    return std::unexpected("lookup " + host + ": Name or service not known");
                  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lookup name.invalid: Name or service not known");
}

}  // namespace
}  // namespace quellis::namelookup
