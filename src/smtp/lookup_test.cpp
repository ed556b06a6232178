// Name lookups end at their deadline, however long the resolver takes, and hold a bounded number of
// threads meanwhile.
#include "smtp/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellis::smtp {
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

Resolver Answering(std::string address) {
  return [address](const std::string&, const std::string& port) {
    return Addresses{{boost::asio::ip::make_address(address), static_cast<unsigned short>(std::stoi(port))}};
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
  EXPECT_EQ(next->front().address().to_string(), "192.0.2.1");
  EXPECT_EQ(next->front().port(), 25);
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
    return Addresses{{boost::asio::ip::make_address("192.0.2.7"), 25}};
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
  EXPECT_EQ(served->front().address().to_string(), "192.0.2.7");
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
  EXPECT_EQ(numeric->front().address().to_string(), "127.0.0.1");

  hanging.Release();
  // The places come back once the resolvers return.
  std::expected<Addresses, std::string> after = std::unexpected(std::string());
  for (int i = 0; i < 1000 && !after; ++i) {
    after = Lookup("mail.example", "587", Clock::now() + std::chrono::seconds(10), Answering("::1"), "stuck");
    if (!after) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->front().address().to_string(), "::1");
}

TEST(LookupTest, DialLookupsWaitForAPlaceOfTheirHostUntilTheDeadline) {
  Hanging hanging;
  for (size_t i = 0; i < kDialLookupsPerHost; ++i) {
    (void)DialLookup("silent.example", "636", Clock::now(), hanging.resolver());
  }
  ASSERT_TRUE(hanging.Running(static_cast<int>(kDialLookupsPerHost)));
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
    EXPECT_EQ(got->front().address().to_string(), "192.0.2.8");
  }
  // Once the resolver returns, the silent name's next dial finds a place.
  hanging.Release();
  auto after = DialLookup("silent.example", "636", Clock::now() + std::chrono::seconds(10), Answering("::1"));
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->front().address().to_string(), "::1");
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
}  // namespace quellis::smtp
