/*
 * Runs Conn::PasswordModify against a fake connection whose script turns each request into a
 * canned reply, then compares the sent bytes and the returned result and error pair. Answer builds
 * most of the scripts: an LDAPResult with a chosen code and tag, plus extra elements such as the
 * response value from ResponseValue. The tests cover which fields are sent, how a generated
 * password is read, server errors that come with a result, and replies that give an error and no
 * result.
 */
#include <gtest/gtest.h>

#include "ldapclient/conn.hpp"
#include "support/fake_conn.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using testsupport::FakeConn;
using testsupport::IdOf;
using testsupport::Reply;
using testsupport::Result;
using testsupport::Unhex;

// An ExtendedResponse with the given code and extra elements after the LDAPResult.
FakeConn::Script Answer(int64_t code, std::vector<ber::Packet> extra = {},
                        uint32_t tag = ApplicationExtendedResponse) {
  // Captures by copy because the script runs after Answer has returned, when its parameters no
  // longer exist.
  return [=](const ber::Packet& env) {
    ber::Packet op = Result(tag, code);
    for (const auto& e : extra) op.Append(e);
    std::vector<PacketResponse> r;
    r.push_back(Reply(IdOf(env), op));
    return r;
  };
}

ber::Packet ResponseValue(const std::string& bytes) {
  return ber::Packet::OctetString(bytes, "", ber::Class::Context, 11);
}

TEST(PasswordModify, SendsOnlyTheFieldsThatAreSet) {
  FakeConn conn(Answer(0));
  // Length check for the bytes below: the OID element takes 25 octets and the value 15, which
  // makes 40 (28 hex). With 2 octets of header and 3 of message ID, that is 45 (2D hex).
  auto [result, err] = conn.PasswordModify(NewPasswordModifyRequest("cn=u", "", "new", std::nullopt));
  EXPECT_FALSE(err);
  // {1, [APPLICATION 23] {[0] OID, [1] SEQUENCE {[0] "cn=u", [2] "new"}}}: no old password, no Controls.
  EXPECT_EQ(conn.SentHex(),
            "30 2D 02 01 01 77 28 80 17 31 2E 33 2E 36 2E 31 2E 34 2E 31 2E 34 32 30 33 2E 31 2E 31 31 2E 31 "
            "81 0D 30 0B 80 04 63 6E 3D 75 82 03 6E 65 77");

  // Second request on the same connection, so its message ID is 2 and its bytes are read with
  // SentHex(1).
  auto [r2, err2] = conn.PasswordModify(NewPasswordModifyRequest("", "", "", ControlList{}));
  EXPECT_FALSE(err2);
  // Nothing set: an empty SEQUENCE; a present but empty control list: an empty Controls element.
  EXPECT_EQ(conn.SentHex(1),
            "30 24 02 01 02 77 1D 80 17 31 2E 33 2E 36 2E 31 2E 34 2E 31 2E 34 32 30 33 2E 31 2E 31 31 2E 31 "
            "81 02 30 00 A0 00");
}

TEST(PasswordModify, ReadsTheGeneratedPassword) {
  struct Case {
    const char* name;
    std::vector<ber::Packet> extra;
    std::string generated;
  };
  // The explicit length keeps the embedded zero octet, which would otherwise end the string after
  // "p". The sequence length 06 used below is these 4 octets plus a 2-octet header.
  std::string secret("p\x00\xFFw", 4);
  std::vector<Case> cases = {
      {"no value", {}, ""},
      {"one element", {ResponseValue(Unhex("30 06 80 04") + secret)}, secret},
      {"two elements", {ResponseValue(Unhex("30 06 80 01 61 80 01 62"))}, ""},
      {"empty sequence", {ResponseValue(Unhex("30 00"))}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn(Answer(0, c.extra));
    auto [result, err] = conn.PasswordModify(NewPasswordModifyRequest("cn=u", "old", "", std::nullopt));
    EXPECT_FALSE(err);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GeneratedPassword, c.generated);
    EXPECT_EQ(result->Referral, "");
  }
}

TEST(PasswordModify, ServerErrorsComeWithTheResult) {
  // Two URIs in one referral field, to show that the first is the one reported.
  ber::Packet referral = ber::Packet::Make(ber::Class::Context, true, 3);
  referral.Append(ber::Packet::OctetString("ldap://other/"));
  referral.Append(ber::Packet::OctetString("ldap://third/"));
  {
    FakeConn conn(Answer(LDAPResultReferral, {referral}));
    auto [result, err] = conn.PasswordModify(NewPasswordModifyRequest("cn=u", "", "n", std::nullopt));
    EXPECT_TRUE(IsErrorWithCode(err, LDAPResultReferral));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Referral, "ldap://other/");
  }
  {
    FakeConn conn(Answer(LDAPResultInsufficientAccessRights));
    auto [result, err] = conn.PasswordModify(NewPasswordModifyRequest("cn=u", "", "n", std::nullopt));
    EXPECT_TRUE(IsErrorWithCode(err, LDAPResultInsufficientAccessRights));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GeneratedPassword, "");
    EXPECT_EQ(result->Referral, "");
  }
}

TEST(PasswordModify, UnreadableRepliesGiveNoResult) {
  struct Case {
    const char* name;
    FakeConn::Script script;
    uint16_t code;
    const char* text;
  };
  // "30 05 80" announces five content octets but carries one, so the decode fails. "30 03 02 01
  // 01" is a message with an ID and nothing else, which trips the check for two children.
  std::vector<Case> cases = {
      {"other kind", Answer(0, {}, ApplicationAddResponse), ErrorUnexpectedResponse,
       "unexpected Response: 9"},
      {"value not BER", Answer(0, {ResponseValue(Unhex("30 05 80"))}), ErrorUnexpectedResponse,
       "Unexpected Response"},
      {"closed", [](const ber::Packet&) { return std::vector<PacketResponse>{}; }, ErrorNetwork,
       "ldap: response channel closed"},
      {"no operation",
       [](const ber::Packet&) {
         std::vector<PacketResponse> r;
         r.push_back(testsupport::ReplyBytes(Unhex("30 03 02 01 01")));
         return r;
       },
       ErrorNetwork, "Invalid packet format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConn conn(c.script);
    auto [result, err] = conn.PasswordModify(NewPasswordModifyRequest("cn=u", "", "n", std::nullopt));
    EXPECT_FALSE(result);
    EXPECT_TRUE(IsErrorWithCode(err, c.code));
    // Must be fatal: the next line dereferences err.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Err, c.text);
    EXPECT_EQ(conn.Finished(), 1);
  }
}

}  // namespace
}  // namespace quellis::ldapclient
