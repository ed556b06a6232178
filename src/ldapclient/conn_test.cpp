#include "ldapclient/conn.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "ldapclient/conn_impl.hpp"
#include "ldapclient/conn_server_testing.hpp"
#include "ldapclient/descriptions.hpp"
#include "peers/fakedir_peer.hpp"
#include "peers/slapd_peer.hpp"
#include "support/silent_listener.hpp"

namespace quellis::ldapclient {
namespace {

using ber::Class;
using ber::Packet;
using testing::FakeServer;
using testing::TestPKI;

// Programs ignore SIGPIPE; so does this one, or a write to a dropped socket would end it.
const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TestPKI& PKI() {
  static TestPKI pki;
  return pki;
}

const TestPKI::Issued& LocalCert() {
  static TestPKI::Issued c = PKI().Issue("localhost", "DNS:localhost,IP:127.0.0.1");
  return c;
}

TLSConfig Trusting(const std::string& caPem) {
  auto ctx = NewClientContext({caPem});
  EXPECT_TRUE(ctx.has_value());
  return TLSConfig{*ctx, ""};
}

// An extended request: [APPLICATION 23] { [0] oid }.
Packet ExtRequest(const std::string& oid = "1.3.6.1.4.1.4203.1.11.3") {
  Packet op = Packet::Make(Class::Application, true, ApplicationExtendedRequest, "Extended Request");
  op.Append(Packet::OctetString(oid, "Request Name", Class::Context, 0));
  return op;
}

// A whole response message {id, [APPLICATION 24] {code, "", diagnostic}} as bytes.
std::string ExtResponse(int64_t id, int code, const std::string& diagnostic) {
  Packet msg = Packet::Sequence();
  msg.Append(Packet::Integer(id));
  Packet& op = msg.Append(Packet::Make(Class::Application, true, ApplicationExtendedResponse));
  op.Append(Packet::Enumerated(code));
  op.Append(Packet::OctetString(""));
  op.Append(Packet::OctetString(diagnostic));
  return msg.Encode();
}

int64_t IdOf(const Packet& message) { return message.children.at(0).Int(); }
std::string DiagnosticOf(const Packet& message) { return message.children.at(1).children.at(2).Text(); }

// Answers every request at once with its own ID as the diagnostic text.
void Echo(FakeServer& s, const Packet& req) { s.Send(ExtResponse(IdOf(req), 0, std::to_string(IdOf(req)))); }

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

std::shared_ptr<internal::TLSConn> Impl(const ConnPtr& c) {
  return std::dynamic_pointer_cast<internal::TLSConn>(c);
}

// Stops the test program if a test hangs, instead of letting it wait for the CTest time-out.
class ConnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    watchdog_ = std::thread([this] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(120), [&] { return done_; })) {
        std::fprintf(stderr, "test hung: %s\n",
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::abort();
      }
    });
  }
  void TearDown() override {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
  }

  ConnPtr Dial(const FakeServer& server, const std::string& host = "127.0.0.1") {
    return Dial(server, Trusting(PKI().caPem()), host);
  }
  ConnPtr Dial(const FakeServer& server, const TLSConfig& config, const std::string& host = "127.0.0.1") {
    auto conn = DialTLS("tcp", server.Address(host), config);
    EXPECT_TRUE(conn.has_value()) << conn.error().Text();
    return conn ? *conn : nullptr;
  }

  // Sends one request by hand and returns its context, so that a test can decide when to read and release.
  static std::shared_ptr<MessageContext> Send(const ConnPtr& conn, Packet op = ExtRequest()) {
    Packet envelope = Packet::Sequence("LDAP Request");
    envelope.Append(Packet::Integer(conn->nextMessageID(), "MessageID"));
    envelope.Append(std::move(op));
    auto ctx = conn->sendMessage(std::move(envelope));
    EXPECT_TRUE(ctx.has_value());
    return ctx ? *ctx : nullptr;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

TEST_F(ConnTest, MessageIDsStartAtOneGrowAndAreNeverReused) {
  FakeServer server({LocalCert()}, Echo);
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  auto first = conn->Exchange(ExtRequest(), nullptr);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(IdOf(*first), 1);

  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::vector<int64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = conn->Exchange(ExtRequest(), nullptr);
        ASSERT_TRUE(r.has_value()) << r.error().Text();
        // Each requester gets the answer to its own request.
        EXPECT_EQ(DiagnosticOf(*r), std::to_string(IdOf(*r)));
        seen[t].push_back(IdOf(*r));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<int64_t> all = {1};
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    all.insert(all.end(), s.begin(), s.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach + 1});
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int64_t>(i + 1));
  EXPECT_EQ(conn->nextMessageID(), kThreads * kEach + 2);

  // The server saw every message whole, with the IDs the requesters were given.
  std::set<int64_t> wire;
  while (wire.size() < all.size()) {
    auto req = server.NextRequest();
    ASSERT_TRUE(req.has_value());
    EXPECT_EQ(req->children.size(), 2u);
    wire.insert(IdOf(*req));
  }
  EXPECT_EQ(*wire.rbegin(), static_cast<int64_t>(all.size()));
  conn->Close();
}

