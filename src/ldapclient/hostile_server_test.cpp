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

// The base fixture provides fake_, the scripted server, and conn_, a connection to it that is
// ready for use. Tests that need limits of their own dial another connection with Context() and
// close it themselves.
class HostileServerTest : public testing::FakeDirConnTest {
 protected:
  std::shared_ptr<SSL_CTX> Context() {
    auto ctx = NewClientContext({testpeers::ReadTextFile(fake_->CaFile())});
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot stand in
    // a function that returns one. On failure the caller gets a null context.
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx ? *ctx : nullptr;
  }
  // A size limit of 0 sets no bound of the request's own and is also what the server is asked for;
  // the caps of the connection still apply to a collected search.
  static SearchRequest Subtree(int sizeLimit) {
    return NewSearchRequest("o=org", ScopeWholeSubtree, NeverDerefAliases, SearchBound::UpTo(sizeLimit), 0,
                            false, "(objectClass=*)", {}, {});
  }
};

TEST_F(HostileServerTest, RepliesAreBoundedInEntriesBytesAndDecodedSize) {
  // The last two replies are single messages of empty values, two octets each: 600,000 of them
  // make about 1.2 MB, over the 1,048,576 allowed, and 5,000,000 make the ten million bytes of the
  // third case. Both are refused as messages and cost the connection, whereas surplus entries are
  // whole messages that can be passed over.
  struct Case {
    std::string name;
    Reply reply;
    // Zero leaves the default of TLSConfig in place.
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
    // The rules of the previous case would otherwise still be there to answer this one.
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->Script(Rule().Op("search").Then(c.reply).Then(Reply::Result(0))));
    TLSConfig config{Context(), ""};
    if (c.maxMessage) config.maxMessage = c.maxMessage;
    auto conn = DialTLS("tcp", fake_->Address(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    // Counted in the callback, because the result of the call carries no entries: those handed
    // over before the error still count, as the one entry of the first case does.
    size_t kept = 0;
    auto searched = (*conn)->SearchWithCallback(Subtree(c.sizeLimit), [&](SearchResult&& r) {
      kept += r.Entries.size();
      return true;
    });
    ASSERT_FALSE(searched) << c.name;
    EXPECT_NE(searched.error().Text().find(c.error), std::string::npos)
        << c.name << ": " << searched.error().Text();
    EXPECT_EQ(kept, c.kept) << c.name;
    // A probe for the state of the connection: the script has a rule for searches only, so the
    // outcome of this bind depends on whether the connection still works.
    auto bind = (*conn)->Bind("cn=a,o=org", "p");
    EXPECT_EQ(bind.has_value(), c.connectionSurvives) << c.name;
    (*conn)->Close();
  }
}

TEST_F(HostileServerTest, ASearchKeepsNoMoreThanItsBoundAndTheConnectionsCaps) {
  auto small = [] { return Reply::Entry("cn=e,o=org", {{"cn", {"e"}}}).Repeat(5000); };
  // With the byte cap of 16384 used below, seven of these entries fit and an eighth does not. If
  // all are charged alike, that is a little over 2 KB each, about twice the 1000 octets of text,
  // so the charge covers more than the text. A change to how entries are charged can move the
  // expected 7.
  auto large = [] {
    return Reply::Entry("cn=e,o=org", {{"description", {std::string(1000, 'd')}}}).Repeat(5000);
  };
  // A base read can match one entry at most, so the 5000 sent in answer are the server's doing.
  // Only the bound differs from case to case.
  auto base = [](SearchBound bound) {
    return NewSearchRequest("cn=e,o=org", ScopeBaseObject, NeverDerefAliases, bound, 0, false,
                            "(objectClass=*)", {}, {});
  };
  struct Case {
    std::string name;
    Reply reply;
    SearchRequest request;
    bool collected;     // Conn::Search, else SearchWithCallback
    size_t kept;        // entries kept before the search ends
    std::string error;  // in the error's text; empty: the search ends without one
    // Kept apart from the cap: a collected search is held to 10 entries on this side while the
    // server is still asked for 0, no limit. Only the base read passes its bound of 1 on.
    int asked;          // the size limit the server was asked for
  } cases[] = {
      {"a base read met with a flood", small(), base(SearchBound::BaseRead()), true, 1,
       "more entries than the size limit of 1", 1},
      {"a collected search beyond the entry cap", small(), Subtree(0), true, 10,
       "more entries than the size limit of 10", 0},
      {"a collected search beyond the byte cap", large(), Subtree(0), true, 7,
       "than the 16384 bytes a search may keep", 0},
      {"a callback that collects is held to the caps too", small(), base(SearchBound::Collected()), false, 10,
       "more entries than the size limit of 10", 0},
      {"a streamed search hands every entry on", small(), base(SearchBound::Streamed()), false, 5000, "", 0},
      {"a streamed search is still held to the caps when collected", small(), base(SearchBound::Streamed()),
       true, 10, "more entries than the size limit of 10", 0},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->Script(Rule().Op("search").Then(c.reply).Then(Reply::Result(0))));
    TLSConfig config{Context(), ""};
    // Caps small enough for a flood of 5000 entries to pass either one. Small entries reach the
    // entry cap first, large ones the byte cap.
    config.searchLimits = SearchLimits{.entries = 10, .bytes = 16384};
    auto conn = DialTLS("tcp", fake_->Address(), config);
    ASSERT_TRUE(conn) << conn.error().Text();
    size_t kept = 0;
    std::optional<Error> err;
    if (c.collected) {
      // Search returns its result next to the error, so the entries kept before the cap was met
      // can be counted even though the search failed.
      auto [result, searchErr] = (*conn)->Search(c.request);
      kept = result.Entries.size();
      err = std::move(searchErr);
    } else {
      auto searched = (*conn)->SearchWithCallback(c.request, [&](SearchResult&& r) {
        kept += r.Entries.size();
        return true;
      });
      if (!searched) err = searched.error();
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->Text();
    } else {
      ASSERT_TRUE(err) << c.name;
      // The entry cap and the byte cap share this code; only the text checked next tells which one
      // was met.
      EXPECT_EQ(err->ResultCode, LDAPResultSizeLimitExceeded) << c.name;
      EXPECT_NE(err->Text().find(c.error), std::string::npos) << c.name << ": " << err->Text();
    }
    auto requests = fake_->Requests();
    ASSERT_TRUE(requests && !requests->empty()) << c.name;
    EXPECT_EQ(requests->back().json["size_limit"], c.asked) << c.name;
    // The connection goes on serving.
    EXPECT_TRUE((*conn)->Bind("cn=a,o=org", "p")) << c.name;
    (*conn)->Close();
  }
}

