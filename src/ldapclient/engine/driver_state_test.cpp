// Driver state, start option, resync, cache limit, driver-set association, entry id and logged events
// against the fake directory server: the exact request values and how each reply is read.
#include "ldapclient/engine/driver_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ldapclient/engine/engine_testing.hpp"

namespace quellis::ldapclient::engine {
namespace {

using testing::Oid;
using testing::Value;
using testpeers::Reply;
using testpeers::Rule;
using testsupport::Unhex;
using DriverStateOps = testing::EngineTest;

// A response value whose first element holds `octets` (given in hex).
std::string FirstElement(std::string_view hex) {
  // Tag 04 marks an OCTET STRING. For "02" the element is 04 01 02, which Value then wraps as a
  // whole response value.
  std::string octets = Unhex(hex);
  return Value("\x04" + testing::Length(octets.size()) + octets);
}

TEST_F(DriverStateOps, RequestValues) {
  // Each row gives a label, the call, the OID expected on the wire and the expected fields in hex.
  // The handlers' results are discarded because only the sent octets count here. In the hex, 04 01
  // 64 is the text "d" and 04 01 73 is "s". The resync time 1700000000 is 65 53 F1 00 in base 16,
  // and event numbers 1 and 300 make a SET of seven octets, 02 01 01 and 02 02 01 2C. Rows that
  // leave a field out show that the next one moves up without a gap.
  ExpectSent({
      {"state change", [](Conn& c) { (void)HandleDriver(c, NewDriverStateRequest("d", "", Oid(168))); },
       Oid(168), "04 01 64"},
      {"state, empty driver DN",
       [](Conn& c) { (void)HandleDriver(c, NewDriverStateRequest("", "s", Oid(167))); }, Oid(167),
       "04 00 04 01 73"},
      {"start option not given",
       [](Conn& c) {
         (void)HandleDriverStartOption(c, NewDriverStartOptionRequest("d", -1, -1, "", Oid(126)));
       },
       Oid(126), "04 01 64"},
      {"start option not given, server",
       [](Conn& c) {
         (void)HandleDriverStartOption(c, NewDriverStartOptionRequest("d", -1, -1, "s", Oid(126)));
       },
       Oid(126), "04 01 64 04 01 73"},
      {"start option 2/0",
       [](Conn& c) {
         (void)HandleDriverStartOption(c, NewDriverStartOptionRequest("d", 2, 0, "", Oid(127)));
       },
       Oid(127), "04 01 64 02 01 02 02 01 00"},
      {"resync, no time",
       [](Conn& c) { (void)HandleDriverResync(c, NewDriverResyncRequest("d", "", "", Oid(164))); }, Oid(164),
       "04 01 64 04 01 00 04 01 00"},
      {"resync, letters",
       [](Conn& c) { (void)HandleDriverResync(c, NewDriverResyncRequest("d", "", "abc", Oid(164))); },
       Oid(164), "04 01 64 04 01 00 04 01 01"},
      {"resync, a time",
       [](Conn& c) { (void)HandleDriverResync(c, NewDriverResyncRequest("d", "", "1700000000", Oid(164))); },
       Oid(164), "04 01 64 04 04 65 53 F1 00 04 01 01"},
      {"resync, beyond 64 bits",
       [](Conn& c) {
         (void)HandleDriverResync(c, NewDriverResyncRequest("", "s", "99999999999999999999", Oid(164)));
       },
       Oid(164), "04 01 73 04 01 00 04 01 01"},
      {"cache limit read",
       [](Conn& c) {
         (void)HandleDriverCacheLimitCall(c, NewDriverCacheLimitRequest("d", "s", -1, Oid(131)));
       },
       Oid(131), "04 01 64 04 01 73"},
      {"cache limit set, before the server",
       [](Conn& c) {
         (void)HandleDriverCacheLimitCall(c, NewDriverCacheLimitRequest("d", "s", 4096, Oid(133)));
       },
       Oid(133), "04 01 64 02 02 10 00 04 01 73"},
      {"driver set get",
       [](Conn& c) { (void)HandleDriverSetAssociation(c, NewGetDriverSetAssociationRequest("s")); }, Oid(172),
       "04 01 73"},
      {"driver set set",
       [](Conn& c) { (void)HandleDriverSetAssociation(c, NewSetDriverSetAssociationRequest("ds", "s")); },
       Oid(173), "04 02 64 73 04 01 73"},
      {"driver set clear",
       [](Conn& c) { (void)HandleDriverSetAssociation(c, NewClearDriverSetAssociationRequest("s")); },
       Oid(174), "04 01 73"},
      {"entry info", [](Conn& c) { (void)HandleEntryInfoCall(c, NewEntryInfoRequest("", "s", Oid(152))); },
       Oid(152), "04 01 73"},
      {"log events",
       [](Conn& c) {
         (void)HandleLogEvents(c, NewSetLogEventsRequest("d", {1, 300}, Oid(63)));
       },
       Oid(63), "04 01 64 31 07 02 01 01 02 02 01 2C"},
      {"log events, empty list",
       [](Conn& c) { (void)HandleLogEvents(c, NewSetLogEventsRequest("d", {}, Oid(63))); }, Oid(63),
       "04 01 64"},
      {"log events clear", [](Conn& c) { (void)HandleLogEvents(c, NewClearLogEventsRequest("d", Oid(65))); },
       Oid(65), "04 01 64"},
  });
}

TEST_F(DriverStateOps, StateAndStartOption) {
  struct Case {
    std::string oid;
    // None means that the reply carries no response value at all, which differs from a value whose
    // first element is empty.
    std::optional<std::string> value;
    std::optional<int> status;  // none: no result
  } cases[] = {
      {Oid(168), FirstElement("02"), std::nullopt},  // a state change has no answer to read
      {Oid(169), std::nullopt, std::nullopt},
      {Oid(167) + "0", FirstElement("02"), std::nullopt},  // longer than the read OID: a state change
      {Oid(167), FirstElement("02"), 2},
      {Oid(167), Unhex("30 84 00 00 00 02 04 00"), 0},  // eight octets: nothing to read
      {Oid(167), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Result code 0 throughout, so the exchange succeeds in each row and the rows differ only in
    // OID and value.
    Reply reply = Reply::Extended(0);
    if (c.value) reply.Value(*c.value);
    Answer(c.oid, reply);
    auto r = HandleDriver(*conn_, NewDriverStateRequest("d", "", c.oid));
    ASSERT_TRUE(r) << c.oid << ": " << r.error().Text();
    // Checks whether there is a result before reading it: a state change must give none even when
    // the reply holds the octet 02, and a read must give one even when the reply holds nothing.
    ASSERT_EQ(r->has_value(), c.status.has_value()) << c.oid;
    if (c.status) {
      // Two layers are opened here: `*r` is the optional inside the expected, and the arrow
      // reaches the response inside that.
      EXPECT_EQ((*r)->DriverStatus, *c.status) << c.oid;
    }
  }

  // Reading and setting the start option share one handler. The read is answered with an octet,
  // while the set below is answered without a value and must still succeed with 0.
  Answer(Oid(126), Reply::Extended(0).Value(FirstElement("01")));
  auto option = HandleDriverStartOption(*conn_, NewDriverStartOptionRequest("d", -1, -1, "", Oid(126)));
  ASSERT_TRUE(option) << option.error().Text();
  EXPECT_EQ(option->DriverStartOption, 1);
  Answer(Oid(127), Reply::Extended(0));
  // Both integers are given as 1, so the 0 checked below cannot be an echo of the request; it is
  // the default of the response struct.
  auto set = HandleDriverStartOption(*conn_, NewDriverStartOptionRequest("d", 1, 1, "", Oid(127)));
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->DriverStartOption, 0);
}

// The engine's answer to a resync never reaches the caller: a refusal, a late answer or none at all
// are all success, and the late answer is dropped without touching the request that waits beside it.
TEST_F(DriverStateOps, ResyncSucceedsWhateverTheEngineAnswers) {
  // The delays set the order of events: the refusal is due after 200 ms and the entry info answer
  // after 500 ms, so the refusal arrives while the entry info request is still waiting.
  Answer(Oid(164), Reply::Extended(53).Message("refused").Delay(std::chrono::milliseconds(200)));
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Oid(Oid(164)).Times(1)));  // never answered
  Answer(Oid(152), Reply::Extended(0).Value(FirstElement("34 32")).Delay(std::chrono::milliseconds(500)));