TEST_F(ConnTest, RequestsArePipelinedAndAnswersRoutedInAnyOrder) {
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  std::vector<std::shared_ptr<MessageContext>> ctxs;
  for (int i = 0; i < 3; ++i) ctxs.push_back(Send(conn));
  // All three are on the wire before any answer.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.NextRequest().has_value());

  // Answers in reverse order, the last two in one TLS record.
  server.Send(ExtResponse(3, 0, "for 3"));
  server.Send(ExtResponse(2, 0, "for 2") + ExtResponse(1, 0, "for 1"));
  for (auto& ctx : ctxs) {
    auto r = ctx->Receive();
    ASSERT_TRUE(r.has_value());
    auto p = r->ReadPacket();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(DiagnosticOf(*p), "for " + std::to_string(ctx->id()));
    conn->finishMessage(ctx);
  }
  conn->Close();
}

TEST_F(ConnTest, ManyResponsesToOneRequestArriveInOrderBesideOthers) {
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  auto stream = Send(conn);
  auto other = Send(conn);
  ASSERT_TRUE(server.WaitForRequests(2));

  // A large answer split over many TLS records, many small ones packed into single records.
  constexpr int kCount = 2000;
  std::string big(300 * 1024, 'x');
  std::string batch;
  for (int i = 0; i < kCount; ++i) {
    batch += ExtResponse(stream->id(), 0, i == kCount / 2 ? big : std::to_string(i));
    if (i == 10) batch += ExtResponse(other->id(), 0, "other");
    if (batch.size() > 64 * 1024 || i == kCount - 1) server.Send(std::exchange(batch, {}));
  }
  for (int i = 0; i < kCount; ++i) {
    auto r = stream->Receive();
    ASSERT_TRUE(r.has_value());
    auto p = r->ReadPacket();
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(DiagnosticOf(*p), i == kCount / 2 ? big : std::to_string(i));
  }
  auto r = other->Receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(DiagnosticOf(*r->ReadPacket()), "other");
  conn->finishMessage(stream);
  conn->finishMessage(other);

  // A request larger than one TLS record goes out whole.
  std::string oid(100 * 1024, '7');
  auto large = Send(conn, ExtRequest(oid));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(server.NextRequest().has_value());
  auto req = server.NextRequest();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(req->children.at(1).children.at(0).Text(), oid);
  server.Send(ExtResponse(large->id(), 0, "ok"));
  auto ok = large->Receive();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(DiagnosticOf(*ok->ReadPacket()), "ok");
  conn->finishMessage(large);
  conn->Close();
}

// An answer a little larger than one read round that is all in the socket before the requester reads:
// the round ends with records still in TLS's buffer, which no further socket event announces.
TEST_F(ConnTest, AnAnswerWaitingWholeInTheSocketIsReadToTheEnd) {
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  for (size_t kib : {66, 70, 75, 80, 90, 100, 130}) {
    SCOPED_TRACE(kib);
    auto request = Send(conn);
    ASSERT_TRUE(server.NextRequest().has_value());
    const std::string big(kib * 1024, 'x');
    server.Send(ExtResponse(request->id(), 0, big));
    // Let the whole answer reach the socket before anyone reads it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = request->Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(DiagnosticOf(*r->ReadPacket()).size(), big.size());
    conn->finishMessage(request);
  }
  conn->Close();
}

// A streamed search that its consumer stops: the rest of its answer, which the server keeps sending, is
// dropped without a word until its final result, and the connection goes on.
TEST_F(ConnTest, StoppedSearchDropsTheRestOfItsAnswerSilently) {
  constexpr int kEntries = 40;
  FakeServer server({LocalCert()}, [](FakeServer& s, const Packet& req) {
    if (req.children.at(1).tag != ApplicationSearchRequest) return Echo(s, req);
    std::string answer;
    for (int i = 0; i < kEntries; ++i) {
      Packet msg = Packet::Sequence();
      msg.Append(Packet::Integer(IdOf(req)));
      Packet& entry = msg.Append(Packet::Make(Class::Application, true, ApplicationSearchResultEntry));
      entry.Append(Packet::OctetString("cn=" + std::to_string(i) + ",o=x"));
      entry.Append(Packet::Sequence());
      answer += msg.Encode();
    }
    Packet done = Packet::Sequence();
    done.Append(Packet::Integer(IdOf(req)));
    Packet& op = done.Append(Packet::Make(Class::Application, true, ApplicationSearchResultDone));
    op.Append(Packet::Enumerated(0));
    op.Append(Packet::OctetString(""));
    op.Append(Packet::OctetString(""));
    s.Send(answer + done.Encode());
  });
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  SearchRequest search = NewSearchRequest("o=x", ScopeWholeSubtree, NeverDerefAliases,
                                          SearchBound::Collected(), 0, false, "(objectClass=*)", {}, {});

  ::testing::internal::CaptureStdout();
  for (int round = 0; round < 3; ++round) {
    auto ch = std::make_shared<SearchChannel>();
    std::expected<void, Error> streamed;
    std::jthread consumer([&] { streamed = conn->SearchWithChannel(search, ch); });
    ASSERT_TRUE(ch->Receive().has_value());
    ch->Stop();
    consumer.join();
    EXPECT_TRUE(streamed) << streamed.error().Text();

    // Answered after the whole search answer: once it is here, every entry behind the stop has been read.
    auto after = Send(conn);
    auto r = after->Receive();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(DiagnosticOf(*r->ReadPacket()), std::to_string(after->id()));
    conn->finishMessage(after);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.empty()) << out.substr(0, 400);
  EXPECT_EQ(Impl(conn)->openRequestCount(), 0u);
  EXPECT_FALSE(conn->IsClosing());
  conn->Close();
}

