// Driver statistics, cache, commands and server-specific values against the fake directory server:
// the exact request values (their wire order differs from the records'), the reply-then-fetch exchange
// and the readings of each reply.
#include "ldapclient/engine/driver_data.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>

#include "ldapclient/engine/engine_testing.hpp"

namespace quellis::ldapclient::engine {
namespace {

using testing::IntegersValue;
using testing::Oid;
using testing::PieceValue;
using testing::Value;
using testpeers::Reply;
using testsupport::Hex;
using testsupport::Unhex;
using DriverDataOps = testing::EngineTest;

// The replies do not matter here, so the calls drop their results; what is checked is the octets
// of each request value, and through them both the order of the fields and which of them are left
// out.
TEST_F(DriverDataOps, RequestValues) {
  // Each entry gives a label, the call, the OID it must go out under and the expected value in
  // hex. The cache reads ask for 10 entries, yet 02 04 7F FF FF FF is sent as the count; the
  // time-out of 30 appears as 02 01 1E. The delete with an empty event id still carries 04 00,
  // while an empty driver or server name leaves no trace.
  ExpectSent({
      {"statistics",
       [](Conn& c) { (void)HandleDriverStats(c, NewDriverStatsRequest("d", 5, 0, "s", Oid(119))); }, Oid(119),
       "04 01 64 04 01 73 02 01 05 02 01 00"},
      {"statistics, nothing given",
       [](Conn& c) { (void)HandleDriverStats(c, NewDriverStatsRequest("", -1, -1, "", Oid(85))); }, Oid(85),
       ""},
      {"command",
       [](Conn& c) {
         (void)HandleDriverCommandEvent(c, NewDriverCommandEventRequest("d", -1, "<a/>", Oid(153), "s"));
       },
       Oid(153), "04 01 64 04 01 73 04 04 3C 61 2F 3E"},
      {"event with a time-out and no document",
       [](Conn& c) {
         (void)HandleDriverCommandEvent(c, NewDriverCommandEventRequest("d", 30, "", Oid(154), ""));
       },
       Oid(154), "04 01 64 02 01 1E"},
      {"cache read: all entries, version 0",
       [](Conn& c) { (void)HandleDriverCache(c, NewDriverCacheRequest("d", -1, 0, 10, -1, "", Oid(150))); },
       Oid(150), "04 01 64 02 01 00 02 04 7F FF FF FF 02 01 00"},
      {"cache read: time-out, position, type, server",
       [](Conn& c) { (void)HandleDriverCache(c, NewDriverCacheRequest("d", 5, 7, 10, 2, "s", Oid(150))); },
       Oid(150), "04 01 64 02 01 05 02 01 07 02 04 7F FF FF FF 02 01 02 04 01 73"},
      {"cache delete, empty event id",
       [](Conn& c) { (void)HandleDelDriverCache(c, NewDelDriverCacheRequest("d", "", 0, "", Oid(151))); },
       Oid(151), "04 01 64 02 01 00 02 01 01 04 00 02 01 00"},
      {"server-specific names",
       [](Conn& c) {
         (void)HandleServerSpecificAttrArr(
             c, NewServerSpecificAttrRequestArr("d", "", 1, 0, 2, {"a", "b"}, 0, Oid(129)));
       },
       Oid(129), "04 01 64 02 01 01 02 01 00 02 01 02 31 06 04 01 61 04 01 62"},
      {"server-specific, nothing given",
       [](Conn& c) {
         (void)HandleServerSpecificAttrArr(
             c, NewServerSpecificAttrRequestArr("", "s", -1, -1, -1, {}, 21, Oid(129)));
       },
       Oid(129), "04 01 73"},
  });
}

// Statistics and commands: the first reply decides whether the answer is fetched, in one piece of its
// whole size, with a second exchange.
TEST_F(DriverDataOps, ReplyThenFetch) {
  using Call = std::function<std::expected<std::optional<ChunkedresultResponse>, Error>(Conn&)>;
  // Both shared calls name the server "s", which must come back as the closing 04 01 73 of the
  // fetch request.
  const Call stats = [](Conn& c) {
    return HandleDriverStats(c, NewDriverStatsRequest("d", 5, 0, "s", Oid(119)));
  };
  const Call command = [](Conn& c) {
    return HandleDriverCommandEvent(c, NewDriverCommandEventRequest("d", -1, "<a/>", Oid(153), "s"));
  };
  // One row describes a whole conversation: what the server answers first, whether a fetch must
  // follow and with which octets, and what the caller gets in the end.
  struct Case {
    std::string name;
    Call call;
    std::string oid;
    // Without a value the reply is still a success, which is an error for statistics but simply no
    // result for a command.
    std::optional<std::string> first;  // the first reply's value
    // For the reply 5, 300 this is the handle 5, the size 300 as 01 2C, a 0 and the server name.
    std::string fetchHex;              // the second request's value; empty: no second exchange
    int fetchCode = 0;                 // the second reply's result code
    // The first alternative has no default constructor, so a row that forgets its outcome does not
    // compile.
    std::variant<std::nullopt_t, std::string, int> outcome;  // no result, the text, or an error code
  } cases[] = {
      {"statistics", stats, Oid(119), IntegersValue({5, 300}), "02 01 05 02 02 01 2C 02 01 00 04 01 73", 0,
       std::string("<stats/>")},
      {"statistics, three integers", stats, Oid(119), IntegersValue({5, 300, 9}),
       "02 01 05 02 02 01 2C 02 01 00 04 01 73", 0, std::string("<stats/>")},
      {"statistics, one integer", stats, Oid(119), IntegersValue({5}), "", 0,
       ldapclient::ErrorUnexpectedResponse},
      {"statistics, no value", stats, Oid(119), std::nullopt, "", 0, ldapclient::ErrorUnexpectedResponse},
      {"statistics, fetch fails", stats, Oid(119), IntegersValue({5, 300}),
       "02 01 05 02 02 01 2C 02 01 00 04 01 73", 53, 53},
      {"statistics not read",
       [](Conn& c) { return HandleDriverStats(c, NewDriverStatsRequest("d", 5, 0, "s", Oid(85))); }, Oid(85),
       IntegersValue({5, 300}), "", 0, std::nullopt},
      {"queued event",
       [](Conn& c) {
         // The reply to this OID carries a usable handle and size, 7 and 12, which shows that it
         // is the OID and not the reply that rules out the fetch.
         return HandleDriverCommandEvent(c, NewDriverCommandEventRequest("d", -1, "<a/>", Oid(27), "s"));
       },
       Oid(27), IntegersValue({7, 12}), "", 0, std::nullopt},
      {"command, size 0", command, Oid(153), IntegersValue({7, 0}), "", 0, std::nullopt},
      {"command, three integers", command, Oid(153), IntegersValue({7, 12, 1}), "", 0, std::nullopt},
      {"command, no value", command, Oid(153), std::nullopt, "", 0, std::nullopt},
      {"command", command, Oid(153), IntegersValue({7, 12}), "02 01 07 02 01 0C 02 01 00 04 01 73", 0,
       std::string("<stats/>")},
  };
  for (const auto& c : cases) {
    // The fake server keeps what it received, so the requests of the row before must go or the
    // counts below would include them.
    ASSERT_TRUE(fake_->ClearRequests());
    Reply first = Reply::Extended(0);
    if (c.first) first.Value(*c.first);
    Answer(c.oid, first);
    // The fetch is given an answer in those rows alone that expect one; the request count further
    // down catches a fetch made in any other row.
    if (!c.fetchHex.empty()) {
      // A failing fetch answers with code 53, and the caller must see that same code rather than
      // the reply-value decoding error.
      Answer(ChunkedResultOID, c.fetchCode == 0 ? Reply::Extended(0).Value(PieceValue("<stats/>"))
                                                : Reply::Extended(c.fetchCode).Message("busy"));
    }
    auto r = c.call(*conn_);
    // The three outcomes match the layers of the return type: an error, a document, or success
    // with an empty optional.
    if (const int* code = std::get_if<int>(&c.outcome)) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().ResultCode, *code) << c.name;
    } else if (const std::string* text = std::get_if<std::string>(&c.outcome)) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      // The call succeeding and a document being there are separate facts, so the optional is
      // asserted before it is dereferenced.
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->ResponseString, *text) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_FALSE(r->has_value()) << c.name;
    }
    auto got = Received(c.fetchHex.empty() ? 1 : 2);
    // An exact count, so a fetch too many fails the row just as a missing one does; it also guards
    // the access to the second request below.
    ASSERT_EQ(ReceivedCount(), c.fetchHex.empty() ? 1u : 2u) << c.name;
    if (!c.fetchHex.empty()) {
      // Compares the whole operation, so the fetch must go out under the chunked-result OID as
      // well as carry the right value.
      EXPECT_EQ(Hex(got[1].op), Hex(testing::ExtendedOp(ChunkedResultOID, Unhex(c.fetchHex)))) << c.name;
    }
  }
}