TEST_F(HostileServerTest, PagingStatesLongerThanTheBoundEndTheSearch) {
  // Builds the BER sequence that a control carries as its value, so that the cases can set the
  // length of the cookie or context id exactly.
  auto sequence = [](std::vector<ber::Packet> children) {
    ber::Packet p = ber::Packet::Sequence();
    for (auto& c : children) p.Append(std::move(c));
    return p.Encode();
  };
  // The bound is inclusive: a state of exactly kMaxPagingState octets is read, and one octet more,
  // 4097 against 4096, ends the search.
  struct Case {
    std::string name;
    std::string oid;
    std::string value;
    std::string error;  // empty: read
  } cases[] = {
      {"a cookie at the bound", ControlTypePaging,
       sequence({ber::Packet::Integer(0), ber::Packet::OctetString(std::string(kMaxPagingState, 'c'))}), ""},
      {"a cookie over the bound", ControlTypePaging,
       sequence({ber::Packet::Integer(0), ber::Packet::OctetString(std::string(kMaxPagingState + 1, 'c'))}),
       "paged-results cookie of 4097 bytes is longer than the 4096 bytes a search keeps"},
      {"a context id over the bound", ControlTypeVLVResponse,
       sequence({ber::Packet::Integer(1), ber::Packet::Integer(9), ber::Packet::Enumerated(0),
                 ber::Packet::OctetString(std::string(8192, 'x'))}),
       "virtual list view context id of 8192 bytes is longer than the 4096 bytes a search keeps"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake_->ClearScript());
    // The final result itself is a success; the error can come only from the control attached to
    // it.
    auto scripted = fake_->Script(Rule().Op("search").Then(Reply::Result(0).Control(c.oid, false, c.value)));
    ASSERT_TRUE(scripted) << c.name << ": " << scripted.error();
    auto [result, err] = conn_->Search(Subtree(0));
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err->Text();
      EXPECT_EQ(result.Controls.size(), 1u) << c.name;
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err->ResultCode, LDAPResultSizeLimitExceeded) << c.name;
      EXPECT_NE(err->Text().find(c.error), std::string::npos) << c.name << ": " << err->Text();
      // A control that is refused must not reach the caller in the result, where its state could
      // be sent back with the next page.
      EXPECT_TRUE(result.Controls.empty()) << c.name;
    }
  }
}