TEST_F(ConnTest, UnsolicitedNoticeIsDumpedAndOpenRequestsComplete) {
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  auto ctx = Send(conn);
  ASSERT_TRUE(server.NextRequest().has_value());

  ::testing::internal::CaptureStdout();
  server.Send(ExtResponse(0, 52, "server is shutting down") + ExtResponse(99, 0, "nobody asked"));
  server.Send(ExtResponse(ctx->id(), 0, "yours"));
  auto r = ctx->Receive();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(DiagnosticOf(*r->ReadPacket()), "yours");
  conn->finishMessage(ctx);
  // Both strays are dumped with their labels, in arrival order.
  EXPECT_NE(out.find("LDAP Response"), std::string::npos) << out;
  EXPECT_NE(out.find("Extended Response"), std::string::npos) << out;
  auto notice = out.find("server is shutting down");
  auto stray = out.find("nobody asked");
  ASSERT_NE(notice, std::string::npos) << out;
  ASSERT_NE(stray, std::string::npos) << out;
  EXPECT_LT(notice, stray);
  EXPECT_FALSE(conn->IsClosing());
  conn->Close();
}

TEST_F(ConnTest, ReleasedRequestDoesNotHoldUpTheConnection) {
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  ::testing::internal::CaptureStdout();

  // Released before its answer arrives: the late answer goes nowhere.
  auto early = Send(conn);
  conn->finishMessage(early);
  EXPECT_FALSE(early->Receive().has_value());

  // Released with answers still waiting for it: they are dropped and the connection moves on.
  auto stalled = Send(conn);
  auto waiting = Send(conn);
  ASSERT_TRUE(server.WaitForRequests(3));
  // One answer more than the requester takes plus what can be parked for it: the last one holds up the
  // reader, and the answer for the other request behind it.
  std::string answers = ExtResponse(early->id(), 0, "late");
  for (size_t i = 1; i <= internal::kParkedResponses + 2; ++i) {
    answers += ExtResponse(stalled->id(), 0, "s" + std::to_string(i));
  }
  server.Send(answers + ExtResponse(waiting->id(), 0, "w"));
  auto s1 = stalled->Receive();
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(DiagnosticOf(*s1->ReadPacket()), "s1");
  // Give the reader time to go to sleep on the stalled request, so that the release has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  conn->finishMessage(stalled);
  auto r = waiting->Receive();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(DiagnosticOf(*r->ReadPacket()), "w");
  conn->finishMessage(waiting);
  ::testing::internal::GetCapturedStdout();
  conn->Close();
}

TEST_F(ConnTest, DeliveryResumesWhenAStalledRequesterTakesItsAnswers) {
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  auto stalled = Send(conn);
  auto other = Send(conn);
  ASSERT_TRUE(server.WaitForRequests(2));
  // More answers than can be parked for a requester that does not take them yet, then many for another
  // one: everything behind waits until the first requester takes its answers.
  constexpr int kCount = 200;
  const int stalledCount = static_cast<int>(internal::kParkedResponses) + 3;
  std::string batch;
  for (int i = 0; i < stalledCount; ++i) batch += ExtResponse(stalled->id(), 0, "s" + std::to_string(i));
  for (int i = 0; i < kCount; ++i) batch += ExtResponse(other->id(), 0, std::to_string(i));
  server.Send(batch);
  // Give the reader time to go to sleep on the stalled request, so that taking an answer has to wake it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; i < stalledCount; ++i) {
    auto r = stalled->Receive();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(DiagnosticOf(*r->ReadPacket()), "s" + std::to_string(i));
  }
  for (int i = 0; i < kCount; ++i) {
    auto r = other->Receive();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(DiagnosticOf(*r->ReadPacket()), std::to_string(i));
  }
  conn->finishMessage(stalled);
  conn->finishMessage(other);
  conn->Close();
}

