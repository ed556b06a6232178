// Name lookups end at their deadline, however long the resolver takes, and hold a bounded number of
// threads meanwhile.
#include "smtp/lookup.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>

namespace quellis::smtp {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Resolvers that answer only once released, as ones whose server does not answer. What they share
// outlives the test: a lookup left behind may still be running when the test ends.
class Hanging {
 public:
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
  void Release() { shared_->release.set_value(); }

 private:
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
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

TEST(LookupTest, HangingLookupsHoldAtMostTheirThreads) {
  Hanging hanging;
  for (size_t i = 0; i < kMaxLookups; ++i) {
    EXPECT_FALSE(Lookup("mail.example", "25", Clock::now() + milliseconds(300), hanging.resolver()));
  }
  ASSERT_TRUE(hanging.Running(static_cast<int>(kMaxLookups)));
  // Every thread is held: the next lookup waits for one until its deadline, and its resolver never runs.
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto waited =
      Lookup("other.example", "25", Clock::now() + milliseconds(200),
             [asked](const std::string&, const std::string&) -> std::expected<Addresses, std::string> {
               *asked = true;
               return Addresses{};
             });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "i/o timeout");
  EXPECT_FALSE(*asked);
  // A numeric address needs no lookup, so it is read even now.
  auto numeric = Lookup("127.0.0.1", "25", Clock::now(), hanging.resolver());
  ASSERT_TRUE(numeric) << numeric.error();
  EXPECT_EQ(numeric->front().address().to_string(), "127.0.0.1");

  hanging.Release();
  auto after = Lookup("mail.example", "587", Clock::now() + std::chrono::seconds(10), Answering("::1"));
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
