// A directory server that a client names may be hostile: what it sends is bounded in entries, bytes,
// decoded size, text length and time, and a dial refuses what it should not reach.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ldapclient/conn_impl.hpp"
#include "ldapclient/fakedir_conn_testing.hpp"
#include "peers/fakedir_peer.hpp"

namespace quellis::ldapclient {
namespace {

using testpeers::Reply;
using testpeers::Rule;

class HostileServerTest : public testing::FakeDirConnTest {
 protected:
  std::shared_ptr<SSL_CTX> Context() {
    auto ctx = NewClientContext({testpeers::ReadTextFile(fake_->CaFile())});
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? *ctx : nullptr;
  }
  static SearchRequest Subtree(int sizeLimit) {
    return NewSearchRequest("o=org", ScopeWholeSubtree, NeverDerefAliases, SearchBound::UpTo(sizeLimit), 0,
                            false, "(objectClass=*)", {}, {});
  }
};

TEST_F(HostileServerTest, RepliesAreBoundedInEntriesBytesAndDecodedSize) {
  struct Case {
    std::string name;
    Reply reply;
    uint64_t maxMessage;
    int sizeLimit;
    size_t kept;              // entries the search keeps
    std::string error;        // in the error's text
    bool connectionSurvives;  // a later request on the same connection is answered
  } cases[] = {
      {"more entries than the size limit", Reply::Entry("cn=e,o=org", {{"cn", {"e"}}}).Repeat(5000), 0, 1, 1,
       "more entries than the size limit of 1", true},
      {"a message longer than the limit", Reply::Entry("cn=e,o=org", {}).EmptyValues(600000), 1 << 20, 0, 0,
       "exceeds the limit of 1048576", false},
      {"ten million bytes of empty values", Reply::Entry("cn=e,o=org", {}).EmptyValues(5000000), 0, 0, 0,
       "holds more elements than its size allows", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->Script(Rule().Op("search").Then(c.reply).Then(Reply::Result(0))));
    TLSConfig config{Context(), ""};
    if (c.maxMessage) config.maxMessage = c.maxMessage;
    auto conn = DialTLS("tcp", fake_->Address(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    size_t kept = 0;
    auto searched = (*conn)->SearchWithCallback(Subtree(c.sizeLimit), [&](SearchResult&& r) {
      kept += r.Entries.size();
      return true;
    });
    ASSERT_FALSE(searched) << c.name;
    EXPECT_NE(searched.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << searched.error().Text();
    EXPECT_EQ(kept, c.kept) << c.name;
    auto bind = (*conn)->Bind("cn=a,o=org", "p");
    EXPECT_EQ(bind.has_value(), c.connectionSurvives) << c.name;
    (*conn)->Close();
  }
}

TEST_F(HostileServerTest, ServerTextsAreCut) {
  ASSERT_TRUE(fake_->Script(Rule().Op("bind").Then(Reply::Result(53, "", "").MessageFill(100000))));
  auto bind = conn_->Bind("cn=a,o=org", "p");
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().ResultCode, 53);
  EXPECT_LE(bind.error().Err.size(), kServerTextLimit + 32);
  EXPECT_EQ(bind.error().Err, std::string(kServerTextLimit, 'E') + " ... (100000 bytes)");
}

TEST_F(HostileServerTest, UnclaimedMessagesAreDumpedWithinABudget) {
  // 300 notices of 3000-octet texts under an ID nobody asked for, then the answer to the bind.
  ASSERT_TRUE(fake_->Script(Rule()
                                .Op("bind")
                                .Then(Reply::Extended(0).MessageId(999).MessageFill(3000).Repeat(300))
                                .Then(Reply::Result(0))));
  ::testing::internal::CaptureStdout();
  auto bind = conn_->Bind("cn=a,o=org", "p");
  const std::string dumped = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bind) << bind.error().Text();
  EXPECT_GT(dumped.size(), 0u);
  EXPECT_LE(dumped.size(), internal::kDumpBudget + internal::kDumpEach + 200);
}

TEST_F(HostileServerTest, AScopedDeadlineEndsADribbledAnswer) {
  // One entry every 200 ms for 40 entries: each message comes well within the reply time-out, but the
  // whole takes 8 s, past the scope's one second.
  ASSERT_TRUE(fake_->Script(
      Rule()
          .Op("search")
          .Then(Reply::Entry("cn=e,o=org", {{"cn", {"e"}}}).Delay(std::chrono::milliseconds(200)).Repeat(40))
          .Then(Reply::Result(0))));
  size_t kept = 0;
  std::expected<void, Error> searched;
  {
    ScopedDeadline scope(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    searched = conn_->SearchWithCallback(Subtree(0), [&](SearchResult&& r) {
      kept += r.Entries.size();
      return true;
    });
  }
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().ResultCode, LDAPResultTimeout);
  EXPECT_LT(kept, 40u);
}

TEST_F(HostileServerTest, ADialRefusesAPortOutOfRangeBeforeDialling) {
  auto before = fake_->Connections();
  ASSERT_TRUE(before);
  const std::string host = "127.0.0.1:";
  for (const std::string& port : {std::to_string(fake_->Port() + 65536), std::string("0"), std::string("-1"),
                                  std::string("ldaps"), std::string(""), std::string("065536")}) {
    auto conn = DialTLS("tcp", host + port, TLSConfig{Context(), ""});
    ASSERT_FALSE(conn) << port;
    EXPECT_NE(conn.error().Text().find("invalid port"), std::string::npos)
        << port << ": " << conn.error().Text();
  }
  auto after = fake_->Connections();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

TEST_F(HostileServerTest, TheNameLookupIsInsideTheDialDeadline) {
  // A resolver that never answers until the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  TLSConfig config{Context(), ""};
  config.dialTimeout = std::chrono::milliseconds(300);
  config.resolver = [gate](
                        const std::string&,
                        const std::string&) -> std::expected<std::vector<std::vector<uint8_t>>, std::string> {
    std::unique_lock lk(gate->mu);
    gate->cv.wait(lk, [&] { return gate->open; });
    return std::unexpected(std::string("released"));
  };
  auto conn = DialTLS("tcp", "silent.invalid:636", config);
  {
    std::lock_guard lk(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(),
            "LDAP Result Code 200 \"Network Error\": dial tcp silent.invalid:636: i/o timeout");
}

}  // namespace
}  // namespace quellis::ldapclient