TEST_F(ConnTest, CloseTwiceAndFromTwoThreadsClosesTheSocketOnce) {
  FakeServer server({LocalCert()}, Echo);
  size_t threadsBefore = ThreadCount();
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exchange(ExtRequest(), nullptr).has_value());

  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  std::thread a([&] { start.wait(), conn->Close(); });
  std::thread b([&] { start.wait(), conn->Close(); });
  go.set_value();
  a.join();
  b.join();
  conn->Close();
  EXPECT_TRUE(conn->IsClosing());
  EXPECT_EQ(Impl(conn)->socketCloseCount(), 1);
  EXPECT_EQ(ThreadCount(), threadsBefore);
  EXPECT_EQ(conn->nextMessageID(), 0);
  auto r = conn->Exchange(ExtRequest(), nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
}

TEST_F(ConnTest, OwnerCloseEndsWaitingRequests) {
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  std::vector<std::future<std::expected<Packet, Error>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return conn->Exchange(ExtRequest(), nullptr); }));
  }
  ASSERT_TRUE(server.WaitForRequests(3));
  conn->Close();
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(IsErrorWithCode(&r.error(), ErrorNetwork));
    EXPECT_EQ(r.error().Err, "ldap: response channel closed");
  }
}

TEST_F(ConnTest, RequestRacingCloseFailsWithNetworkErrorAndNeverHangs) {
  FakeServer server({LocalCert()}, Echo);
  for (int round = 0; round < 5; ++round) {
    ConnPtr conn = Dial(server);
    ASSERT_TRUE(conn);
    std::atomic<int> done{0};
    std::atomic<int> exited{0};
    std::vector<std::thread> threads;
    std::vector<std::string> unexpected;
    std::mutex mu;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          auto r = conn->Exchange(ExtRequest(), nullptr);
          if (r) {
            ++done;
            continue;
          }
          if (!IsErrorWithCode(&r.error(), ErrorNetwork) ||
              (r.error().Err != "ldap: connection closed" &&
               r.error().Err != "ldap: response channel closed")) {
            std::lock_guard lk(mu);
            unexpected.push_back(r.error().Text());
          }
          ++exited;
          return;
        }
      });
    }
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done.load() < 50 * (round + 1) && exited.load() == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(done.load() >= 50 * (round + 1) || exited.load() != 0)
        << "the exchanges made no progress in 60 s: " << done.load();
    conn->Close();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(unexpected.empty()) << unexpected.front();
    auto after = conn->Exchange(ExtRequest(), nullptr);
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().Text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
    EXPECT_EQ(Impl(conn)->socketCloseCount(), 1);
  }
}

TEST_F(ConnTest, ServerDroppingTheSocketFailsWaitersWithPlainErrors) {
  FakeServer server({LocalCert()});
  size_t threadsBefore = ThreadCount();
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  std::vector<std::future<std::expected<Packet, Error>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return conn->Exchange(ExtRequest(), nullptr); }));
  }
  ASSERT_TRUE(server.WaitForRequests(3));
  server.DropClient();
  for (auto& w : waiting) {
    auto r = w.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().plain);
    EXPECT_FALSE(IsErrorWithCode(&r.error(), ErrorNetwork));
    EXPECT_TRUE(r.error().Text().starts_with("unable to read LDAP response packet: ")) << r.error().Text();
  }
  EXPECT_TRUE(conn->IsClosing());
  for (int i = 0; i < 2; ++i) {
    auto later = conn->Exchange(ExtRequest(), nullptr);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().Text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
  }
  // The reader closed the connection itself; the owner's Close still returns and reaps it.
  conn->Close();
  EXPECT_EQ(Impl(conn)->socketCloseCount(), 1);
  EXPECT_EQ(ThreadCount(), threadsBefore);
}

TEST_F(ConnTest, IdleConnectionNoticesTheServerGoingAway) {
  FakeServer server({LocalCert()}, Echo);
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Exchange(ExtRequest(), nullptr).has_value());

  // Nobody waits for anything: the notice and the closed socket must still be seen.
  ::testing::internal::CaptureStdout();
  server.Send(ExtResponse(0, 52, "server is shutting down"));
  server.DropClient();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!conn->IsClosing() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(conn->IsClosing());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("server is shutting down"), std::string::npos) << out;
  auto later = conn->Exchange(ExtRequest(), nullptr);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
  conn->Close();
}