TEST_F(HostileServerTest, ASearchFedSlowlyEndsAtTheConnectionsSearchDeadline) {
  // One entry every 200 ms for 40 entries: each comes well within the reply time-out, but the whole
  // takes 8 s, past the connection's one-second search deadline.
  ASSERT_TRUE(fake_->Script(
      Rule()
          .Op("search")
          .Then(Reply::Entry("cn=e,o=org", {{"cn", {"e"}}}).Delay(std::chrono::milliseconds(200)).Repeat(40))
          .Then(Reply::Result(0))));
  TLSConfig config{Context(), ""};
  // Only the time limit is changed. The entry and byte caps keep their defaults, which 40 small
  // entries should not reach.
  config.searchLimits.timeout = std::chrono::seconds(1);
  auto conn = DialTLS("tcp", fake_->Address(), config);
  ASSERT_TRUE(conn) << conn.error().Text();
  size_t kept = 0;
  auto searched = (*conn)->SearchWithCallback(Subtree(0), [&](SearchResult&& r) {
    kept += r.Entries.size();
    return true;
  });
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().ResultCode, LDAPResultTimeout);
  // About five entries fit into the second. The check is only that the search stopped before the
  // end, so a slow machine does not upset it.
  EXPECT_LT(kept, 40u);
  (*conn)->Close();
}

TEST_F(HostileServerTest, WorkWhoseClientHasGoneEnds) {
  // The server holds its answer for a minute; the work's client goes once the server has the request.
  ASSERT_TRUE(fake_->Script(Rule().Op("search").Then(Reply::Result(0).Delay(std::chrono::seconds(60)))));
  // The operation is checked too, so that an earlier request of another kind does not set off the
  // stop before the search has arrived.
  auto reachedServer = [&] {
    auto requests = fake_->Requests();
    return requests && !requests->empty() && requests->back().op == "search";
  };
  const auto started = std::chrono::steady_clock::now();
  std::pair<SearchResult, std::optional<Error>> searched;
  {
    // The stop applies to calls made while this object lives. The inner block ends it before the
    // bind at the end of the test, which would otherwise be cancelled too.
    ScopedStop stop(reachedServer);
    searched = conn_->Search(Subtree(0));
  }
  ASSERT_TRUE(searched.second);
  EXPECT_EQ(searched.second->ResultCode, LDAPResultUserCanceled) << searched.second->Text();
  // Half the server's delay of 60 seconds: a search that had waited for the answer could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  // Without a scope nothing stops: the same connection serves the next request.
  ASSERT_TRUE(fake_->ClearScript());
  EXPECT_TRUE(conn_->Bind("cn=a,o=org", "p"));
}

TEST_F(HostileServerTest, RepliesBeingDecodedShareOneBudget) {
  // 100,000 values of 8 octets: a message of about 1 MB that decodes to about 14 MB, within what its size
  // allows but beyond a budget of 8 MiB.
  auto script = [&] {
    return fake_->Script(Rule()
                             .Op("search")
                             .Then(Reply::Entry("cn=e,o=org", {}).ShortValues(100000, 8))
                             .Then(Reply::Result(0)));
  };
  ASSERT_TRUE(script());
  // A failed ASSERT leaves the test at once, so the budget is put back by a destructor. It is set
  // by a free function, not on the connection, and would otherwise carry over into later tests.
  struct Restore {
    ~Restore() { SetDecodeBudget(0); }
  } restore;
  SetDecodeBudget(uint64_t{8} << 20);
  auto [result, err] = conn_->Search(Subtree(0));
  ASSERT_TRUE(err);
  EXPECT_NE(err->Text().find("larger than the budget of replies being decoded"), std::string::npos)
      << err->Text();
  EXPECT_TRUE(result.Entries.empty());
  // The refused reply has to give back whatever it had reserved, or each refusal would shrink the
  // room left for later replies.
  EXPECT_EQ(internal::DecodeBudget::Held(), 0u);
  // Only that request failed; with room in the budget the same answer is read.
  EXPECT_TRUE(conn_->Bind("cn=a,o=org", "p"));
  // 64 MiB leaves ample room for the 14 MB or so that this reply decodes to.
  SetDecodeBudget(uint64_t{64} << 20);
  ASSERT_TRUE(script());
  auto [again, againErr] = conn_->Search(Subtree(0));
  EXPECT_FALSE(againErr) << againErr->Text();
  ASSERT_EQ(again.Entries.size(), 1u);
  EXPECT_EQ(again.Entries[0].GetAttributeValues("x").size(), 100000u);
  // A reply that was read successfully holds nothing either once the search has returned.
  EXPECT_EQ(internal::DecodeBudget::Held(), 0u);
}