  // Succeeds although the scripted answer is code 53, because the handler returns without waiting
  // for it.
  auto refused = HandleDriverResync(*conn_, NewDriverResyncRequest("d", "", "", Oid(164)));
  EXPECT_TRUE(refused) << refused.error().Text();
  auto unanswered = HandleDriverResync(*conn_, NewDriverResyncRequest("d", "", "5", Oid(164)));
  EXPECT_TRUE(unanswered) << unanswered.error().Text();
  // Sent on the same connection as the two resyncs. Reading 42, from the digits 34 32, shows that
  // the late refusal was not taken for this request's answer.
  auto entry = HandleEntryInfoCall(*conn_, NewEntryInfoRequest("d", "", Oid(152)));
  ASSERT_TRUE(entry) << entry.error().Text();
  EXPECT_EQ(entry->Value, 42);
}

TEST_F(DriverStateOps, CacheLimit) {
  // The rows sit around the largest signed 32-bit number. 7F FF FF FF is 2147483647 and fits; 80
  // 00 00 00 is one more and does not. The five-octet rows show that the number decides, not the
  // count of octets: 00 00 00 00 01 is read as 1, while 00 80 00 00 00 fails like its four-octet
  // form.
  struct Case {
    std::string afterHeader;       // octets of the first element, hex
    std::optional<int64_t> value;  // none: the reply does not decode (205)
  } cases[] = {
      {"00 00 10 00", 4096},         {"00 00 00 00 01", 1},
      {"7F FF FF FF", 2147483647},   {"", 0},
      {"80 00 00 00", std::nullopt}, {"00 80 00 00 00", std::nullopt},
  };
  // The request leaves the limit at -1, so each round is a read and the number can only come from
  // the reply.
  for (const auto& c : cases) {
    Answer(Oid(131), Reply::Extended(0).Value(FirstElement(c.afterHeader)));
    auto r = HandleDriverCacheLimitCall(*conn_, NewDriverCacheLimitRequest("d", "", -1, Oid(131)));
    if (c.value) {
      ASSERT_TRUE(r) << c.afterHeader << ": " << r.error().Text();
      EXPECT_EQ(r->Value, *c.value) << c.afterHeader;
    } else {
      ASSERT_FALSE(r) << c.afterHeader;
      EXPECT_EQ(r.error().ResultCode, ErrorUnexpectedResponse) << c.afterHeader;
      EXPECT_NE(r.error().Err.find("is out of range"), std::string::npos) << r.error().Err;
    }
  }
  // A reply without any value gives 0, just as the row with an empty first element does.
  Answer(Oid(131), Reply::Extended(0));
  auto none = HandleDriverCacheLimitCall(*conn_, NewDriverCacheLimitRequest("d", "", -1, Oid(131)));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->Value, 0);
}