TEST_F(ConnTest, RequestsPostedDuringABlockedWriteAllGoOutWhole) {
  // The server stops reading after the first request until released, so that a large request fills
  // the socket and stays in its write while others are posted behind it.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  FakeServer server({LocalCert()}, [&](FakeServer& s, const Packet& req) {
    std::unique_lock lk(mu);
    if (!std::exchange(held, true)) {
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    }
    s.Send(ExtResponse(IdOf(req), 0, std::to_string(IdOf(req))));
  });
  ConnPtr conn = Dial(server);
  ASSERT_TRUE(conn);
  auto exchange = [&](std::string oid) {
    return std::async(std::launch::async, [&conn, oid] { return conn->Exchange(ExtRequest(oid), nullptr); });
  };
  std::vector<std::future<std::expected<Packet, Error>>> pending;
  pending.push_back(exchange("1.2.3"));
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  pending.push_back(exchange(std::string(8 << 20, '7')));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  constexpr int kSmall = 10;
  for (int i = 0; i < kSmall; ++i) pending.push_back(exchange("1.2.3." + std::to_string(i)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();

  for (auto& p : pending) {
    auto r = p.get();
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(DiagnosticOf(*r), std::to_string(IdOf(*r)));
  }
  ASSERT_TRUE(server.WaitForRequests(kSmall + 2));
  std::set<std::string> names;
  for (int i = 0; i < kSmall + 2; ++i) {
    auto req = server.NextRequest();
    ASSERT_TRUE(req.has_value());
    names.insert(req->children.at(1).children.at(0).Text());
  }
  EXPECT_EQ(names.size(), size_t{kSmall + 2});
  EXPECT_TRUE(names.contains(std::string(8 << 20, '7')));
  conn->Close();
}

TEST_F(ConnTest, BrokenServerMessagesEndTheConnection) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // text prefix the waiting request gets
  } cases[] = {
      {"length beyond any limit", std::string("\x30\x84\xff\xff\xff\xff", 6),
       "unable to read LDAP response packet: ber: element length"},
      {"indefinite length", std::string("\x30\x80", 2), "unable to read LDAP response packet: ber: "},
      {"message ID is not an integer", "\x30\x03" + Packet::OctetString("1").Encode(),
       R"(LDAP Result Code 200 "Network Error": ldap: response channel closed)"},
      // Framing and ID are sound; a string inside the operation claims more octets than it has.
      {"element overrunning its parent", std::string("\x30\x08\x02\x01\x01\x78\x03\x04\x05\x41", 10),
       "unable to read LDAP response packet: ber: element length 5 exceeds the 1 octets available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({LocalCert()});
    ConnPtr conn = Dial(server);
    ASSERT_TRUE(conn);
    auto pending = std::async(std::launch::async, [&] { return conn->Exchange(ExtRequest(), nullptr); });
    ASSERT_TRUE(server.WaitForRequests(1));
    server.Send(c.bytes);
    auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_TRUE(conn->IsClosing());
    conn->Close();
  }
}