TEST_F(HostileServerTest, ServerTextsAreCut) {
  ASSERT_TRUE(fake_->Script(Rule().Op("bind").Then(Reply::Result(53, "", "").MessageFill(100000))));
  auto bind = conn_->Bind("cn=a,o=org", "p");
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().ResultCode, 53);
  // The suffix " ... (100000 bytes)" is 19 characters long, so 32 leaves room for a larger count.
  // The next check then pins the exact text, in which the count is that of the full message and
  // not of the part kept.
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
  // The leading colons are needed because quellis::ldapclient has a testing namespace of its own
  // that would be found first. The capture ends before the assertion below, so a failed bind does
  // not leave standard output redirected.
  const std::string dumped = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(bind) << bind.error().Text();
  EXPECT_GT(dumped.size(), 0u);
  // The notices carry 900,000 octets of text in all. The dump that crosses the budget may still be
  // written, so one dump's allowance is added, and 200 octets for what surrounds it.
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
  // Starts out as a success, so the assertion below holds only if the search really stored an
  // error.
  std::expected<void, Error> searched;
  {
    // The deadline is not passed to the connection: it governs the calls made while the object
    // lives, here on conn_, whose own settings are unchanged.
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
  // Taken first because the fixture's own connection may already be among those the server has
  // seen.
  auto before = fake_->Connections();
  ASSERT_TRUE(before);
  const std::string host = "127.0.0.1:";
  // The real port plus 65536 keeps its low 16 bits, so a number cut to 16 bits would reach the
  // server: 636 + 65536 = 66172 would turn back into 636. The other values cover zero, a sign, a
  // service name, no port at all, and a leading zero in front of a number out of range.
  for (const std::string& port : {std::to_string(fake_->Port() + 65536), std::string("0"), std::string("-1"),
                                  std::string("ldaps"), std::string(""), std::string("065536")}) {
    auto conn = DialTLS("tcp", host + port, TLSConfig{Context(), ""});
    ASSERT_FALSE(conn) << port;
    EXPECT_NE(conn.error().Text().find("invalid port"), std::string::npos)
        << port << ": " << conn.error().Text();
  }
  auto after = fake_->Connections();
  ASSERT_TRUE(after);
  // An equal count shows that the refusal came before any connection was opened.
  EXPECT_EQ(after->size(), before->size());
}

TEST_F(HostileServerTest, TheNameLookupIsInsideTheDialDeadline) {
  // A resolver that never answers until the test ends.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  // Shared with the resolver, because the lookup can still be running after DialTLS has given up
  // on it. Captured by value, the pointer keeps the mutex and the condition alive for as long as
  // the resolver needs them.
  auto gate = std::make_shared<Gate>();
  TLSConfig config{Context(), ""};
  config.dialTimeout = std::chrono::milliseconds(300);
  config.resolver = [gate](
                        const std::string&,
                        const std::string&) -> std::expected<std::vector<std::vector<uint8_t>>, std::string> {
    std::unique_lock lk(gate->mu);
    // The flag is tested under the lock, so an opening that comes before the wait is not missed
    // and a spurious wake-up does not end it.
    gate->cv.wait(lk, [&] { return gate->open; });
    return std::unexpected(std::string("released"));
  };
  // Were the lookup made on this thread without a deadline, the call would never return, since the
  // gate is opened only afterwards.
  auto conn = DialTLS("tcp", "silent.invalid:636", config);
  {
    // Opened before any assertion, so that a failing test does not leave the resolver blocked.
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
