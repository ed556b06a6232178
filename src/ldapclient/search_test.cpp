/*
 * Drives the three search forms (collected, channel and callback) against a scripted connection,
 * and checks the bytes sent, the results delivered, the error returned and whether the request was
 * released. Small builders make the reply operations, and Answer turns a function of the message
 * ID into the connection's script, so that replies carry the ID of the request they answer.
 * Finished() shows the release: 1 after a search that was sent, 0 when it failed before or at
 * sending. Mind the sense of err: Search returns an optional error, so true means failure, while
 * the other two return std::expected, where true means success.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "ldapclient/conn.hpp"
#include "support/fake_conn.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using testsupport::Failure;
using testsupport::FakeConn;
using testsupport::IdOf;
using testsupport::Reply;
using testsupport::Result;

// Builds the shape readEntry expects: the DN first, then one sequence of {name, set of values}.
// With no attributes the outer sequence is still there but empty, which reads as an entry without
// attributes.
ber::Packet EntryOp(const std::string& dn,
                    const std::vector<std::pair<std::string, std::vector<std::string>>>& attributes) {
  ber::Packet op = ber::Packet::Make(ber::Class::Application, true, ApplicationSearchResultEntry);
  op.Append(ber::Packet::OctetString(dn));
  // Append returns a reference to the packet as held in its parent, so what is added through list,
  // a and set lands in op itself. Nothing more is appended to op while list is in use.
  ber::Packet& list = op.Append(ber::Packet::Sequence());
  for (const auto& [name, values] : attributes) {
    ber::Packet& a = list.Append(ber::Packet::Sequence());
    a.Append(ber::Packet::OctetString(name));
    ber::Packet& set = a.Append(ber::Packet::Make(ber::Class::Universal, true, ber::TagSet));
    for (const auto& v : values) set.Append(ber::Packet::OctetString(v));
  }
  return op;
}

// The URIs are direct children of the operation, with no sequence around them, since the search
// reads the reference from children[0].
ber::Packet ReferenceOp(std::vector<std::string> uris) {
  ber::Packet op = ber::Packet::Make(ber::Class::Application, true, ApplicationSearchResultReference);
  for (const auto& u : uris) op.Append(ber::Packet::OctetString(u));
  return op;
}

ber::Packet Done(int64_t code = 0) { return Result(ApplicationSearchResultDone, code); }

// Answers every search with the replies built by `make` for its message ID.
FakeConn::Script Answer(std::function<std::vector<PacketResponse>(int64_t id)> make) {
  // make is captured by value, so the script owns its copy. It runs for each request, which lets
  // one connection serve several searches with different IDs.
  return [make](const ber::Packet& env) { return make(IdOf(env)); };
}

SearchRequest Request(std::string filter = "(objectClass=*)", ControlList controls = {}) {
  // A Collected bound asks no size limit of the server, so SizeLimit is encoded as 0. As the bound
  // is not Streamed, the connection's entry and byte caps apply in the channel and callback forms
  // too.
  return NewSearchRequest("", ScopeBaseObject, NeverDerefAliases, SearchBound::Collected(), 0, false,
                          std::move(filter), {}, std::move(controls));
}

TEST(Search, EncodesTheRequest) {
  FakeConn conn(Answer([](int64_t id) {
    std::vector<PacketResponse> r;
    r.push_back(Reply(id, Done()));
    return r;
  }));
  auto [result, err] = conn.Search(Request());
  EXPECT_FALSE(err);
  EXPECT_TRUE(result.Entries.empty());
  // Empty base, base scope, never deref, no limits, types-only false, present filter on objectClass,
  // no attributes; no Controls element for an empty list.
  EXPECT_EQ(conn.SentHex(),
            "30 25 02 01 01 63 20 04 00 0A 01 00 0A 01 00 02 01 00 02 01 00 01 01 00 "
            "87 0B 6F 62 6A 65 63 74 43 6C 61 73 73 30 00");

  // Values chosen to differ from the defaults: UpTo(5) becomes size limit 02 01 05, 300 seconds
  // needs two octets (02 02 01 2C, 256 + 44), and types-only is written as 01 rather than FF. The
  // message ID moves on to 2, and the paging control adds the A0 element at the end.
  auto [r2, err2] = conn.Search(NewSearchRequest("o=x", ScopeWholeSubtree, DerefAlways, SearchBound::UpTo(5),
                                                 300, true, "(cn=a)", {"cn", "sn"}, {NewControlPaging(2)}));
  EXPECT_FALSE(err2);
  EXPECT_EQ(conn.SentHex(1),
            "30 52 02 01 02 63 28 04 03 6F 3D 78 0A 01 02 0A 01 03 02 01 05 02 02 01 2C 01 01 01 "
            "A3 07 04 02 63 6E 04 01 61 30 08 04 02 63 6E 04 02 73 6E "
            "A0 23 30 21 04 16 31 2E 32 2E 38 34 30 2E 31 31 33 35 35 36 2E 31 2E 34 2E 33 31 39 "
            "04 07 30 05 02 01 02 04 00");
}

// The filter is compiled before the message is built and sent. A failure there leaves nothing to
// release, hence no sent message and a Finished() of 0.
TEST(Search, FilterErrorSendsNothing) {
  FakeConn conn;
  auto [result, err] = conn.Search(Request("objectClass=*"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ResultCode, ErrorFilterCompile);
  EXPECT_EQ(err->Err, "ldap: filter does not start with an '('");
  EXPECT_TRUE(conn.Sent().empty());
  EXPECT_EQ(conn.Finished(), 0);
}

TEST(Search, CollectsEntriesReferralsAndFinalControls) {
  // The length is given because the value starts with a zero octet, at which a plain C string
  // would end. It must come back with all three octets.
  std::string binary("\x00\xFF\x01", 3);
  ber::Packet paging =
      testsupport::RawControl(ControlTypePaging, testsupport::Unhex("30 07 02 01 00 04 02 AB CD"));
  FakeConn conn(Answer([&](int64_t id) {
    std::vector<PacketResponse> r;
    r.push_back(Reply(id, EntryOp("cn=a,o=x", {{"cn", {"a", "b"}}, {"blob", {binary}}})));
    r.push_back(Reply(id, ReferenceOp({"ldap://one/", "ldap://two/"})));
    // An intermediate response (tag 25) is not part of the result.
    r.push_back(Reply(id, ber::Packet::Make(ber::Class::Application, true, 25)));
    r.push_back(Reply(id, EntryOp("cn=b,o=x", {})));
    // Controls make the final message three children long, which is what leads the search to
    // decode them and deliver one more result.
    r.push_back(Reply(id, Done(), testsupport::ControlsElement({paging})));
    return r;
  }));
  auto [result, err] = conn.Search(Request());
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(result.Entries.size(), 2u);
  const Entry& e = result.Entries[0];
  EXPECT_EQ(e.DN, "cn=a,o=x");
  ASSERT_EQ(e.Attributes.size(), 2u);
  EXPECT_EQ(e.Attributes[0].Values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(e.Attributes[0].ByteValues(), e.Attributes[0].Values);
  EXPECT_EQ(e.Attributes[1].ByteValues(), std::vector<std::string>{binary});
  EXPECT_EQ(e.Attributes[1].Values.size(), 1u);
  EXPECT_EQ(result.Entries[1].DN, "cn=b,o=x");
  EXPECT_EQ(result.Referrals, std::vector<std::string>{"ldap://one/"});
  auto control = std::dynamic_pointer_cast<ControlPaging>(FindControl(result.Controls, ControlTypePaging));
  ASSERT_TRUE(control);
  EXPECT_EQ(control->Cookie, std::string("\xAB\xCD"));
  EXPECT_EQ(conn.Finished(), 1);
}

// An attribute that is present without values ("mail") gives the same empty string as one that is
// absent ("CN" here, as letter case counts).
TEST(Search, GetAttributeValueMatchesTheNameExactly) {
  Entry e{"cn=a", {{"cn", {"x", "y"}}, {"mail", {}}}};
  EXPECT_EQ(e.GetAttributeValue("cn"), "x");
  EXPECT_EQ(e.GetAttributeValues("cn").size(), 2u);
  EXPECT_EQ(e.GetAttributeValue("CN"), "");
  EXPECT_TRUE(e.GetAttributeValues("CN").empty());
  EXPECT_EQ(e.GetAttributeValue("mail"), "");
}

TEST(Search, ErrorsKeepWhatArrivedBefore) {
  struct Case {
    const char* name;
    std::function<std::vector<PacketResponse>(int64_t)> tail;  // after one entry
    uint16_t code;                                             // 0: a plain error
    // Expected Err text; an empty string skips the comparison.
    const char* text;
  };
  std::vector<Case> cases = {
      {"size limit",
       [](int64_t id) {
         std::vector<PacketResponse> r;
         r.push_back(Reply(id, Done(LDAPResultSizeLimitExceeded)));
         return r;
       },
       LDAPResultSizeLimitExceeded, ""},
      {"queue closed", [](int64_t) { return std::vector<PacketResponse>{}; }, ErrorNetwork,
       "ldap: response channel closed"},
      {"socket failed",
       [](int64_t) {
         std::vector<PacketResponse> r;
         r.push_back(Failure(PlainError("unable to read LDAP response packet: EOF")));
         return r;
       },
       0, "unable to read LDAP response packet: EOF"},
      {"empty response", [](int64_t) { return std::vector<PacketResponse>(1); }, ErrorNetwork,
       "ldap: could not retrieve response"},
      {"message without operation",
       [](int64_t) {
         std::vector<PacketResponse> r;
         // A sequence holding only the integer 1: one child where the search needs two, so it
         // stops before looking for an operation tag.
         r.push_back(testsupport::ReplyBytes(testsupport::Unhex("30 03 02 01 01")));
         return r;
       },
       ErrorNetwork, "Invalid packet format"},
      {"malformed entry",
       [](int64_t id) {
         std::vector<PacketResponse> r;
         r.push_back(
             Reply(id, ber::Packet::Make(ber::Class::Application, true, ApplicationSearchResultEntry)));
         return r;
       },
       ErrorUnexpectedResponse, "ldap: malformed search result entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn(Answer([&](int64_t id) {
      std::vector<PacketResponse> r;
      r.push_back(Reply(id, EntryOp("cn=a", {})));
      for (auto& p : c.tail(id)) r.push_back(std::move(p));
      return r;
    }));
    auto [result, err] = conn.Search(Request());
    ASSERT_TRUE(err);
    if (c.code) {
      EXPECT_TRUE(IsErrorWithCode(err, c.code));
    } else {
      EXPECT_FALSE(err->IsLDAPError());
    }
    if (*c.text) {
      EXPECT_EQ(err->Err, c.text);
    }
    // Still one entry in the malformed case: a reply is read into a local SearchResult and
    // delivered only once it is complete, so the broken one never reaches the collection.
    ASSERT_EQ(result.Entries.size(), 1u);
    EXPECT_EQ(result.Entries[0].DN, "cn=a");
    EXPECT_EQ(conn.Finished(), 1);
  }
}

// Sending itself fails here, before the guard that calls finishMessage exists, so nothing is
// counted as finished.
TEST(Search, ClosedConnectionFailsAtOnce) {
  FakeConn conn;
  conn.Close();
  auto [result, err] = conn.Search(Request());
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsErrorWithCode(err, ErrorNetwork));
  EXPECT_EQ(err->Err, "ldap: connection closed");
  EXPECT_EQ(conn.Finished(), 0);
}

TEST(SearchWithChannel, NoChannelIsAUsageError) {
  FakeConn conn;
  auto err = conn.SearchWithChannel(Request(), nullptr);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().ResultCode, ErrorUsage);
  EXPECT_EQ(err.error().Err, "ldap: SearchWithChannel got nil channel");
  EXPECT_TRUE(conn.Sent().empty());
}

TEST(SearchWithChannel, DeliversOneResultPerMessageThenCloses) {
  FakeConn conn(Answer([](int64_t id) {
    std::vector<PacketResponse> r;
    r.push_back(Reply(id, EntryOp("cn=a", {})));
    r.push_back(Reply(id, ReferenceOp({"ldap://one/"})));
    r.push_back(Reply(id, EntryOp("cn=b", {})));
    // An empty controls element still makes a third child, so a last result with nothing in it is
    // delivered. Without the element the search would end after three results.
    r.push_back(Reply(id, Done(), testsupport::ControlsElement({})));
    return r;
  }));
  auto ch = std::make_shared<SearchChannel>();
  std::expected<void, Error> err;
  // With capacity 0 each Send waits for a Receive, so the search needs its own thread. Declared
  // after conn, ch and err, the thread is joined before they are destroyed, even if an assertion
  // returns early.
  std::jthread search([&] { err = conn.SearchWithChannel(Request(), ch); });
  std::vector<SearchResult> got;
  while (auto r = ch->Receive()) got.push_back(std::move(*r));
  // err is written by the search thread, so it may be read only after the join.
  search.join();
  EXPECT_TRUE(err);
  EXPECT_TRUE(ch->Closed());
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Entries.at(0).DN, "cn=a");
  EXPECT_EQ(got[1].Referrals.at(0), "ldap://one/");
  EXPECT_EQ(got[2].Entries.at(0).DN, "cn=b");
  EXPECT_TRUE(got[3].Entries.empty() && got[3].Referrals.empty() && got[3].Controls.empty());
}

TEST(SearchWithChannel, ChannelIsClosedOnEveryWayOut) {
  FakeConn bad;
  auto ch = std::make_shared<SearchChannel>();
  EXPECT_FALSE(bad.SearchWithChannel(Request("(x"), ch));
  EXPECT_TRUE(ch->Closed());
  // Returns at once instead of waiting, because the channel is already closed and empty.
  EXPECT_FALSE(ch->Receive());

  FakeConn refused(Answer([](int64_t id) {
    std::vector<PacketResponse> r;
    r.push_back(Reply(id, Done(LDAPResultNoSuchObject)));
    return r;
  }));
  auto ch2 = std::make_shared<SearchChannel>(4);
  // Can run on the test's own thread: a final message with an error code returns before anything
  // is sent to the channel, so no Send can block.
  auto err = refused.SearchWithChannel(Request(), ch2);
  EXPECT_TRUE(IsErrorWithCode(err, LDAPResultNoSuchObject));
  EXPECT_TRUE(ch2->Closed());
  EXPECT_EQ(refused.Finished(), 1);
}

TEST(SearchWithChannel, ConsumerStoppingEarlyReleasesTheRequest) {
  FakeConn conn(Answer([](int64_t id) {
    std::vector<PacketResponse> r;
    for (int i = 0; i < 100; ++i) r.push_back(Reply(id, EntryOp("cn=" + std::to_string(i), {})));
    r.push_back(Reply(id, Done()));
    return r;
  }));
  auto ch = std::make_shared<SearchChannel>();
  std::expected<void, Error> err;
  std::jthread search([&] { err = conn.SearchWithChannel(Request(), ch); });
  auto first = ch->Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Entries.at(0).DN, "cn=0");
  // By now the search has read one or two of its 101 replies and may be waiting in Send with cn=1.
  // Stop drops that result and makes Send answer false, which ends the search as a success, with
  // 99 or 100 replies unread.
  ch->Stop();
  search.join();
  EXPECT_TRUE(err);
  EXPECT_TRUE(ch->Closed());
  EXPECT_EQ(conn.Finished(), 1);
  // The search gave up within a message or two instead of reading the rest.
  EXPECT_GT(conn.Contexts()[0]->left(), 90u);
}

// Send number n returns once received + capacity >= n: here 0 + 2 covers sends 1 and 2. A third
// before any Receive would wait forever, as everything runs on one thread. Close leaves the two
// queued results to be drained but refuses new ones.
TEST(SearchChannel, BufferedChannelLetsTheProducerRunAhead) {
  SearchChannel ch(2);
  EXPECT_TRUE(ch.Send(SearchResult{}));
  EXPECT_TRUE(ch.Send(SearchResult{}));
  ch.Close();
  EXPECT_TRUE(ch.Receive());
  EXPECT_TRUE(ch.Receive());
  EXPECT_FALSE(ch.Receive());
  EXPECT_FALSE(ch.Send(SearchResult{}));
}

TEST(SearchWithCallback, HandsOverEachResultOnTheCallingThreadAndStopsWhenAsked) {
  struct Case {
    size_t takeUpTo;  // the callback answers false at this result
    size_t delivered;
    bool releasedEarly;
  };
  // The first case never refuses, so it gets 100 entries plus the result for the final controls,
  // 101 in all. In the second, the first call counts to 1, 1 < 1 is false, and the search stops
  // with 100 replies unread.
  for (const Case c : {Case{1000, 101, false}, Case{1, 1, true}}) {
    FakeConn conn(Answer([](int64_t id) {
      std::vector<PacketResponse> r;
      for (int i = 0; i < 100; ++i) r.push_back(Reply(id, EntryOp("cn=" + std::to_string(i), {})));
      r.push_back(Reply(id, Done(), testsupport::ControlsElement({})));
      return r;
    }));
    std::vector<std::string> dns;
    size_t delivered = 0;
    const auto caller = std::this_thread::get_id();
    auto err = conn.SearchWithCallback(Request(), [&](SearchResult&& r) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      for (auto& e : r.Entries) dns.push_back(std::move(e.DN));
      return ++delivered < c.takeUpTo;
    });
    EXPECT_TRUE(err);
    EXPECT_EQ(delivered, c.delivered);
    ASSERT_FALSE(dns.empty());
    EXPECT_EQ(dns[0], "cn=0");
    // The controls result adds no DN, so the count is cut to 100: min(101, 100) - 1 gives cn=99,
    // and min(1, 100) - 1 gives cn=0.
    EXPECT_EQ(dns.back(), "cn=" + std::to_string(std::min<size_t>(c.delivered, 100) - 1));
    EXPECT_EQ(conn.Finished(), 1);
    EXPECT_EQ(conn.Contexts()[0]->left() > 90, c.releasedEarly);
  }
}

// The callback is never told of the failure: it sees only the entry, and the error comes back as
// the return value.
TEST(SearchWithCallback, AFailureComesAfterTheEntriesBeforeIt) {
  FakeConn conn(Answer([](int64_t id) {
    std::vector<PacketResponse> r;
    r.push_back(Reply(id, EntryOp("cn=a", {{"cn", {"a"}}})));
    r.push_back(Reply(id, Done(LDAPResultSizeLimitExceeded)));
    return r;
  }));
  std::vector<std::string> dns;
  auto err = conn.SearchWithCallback(Request(), [&](SearchResult&& r) {
    for (auto& e : r.Entries) dns.push_back(e.DN);
    return true;
  });
  EXPECT_TRUE(IsErrorWithCode(err, LDAPResultSizeLimitExceeded));
  EXPECT_EQ(dns, std::vector<std::string>{"cn=a"});
  EXPECT_EQ(conn.Finished(), 1);
}

}  // namespace
}  // namespace quellis::ldapclient