TEST_F(ConnTest, DialVerifiesTheServerAndSpeaksOnlyTLS12) {
  TestPKI::Issued other = PKI().Issue("otherhost.example", "DNS:otherhost.example");
  TestPKI stranger;
  TestPKI::Issued foreign = stranger.Issue("localhost", "DNS:localhost,IP:127.0.0.1");
  FakeServer local({LocalCert()});
  FakeServer otherHost({other});
  FakeServer untrusted({foreign});
  FakeServer tls13Only({LocalCert(), TLS1_3_VERSION, TLS1_3_VERSION});
  // Peers outside the service's TLS rules: key exchange only on a curve other than P-256, P-384, P-521, or
  // a certificate that can only sign with a scheme outside the list.
  FakeServer x25519Only({LocalCert(), TLS1_2_VERSION, TLS1_2_VERSION, "X25519"});
  FakeServer ed25519Signer({PKI().Issue("localhost", "DNS:localhost,IP:127.0.0.1", true)});
  FakeServer p384Only({LocalCert(), TLS1_2_VERSION, TLS1_2_VERSION, "P-384", "ECDSA+SHA384"});

  TLSConfig trusting = Trusting(PKI().caPem());
  TLSConfig trustsNothing{*NewClientContext({}), ""};
  TLSConfig named = trusting;
  named.serverName = "otherhost.example";

  struct Case {
    const char* name;
    std::string address;
    const TLSConfig& config;
    bool ok;
    std::string sni;
  } cases[] = {
      {"host name", local.Address("localhost"), trusting, true, "localhost"},
      {"IP address, no SNI", local.Address(), trusting, true, ""},
      {"certificate for another host, by IP", otherHost.Address(), trusting, false, ""},
      {"certificate for another host, by name", otherHost.Address("localhost"), trusting, false, ""},
      {"expected name given", otherHost.Address(), named, true, "otherhost.example"},
      {"unknown CA", untrusted.Address("localhost"), trusting, false, ""},
      {"no roots trust nothing", local.Address("localhost"), trustsNothing, false, ""},
      {"server without TLS 1.2", tls13Only.Address("localhost"), trusting, false, ""},
      {"key exchange only on X25519", x25519Only.Address("localhost"), trusting, false, ""},
      {"signature only with Ed25519", ed25519Signer.Address("localhost"), trusting, false, ""},
      {"P-384 and ECDSA with SHA-384", p384Only.Address("localhost"), trusting, true, "localhost"},
      {"no host name to check", local.Address(""), trusting, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer& server = c.address == otherHost.Address()             ? otherHost
                         : c.address == p384Only.Address("localhost") ? p384Only
                                                                      : local;
    int handshakes = server.Handshakes();
    auto conn = DialTLS("tcp", c.address, c.config);
    if (!c.ok) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(IsErrorWithCode(&conn.error(), ErrorNetwork));
      EXPECT_TRUE(conn.error().Text().starts_with(R"(LDAP Result Code 200 "Network Error": )"))
          << conn.error().Text();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    ASSERT_TRUE(server.WaitForHandshakes(handshakes + 1));
    EXPECT_EQ(server.LastServerName(), c.sni);
    EXPECT_EQ(server.LastVersion(), TLS1_2_VERSION);
    (*conn)->Close();
  }
}

TEST_F(ConnTest, DialFailuresAreNetworkErrors) {
  // A port that was free a moment ago: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(s);
  std::string closedPort = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  TLSConfig config = Trusting(PKI().caPem());
  struct Case {
    std::string network, address;
  } cases[] = {{"tcp", closedPort}, {"tcp", "127.0.0.1"}, {"udp", closedPort}};
  for (const auto& c : cases) {
    auto conn = DialTLS(c.network, c.address, config);
    ASSERT_FALSE(conn.has_value()) << c.address;
    EXPECT_EQ(conn.error().ResultCode, ErrorNetwork);
    EXPECT_TRUE(conn.error().Text().starts_with(R"(LDAP Result Code 200 "Network Error": )"))
        << conn.error().Text();
  }
}

// A short request time-out, so that the tests below see the directory stay silent for longer.
TLSConfig WithRequestTimeout(std::chrono::milliseconds timeout) {
  TLSConfig config = Trusting(PKI().caPem());
  config.requestTimeout = timeout;
  return config;
}

// The request name of an extended request message.
std::string OidOf(const Packet& request) { return request.children.at(1).children.at(0).Text(); }

TEST_F(ConnTest, ASilentServerTimesRequestsOutAndTheConnectionServesTheNext) {
  // Requests named "1.2.9" get no answer (until the test sends one); the others are echoed.
  FakeServer server({LocalCert()}, [](FakeServer& s, const Packet& req) {
    if (OidOf(req) != "1.2.9") Echo(s, req);
  });
  ConnPtr conn = Dial(server, WithRequestTimeout(std::chrono::milliseconds(300)));
  ASSERT_TRUE(conn);
  ::testing::internal::CaptureStdout();
  // One silent request alone (it reads the socket itself), then three at once (one of them reads, the
  // others sleep until the reader hands them something).
  size_t silent = 0;
  for (int together : {1, 3}) {
    std::vector<std::future<std::expected<Packet, Error>>> pending;
    for (int i = 0; i < together; ++i) {
      pending.push_back(
          std::async(std::launch::async, [&] { return conn->Exchange(ExtRequest("1.2.9"), nullptr); }));
    }
    for (auto& p : pending) {
      auto r = p.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(),
                R"(LDAP Result Code 85 "LDAP timeout while waiting for a response from the server": )"
                R"(ldap: connection timed out)");
    }
    silent += static_cast<size_t>(together);
  }
  EXPECT_FALSE(conn->IsClosing());

  // The server answers after all, each timed-out request with an entry and its final response: the late
  // answers are dropped without a trace, and the next request gets its own answer.
  std::string late;
  for (size_t i = 0; i < silent; ++i) {
    auto req = server.NextRequest();
    ASSERT_TRUE(req.has_value());
    Packet entry = Packet::Sequence();
    entry.Append(Packet::Integer(IdOf(*req)));
    Packet& op = entry.Append(Packet::Make(Class::Application, true, ApplicationSearchResultEntry));
    op.Append(Packet::OctetString("cn=late"));
    op.Append(Packet::Sequence());
    late += entry.Encode() + ExtResponse(IdOf(*req), 0, "late");
  }
  server.Send(late);
  auto next = conn->Exchange(ExtRequest(), nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().Text();
  EXPECT_EQ(DiagnosticOf(*next), std::to_string(IdOf(*next)));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.empty()) << out.substr(0, 400);
  EXPECT_EQ(Impl(conn)->openRequestCount(), 0u);
  conn->Close();
}