TEST_F(DriverStateOps, EntryInfoAndDriverSet) {
  // Text that is not wholly a number gives 0, not its leading digits: "42x" is 0, not 42. The last
  // row is too large for 64 bits and is neither clamped nor an error.
  struct EntryCase {
    std::string text;
    int64_t value;
  } entries[] = {{"42", 42}, {"42x", 0}, {"", 0}, {"99999999999999999999", 0}};
  for (const auto& c : entries) {
    // The text is placed as it stands, not through FirstElement, which takes hex.
    Answer(Oid(152), Reply::Extended(0).Value(Value("\x04" + testing::Length(c.text.size()) + c.text)));
    auto r = HandleEntryInfoCall(*conn_, NewEntryInfoRequest("d", "", Oid(152)));
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    EXPECT_EQ(r->Value, c.value) << c.text;
  }

  // The rows lie on both sides of the eight-octet minimum: 30 84 00 00 00 02 04 00 has exactly
  // eight and gives an empty DN, while the short form 30 05 04 03 61 62 63 has seven and is
  // refused although it holds "abc". In the first row "cn=ds" is a literal of its own because a
  // hex escape takes in every hex digit after it, so \x05 joined to the "c" would be another
  // octet.
  struct SetCase {
    std::optional<std::string> value;
    std::optional<std::string> dn;  // none: the decoding error
  } sets[] = {
      {Value("\x04\x05" + std::string("cn=ds")), "cn=ds"},
      {Unhex("30 84 00 00 00 02 04 00"), ""},
      {std::nullopt, ""},
      {Unhex("30 05 04 03 61 62 63"), std::nullopt},  // seven octets, short form
      {Unhex("30"), std::nullopt},
  };
  for (const auto& c : sets) {
    Reply reply = Reply::Extended(0);
    if (c.value) reply.Value(*c.value);
    Answer(Oid(172), reply);
    auto r = HandleDriverSetAssociation(*conn_, NewGetDriverSetAssociationRequest("s"));
    // The raw value in hex names the row in a failure message, since the rows have no labels.
    const std::string label = c.value ? testsupport::Hex(*c.value) : "no value";
    if (c.dn) {
      ASSERT_TRUE(r) << label << ": " << r.error().Text();
      EXPECT_EQ(r->DriverSetDN, *c.dn) << label;
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().ResultCode, ldapclient::ErrorUnexpectedResponse) << label;
      // The message must name the handler, which ties the error to the size check there and not to
      // some other failure with the same result code.
      EXPECT_NE(r.error().Err.find("HandleDriverSetAssociation"), std::string::npos) << r.error().Err;
    }
  }
}

}  // namespace
}  // namespace quellis::ldapclient::engine