// Three integers fill the result in the order handle, total size, next position; any other number
// of them gives zeros without an error.
TEST_F(DriverDataOps, CacheRead) {
  struct Case {
    std::optional<std::string> value;
    // The last row has this empty: its second integer, 02 03 01, announces three content octets
    // but has one, so the integers cannot be read and the call must fail. Too few readable
    // integers, as in 1, 500, are not a failure.
    std::optional<DriverCacheResponse> result;  // none: the decoding error
  } cases[] = {
      {IntegersValue({1, 500, 9}), DriverCacheResponse{1, 500, 9}},
      {IntegersValue({1, 500}), DriverCacheResponse{}},
      {std::nullopt, DriverCacheResponse{}},
      {Unhex("30 84 00 00 00 06 02 01 05 02 03 01"), std::nullopt},
  };
  for (const auto& c : cases) {
    Reply reply = Reply::Extended(0);
    if (c.value) reply.Value(*c.value);
    Answer(Oid(150), reply);
    auto r = HandleDriverCache(*conn_, NewDriverCacheRequest("d", -1, 0, 10, -1, "", Oid(150)));
    // The rows have no names of their own, so the reply's octets identify the one that failed.
    const std::string label = c.value ? Hex(*c.value) : "no value";
    if (!c.result) {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().ResultCode, ldapclient::ErrorUnexpectedResponse) << label;
      // There is no result to compare after an expected error.
      continue;
    }
    ASSERT_TRUE(r) << label << ": " << r.error().Text();
    // All three fields are compared, so the rows expecting a default result prove that nothing of
    // a partial reply such as 1, 500 leaks into it.
    EXPECT_EQ(r->DataHandle, c.result->DataHandle) << label;
    EXPECT_EQ(r->DataTotalSize, c.result->DataTotalSize) << label;
    EXPECT_EQ(r->NewPositionToken, c.result->NewPositionToken) << label;
  }
}