TEST_F(ConnTest, AnAnswerWhoseMessagesKeepComingIsNeverCut) {
  // Every message comes well within the time-out, the whole answer takes several times as long.
  constexpr int kEntries = 12;
  constexpr auto kGap = std::chrono::milliseconds(200);
  FakeServer server({LocalCert()});
  ConnPtr conn = Dial(server, WithRequestTimeout(std::chrono::milliseconds(1000)));
  ASSERT_TRUE(conn);
  SearchRequest search = NewSearchRequest("o=x", ScopeWholeSubtree, NeverDerefAliases,
                                          SearchBound::Collected(), 0, false, "(objectClass=*)", {}, {});
  auto searched = std::async(std::launch::async, [&] { return conn->Search(search); });
  auto req = server.NextRequest();
  ASSERT_TRUE(req.has_value());
  for (int i = 0; i < kEntries; ++i) {
    std::this_thread::sleep_for(kGap);
    Packet msg = Packet::Sequence();
    msg.Append(Packet::Integer(IdOf(*req)));
    Packet& entry = msg.Append(Packet::Make(Class::Application, true, ApplicationSearchResultEntry));
    entry.Append(Packet::OctetString("cn=" + std::to_string(i) + ",o=x"));
    entry.Append(Packet::Sequence());
    server.Send(msg.Encode());
  }
  Packet done = Packet::Sequence();
  done.Append(Packet::Integer(IdOf(*req)));
  Packet& op = done.Append(Packet::Make(Class::Application, true, ApplicationSearchResultDone));
  op.Append(Packet::Enumerated(0));
  op.Append(Packet::OctetString(""));
  op.Append(Packet::OctetString(""));
  server.Send(done.Encode());
  auto [result, err] = searched.get();
  EXPECT_FALSE(err.has_value()) << err->Text();
  EXPECT_EQ(result.Entries.size(), size_t{kEntries});
  conn->Close();
}

TEST_F(ConnTest, AWriteTheServerStopsTakingEndsTheConnection) {
  // The server stops reading at the first request until the test lets it go on.
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  FakeServer server({LocalCert()}, [&](FakeServer&, const Packet&) {
    std::unique_lock lk(mu);
    held = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  });
  ConnPtr conn = Dial(server, WithRequestTimeout(std::chrono::milliseconds(300)));
  ASSERT_TRUE(conn);
  auto first = Send(conn);
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return held; });
  }
  // Far more than the socket buffers on both sides hold.
  auto large = conn->Exchange(ExtRequest(std::string(32 << 20, '7')), nullptr);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().Text(), "unable to send request: i/o timeout");
  // The request that was waiting for its answer learns why the connection ended.
  auto r = first->Receive();
  ASSERT_TRUE(r.has_value());
  auto p = r->ReadPacket();
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().Text(), "unable to send request: i/o timeout");
  conn->finishMessage(first);
  EXPECT_TRUE(conn->IsClosing());
  {
    std::lock_guard lk(mu);
    released = true;
  }
  cv.notify_all();
  conn->Close();
}

TEST_F(ConnTest, DialGivesUpOnAServerThatNeverSpeaks) {
  // The kernel completes the TCP connection in the listen queue; nobody ever answers the TLS hello.
  testsupport::SilentListener listener;
  ASSERT_FALSE(listener.Address().empty());
  TLSConfig config = Trusting(PKI().caPem());
  config.dialTimeout = std::chrono::milliseconds(300);
  auto conn = DialTLS("tcp", listener.Address(), config);
  listener.Close();
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), R"(LDAP Result Code 200 "Network Error": tls: handshake i/o timeout)");
}

TEST(ClientContext, RefusesTextWithoutCertificates) {
  EXPECT_FALSE(NewClientContext({"not a certificate"}).has_value());
  EXPECT_TRUE(NewClientContext({}).has_value());
}

TEST(PacketResponse, ReadPacketCases) {
  PacketResponse empty;
  auto r = empty.ReadPacket();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(LDAP Result Code 200 "Network Error": ldap: could not retrieve response)");

  PacketResponse failed;
  failed.Packet = Packet::Sequence();
  failed.Err = PlainError("unable to read LDAP response packet: EOF");
  r = failed.ReadPacket();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().plain);

  PacketResponse ok;
  ok.Packet = Packet::Integer(7);
  r = ok.ReadPacket();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Int(), 7);
}

TEST(LogDiagnostic, PrefixesDateAndTime) {
  ::testing::internal::CaptureStderr();
  LogDiagnostic("ldap: something");
  std::string line = ::testing::internal::GetCapturedStderr();
  // "YYYY/MM/DD HH:MM:SS ldap: something\n"
  ASSERT_EQ(line.size(), 20 + 15 + 1) << line;
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[7], '/');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), "ldap: something\n");
}

// --- Against the test peers: slapd and the fake directory server ------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A base-object search of the root DSE for one attribute.
Packet RootDSESearch(const std::string& attribute) {
  Packet op = Packet::Make(Class::Application, true, ApplicationSearchRequest, "Search Request");
  op.Append(Packet::OctetString("", "Base DN"));
  op.Append(Packet::Enumerated(0, "Scope"));
  op.Append(Packet::Enumerated(0, "Deref Aliases"));
  op.Append(Packet::Integer(0, "Size Limit"));
  op.Append(Packet::Integer(0, "Time Limit"));
  op.Append(Packet::Boolean(false, "Types Only"));
  op.Append(Packet::OctetString("objectClass", "Present", Class::Context, 7));
  op.Append(Packet::Sequence("Attributes")).Append(Packet::OctetString(attribute, "Attribute"));
  return op;
}

