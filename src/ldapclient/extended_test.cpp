/*
 * Pins down the exact bytes of extended requests, the reading of response values, and the way
 * SendRequest sorts replies into results and errors. The first tests work on byte strings alone,
 * written in hex. The SendRequest tests run against a FakeConn, whose script receives the request
 * message and returns the list of responses. Answer builds the usual script, with one reply under
 * the request's own ID.
 */
#include "ldapclient/extended.hpp"

#include <gtest/gtest.h>

#include "ldapclient/conn.hpp"
#include "support/fake_conn.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using testsupport::FakeConn;
using testsupport::Hex;
using testsupport::IdOf;
using testsupport::Reply;
using testsupport::Result;
using testsupport::Unhex;

TEST(ExtendedWireForm, FieldsAndFlatRequestValue) {
  // Zero still takes one content octet; minimal never means empty.
  EXPECT_EQ(Hex(IntegerUnderTag4(0).Encode()), "04 01 00");
  EXPECT_EQ(Hex(IntegerUnderTag4(300).Encode()), "04 02 01 2C");
  EXPECT_EQ(Hex(IntegerField(300).Encode()), "02 02 01 2C");
  EXPECT_EQ(Hex(IntegerField(-1).Encode()), "02 01 FF");

  std::vector<ber::Packet> fields;
  fields.push_back(TextField("o=a"));
  fields.push_back(IntegerField(2));
  ber::Packet op = NewExtendedRequest("1.2", std::move(fields));
  // 0F is 15: five octets of OID element plus ten of value element. The value's 08 covers 04 03 6F
  // 3D 61 and 02 01 02. Its tag is 81, the primitive form, although it holds whole elements.
  EXPECT_EQ(Hex(op.Encode()), "77 0F 80 03 31 2E 32 81 08 04 03 6F 3D 61 02 01 02");
  // No fields: the request value is still sent, empty.
  EXPECT_EQ(Hex(NewExtendedRequest("1.2").Encode()), "77 07 80 03 31 2E 32 81 00");
}

TEST(ExtendedWireForm, WalksTheResponseValue) {
  auto two = WalkResponseValue(Unhex("30 84 00 00 00 06 04 01 41 04 01 42"));
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0], "A");
  EXPECT_EQ((*two)[1], "B");

  // Elements without content are kept as empty strings, whatever their tag, so positions in the
  // list still match positions in the value.
  auto empty = WalkResponseValue(Unhex("30 84 00 00 00 04 04 00 02 00"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 2u);
  EXPECT_EQ((*empty)[0], "");

  // An element of 200 octets comes in the long form.
  std::string longValue(200, 'x');
  // CE is 206: three header octets, 200 of content and three for the last element. Taking 81
  // itself as the length would give 129 and land among the x's.
  auto longOne = WalkResponseValue(Unhex("30 84 00 00 00 CE 04 81 C8") + longValue + Unhex("02 01 07"));
  ASSERT_TRUE(longOne);
  ASSERT_EQ(longOne->size(), 2u);
  EXPECT_EQ((*longOne)[0], longValue);
  EXPECT_EQ((*longOne)[1], "\x07");

  for (const char* bad : {"30 84 00 00 00 07 04 01 41 04 01 42",  // claims more than V holds
                          "30 84 00 00 00 04 04 05 41 42",        // element runs past the end
                          "30 84 00 00 00 01 04",                 // element without its length
                          "30 84 00 00",                          // cut inside the header
                          ""}) {
    // The empty input fails as well: a value must have at least a readable SEQUENCE header.
    auto r = WalkResponseValue(Unhex(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(IsErrorWithCode(&r.error(), ErrorUnexpectedResponse)) << bad;
  }
}

TEST(ExtendedWireForm, ReadsOneElementOfABareRun) {
  // A run of fields without a SEQUENCE around them: short and long-form lengths, empty contents.
  const std::string run = Unhex("02 01 05 04 00 04 81 80") + std::string(128, 'd') + Unhex("04 82 00 01 7A");
  std::vector<std::string> contents;
  size_t pos = 0;
  // next serves as the new position, and after the last element it equals run.size(). The final
  // element writes its length 1 in two octets, 82 00 01, and is still accepted.
  while (pos < run.size()) {
    auto e = ReadValueElement(run, pos);
    ASSERT_TRUE(e) << pos;
    contents.emplace_back(e->content);
    pos = e->next;
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"\x05", "", std::string(128, 'd'), "z"}));

  struct Case {
    const char* what;
    std::string bytes;
    size_t pos;
  };
  const std::string past = Unhex("04 03 61 62 63");
  // Position equal to the size is an error, not an end marker, so callers test for the end
  // themselves, as the loop above does. The 85 case holds enough octets for its length of 1 and is
  // refused only for using five length octets.
  const Case cases[] = {
      {"content past the end", past.substr(0, 4), 0},
      {"no length octet", Unhex("04"), 0},
      {"at the end", past, past.size()},
      {"long-form length octets past the end", Unhex("04 82 00"), 0},
      {"more than four length octets", Unhex("04 85 00 00 00 00 01 41"), 0},
      {"indefinite length", Unhex("04 80 41 00 00"), 0},
  };
  for (const auto& c : cases) {
    auto e = ReadValueElement(c.bytes, c.pos);
    ASSERT_FALSE(e) << c.what;
    EXPECT_TRUE(IsErrorWithCode(&e.error(), ErrorUnexpectedResponse)) << c.what;
  }
}