TEST_F(DriverDataOps, ServerSpecificValues) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Spelt in other letter case than both the constant and the name in the request, to show that
  // the match ignores case while the pair keeps the spelling of the reply. Its 21 characters are
  // the length octet 15 in the row that uses it.
  const std::string shim = "vELKOR-shimauthSERVER";
  struct Case {
    std::string name;
    int64_t syntax;
    std::string value;
    // An empty list differs from none: text without the name is a success with no pairs, while a
    // broken element is an error. In the two broken rows 04 05 31 announces five octets and has
    // one, and a closing 04 lacks its length. The long value needs the length form 81 C8, which is
    // 200.
    std::optional<Pairs> pairs;  // none: the decoding error
  } cases[] = {
      {"pairs", 0, Unhex("30 84 00 00 00 0C 04 01 41 04 01 31 04 01 41 04 01 32"),
       Pairs{{"A", "1"}, {"A", "2"}}},
      {"the rest of the value", 0, Value("\x04\x15" + shim + Unhex("04 01 58 04 01 42 04 01 59")),
       Pairs{{shim, Unhex("58 04 01 42 04 01 59")}}},
      {"an empty value keeps the alternation", 0, Value(Unhex("04 01 41 04 00 04 01 42 04 01 32")),
       Pairs{{"A", ""}, {"B", "2"}}},
      {"a name without a value", 0, Value(Unhex("04 01 41 04 01 31 04 01 42")), Pairs{{"A", "1"}}},
      {"a long value", 0, Value(Unhex("04 01 41 04 81 C8") + std::string(200, 'v')),
       Pairs{{"A", std::string(200, 'v')}}},
      {"a content past the value", 0, Unhex("30 84 00 00 00 06 04 01 41 04 05 31"), std::nullopt},
      {"a length octet past the value", 0, Value(Unhex("04 01 41 04")), std::nullopt},
      {"a name not asked for", 0, Value(Unhex("04 01 41 04 01 31 04 01 43 04 01 32")), std::nullopt},
      {"text", 21, "xxName=\n\tab", Pairs{{"Name", "ab"}}},
      {"text keeps carriage returns", 21, "Name=a\r\n\tb\n", Pairs{{"Name", "a\rb"}}},
      {"text without the name", 21, "xxNam=ab", Pairs{}},
      {"text ending with the name", 21, "xxName", Pairs{}},
  };
  // All rows share one list of names. "Name" comes first because text mode looks for the first
  // name alone; A, B and the special setting serve the pair rows, and C is missing so that the row
  // using it (43) fails.
  for (const auto& c : cases) {
    Answer(Oid(129), Reply::Extended(0).Value(c.value));
    auto r = HandleServerSpecificAttrArr(
        *conn_, NewServerSpecificAttrRequestArr(
                    "d", "", -1, 0, 1, {"Name", "A", "B", "Velkor-ShimAuthServer"}, c.syntax, Oid(129)));
    if (!c.pairs) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().ResultCode, ldapclient::ErrorUnexpectedResponse) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    Pairs got;
    // Copied into a list of plain pairs, which can be compared whole: order and repeated names
    // count, so A with 1 and A with 2 must stay two entries.
    for (const auto& p : *r) got.emplace_back(p.AttrName, p.AttrValue);
    EXPECT_EQ(got, *c.pairs) << c.name;
  }
  // A successful reply with no value at all gives an empty list, not the decoding error that
  // statistics give in that case.
  Answer(Oid(129), Reply::Extended(0));
  auto none = HandleServerSpecificAttrArr(
      *conn_, NewServerSpecificAttrRequestArr("d", "", -1, 0, 1, {"a"}, 0, Oid(129)));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace quellis::ldapclient::engine