// Runs a search to its end: the first value of the attribute in the entry, or the error.
std::expected<std::string, Error> FirstValue(const ConnPtr& conn, const std::string& attribute) {
  Packet envelope = Packet::Sequence("LDAP Request");
  envelope.Append(Packet::Integer(conn->nextMessageID(), "MessageID"));
  envelope.Append(RootDSESearch(attribute));
  auto ctx = conn->sendMessage(std::move(envelope));
  if (!ctx) return std::unexpected(ctx.error());
  std::string value;
  std::optional<Error> failure;
  for (;;) {
    auto r = (*ctx)->Receive();
    if (!r) {
      failure = NewError(ErrorNetwork, "ldap: response channel closed");
      break;
    }
    auto p = r->ReadPacket();
    if (!p) {
      failure = p.error();
      break;
    }
    const Packet& op = p->children.at(1);
    if (op.tag == ApplicationSearchResultEntry) {
      for (const Packet& attr : op.children.at(1).children) {
        if (attr.children.at(0).Text() == attribute) value = attr.children.at(1).children.at(0).Text();
      }
      continue;
    }
    failure = GetLDAPError(&*p);
    break;
  }
  conn->finishMessage(*ctx);
  if (failure) return std::unexpected(*failure);
  return value;
}

TEST_F(ConnTest, SlapdAnswersConcurrentRequestsOnOneConnection) {
  auto slapd = testpeers::SlapdPeer::Start();
  ASSERT_TRUE(slapd) << slapd.error();
  const testpeers::SlapdInfo& info = (*slapd)->Info();
  TLSConfig config = Trusting(ReadFile(info.caFile));
  auto conn = DialTLS("tcp", info.address, config);
  ASSERT_TRUE(conn) << conn.error().Text();

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto v = FirstValue(*conn, "directoryTreeName");
        ASSERT_TRUE(v.has_value()) << v.error().Text();
        EXPECT_EQ(*v, info.treeName);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ((*conn)->nextMessageID(), 8 * 25 + 1);
  (*conn)->Close();

  // The same directory serving a certificate for another host name is refused.
  testpeers::SlapdOptions other;
  other.serveOtherHostCert = true;
  auto otherSlapd = testpeers::SlapdPeer::Start(other);
  ASSERT_TRUE(otherSlapd) << otherSlapd.error();
  auto refused =
      DialTLS("tcp", (*otherSlapd)->Info().address, Trusting(ReadFile((*otherSlapd)->Info().caFile)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with(R"(LDAP Result Code 200 "Network Error": )"))
      << refused.error().Text();
}

TEST_F(ConnTest, FakeDirectoryNoticeOutOfOrderRepliesAndDroppedSocket) {
  using testpeers::CloseMode;
  using testpeers::Reply;
  using testpeers::Rule;
  auto fake = testpeers::FakeDirPeer::Start();
  ASSERT_TRUE(fake) << fake.error();
  auto conn = DialTLS("tcp", (*fake)->Address(), Trusting(ReadFile((*fake)->CaFile())));
  ASSERT_TRUE(conn) << conn.error().Text();

  // The first answer is held back until the second request has arrived and been answered.
  ASSERT_TRUE(
      (*fake)->Script({Rule().Op("extended").Times(1).Then(Reply::Extended(0).Message("first").HoldUntil(2)),
                       Rule().Op("extended").Times(1).Then(Reply::Extended(0).Message("second"))}));
  auto first = Send(*conn);
  auto second = Send(*conn);
  for (auto& [ctx, want] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
    auto r = ctx->Receive();
    ASSERT_TRUE(r.has_value());
    auto p = r->ReadPacket();
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    EXPECT_EQ(DiagnosticOf(*p), want);
    (*conn)->finishMessage(ctx);
  }

  // An unsolicited notice is dumped; the next request still gets its answer.
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE((*fake)->Send({Reply::Extended(52).Name("1.3.6.1.4.1.1466.20036").Message("going down")}));
  auto after = (*conn)->Exchange(ExtRequest(), nullptr);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_NE(out.find("going down"), std::string::npos) << out;

  // The server drops the socket while a request waits.
  ASSERT_TRUE((*fake)->Script(Rule().Op("extended").Times(1).Close(CloseMode::kAbort)));
  auto dropped = (*conn)->Exchange(ExtRequest(), nullptr);
  ASSERT_FALSE(dropped.has_value());
  EXPECT_TRUE(dropped.error().Text().starts_with("unable to read LDAP response packet: "))
      << dropped.error().Text();
  auto later = (*conn)->Exchange(ExtRequest(), nullptr);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().Text(), R"(LDAP Result Code 200 "Network Error": ldap: connection closed)");
  (*conn)->Close();
}

}  // namespace
}  // namespace quellis::ldapclient