TEST(ExtendedWireForm, BigEndianIntegers) {
  EXPECT_EQ(BigEndianInteger(Unhex("01 00")).value(), 256u);
  EXPECT_EQ(BigEndianInteger(Unhex("FF")).value(), 255u);  // no sign extension
  // No octets count as 0 and are not an error.
  EXPECT_EQ(BigEndianInteger("").value(), 0u);
  EXPECT_EQ(BigEndianInteger(Unhex("FF FF FF FF FF FF FF FF")).value(), UINT64_MAX);
  // This is 2^64, one more than the largest uint64_t.
  EXPECT_FALSE(BigEndianInteger(Unhex("01 00 00 00 00 00 00 00 00")));
}

FakeConn::Script Answer(uint32_t tag, int64_t code, std::vector<ber::Packet> extra = {}) {
  // Captures by copy, because the script runs after Answer has returned and its parameters are
  // gone. The extra elements follow the result fields, where ResponseValue looks for them.
  return [=](const ber::Packet& env) {
    ber::Packet op = Result(tag, code);
    for (const auto& e : extra) op.Append(e);
    std::vector<PacketResponse> r;
    r.push_back(Reply(IdOf(env), op));
    return r;
  };
}

TEST(SendRequest, ReturnsTheWholeReply) {
  ber::Packet value =
      ber::Packet::OctetString(Unhex("30 84 00 00 00 03 02 01 05"), "", ber::Class::Context, 11);
  FakeConn conn(Answer(ApplicationExtendedResponse, 0, {value}));
  auto reply = conn.SendRequest(NewExtendedRequest("2.16.840.1.113719.1.14.100.1"));
  ASSERT_TRUE(reply) << reply.error().Text();
  // The value comes back raw, with its SEQUENCE header still on; unpacking is left to
  // WalkResponseValue.
  EXPECT_EQ(ResponseValue(*reply), Unhex("30 84 00 00 00 03 02 01 05"));
  // Sent as given, with no Controls element.
  ASSERT_EQ(conn.Sent()[0].children.size(), 2u);
  EXPECT_EQ(conn.Sent()[0].children[1].tag, ApplicationExtendedRequest);
}

TEST(SendRequest, ReplyWithoutValueIsNoFailure) {
  FakeConn conn(Answer(ApplicationExtendedResponse, 0));
  auto reply = conn.SendRequest(NewExtendedRequest("1.2"));
  ASSERT_TRUE(reply);
  // The exchange succeeds all the same, so an operation that needs a value has to check for it.
  EXPECT_FALSE(ResponseValue(*reply));
}

TEST(SendRequest, Failures) {
  struct Case {
    const char* name;
    FakeConn::Script script;
    uint16_t code;
    const char* text;
  };
  // The first case answers with code 0, so only the tag check can reject it. "no operation" sends
  // a message holding nothing but its ID, and "closed" returns no response at all.
  std::vector<Case> cases = {
      {"other kind", Answer(ApplicationModifyResponse, 0), ErrorUnexpectedResponse, "Unexpected Response: 7"},
      {"server error", Answer(ApplicationExtendedResponse, LDAPResultUnwillingToPerform),
       LDAPResultUnwillingToPerform, ""},
      {"no operation",
       [](const ber::Packet&) {
         std::vector<PacketResponse> r;
         r.push_back(testsupport::ReplyBytes(Unhex("30 03 02 01 01")));
         return r;
       },
       ErrorNetwork, "Invalid packet format"},
      {"closed", [](const ber::Packet&) { return std::vector<PacketResponse>{}; }, ErrorNetwork,
       "ldap: response channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, so that the count of finished requests starts afresh.
    FakeConn conn(c.script);
    auto reply = conn.SendRequest(NewExtendedRequest("1.2"));
    // Stops the test here on success, since reading error() below requires a failure.
    ASSERT_FALSE(reply);
    EXPECT_TRUE(IsErrorWithCode(&reply.error(), c.code));
    EXPECT_EQ(reply.error().Err, c.text);
    // Whichever step fails, the request must be released exactly once, even when no reply came.
    EXPECT_EQ(conn.Finished(), 1);
  }
}

}  // namespace
}  // namespace quellis::ldapclient
