/*
 * Tests the simple bind against a fake connection that answers from a script. BindAnswer builds
 * the script, the test binds through the connection, and then the recorded requests, the returned
 * result or error and the count of finished exchanges are checked. Expected requests are written
 * as BER bytes in hex, so a change in the encoding or in the message numbering shows up as a text
 * difference.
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

FakeConn::Script BindAnswer(int64_t code, std::optional<ber::Packet> controls = std::nullopt) {
  // Captures by value, because the script runs after this function has returned and references to
  // its parameters would dangle. A nonzero code also brings the text "bad", which tests can look
  // for in the error.
  return [=](const ber::Packet& env) {
    std::vector<PacketResponse> r;
    r.push_back(Reply(IdOf(env), Result(ApplicationBindResponse, code, "", code ? "bad" : ""), controls));
    return r;
  };
}

TEST(SimpleBind, EmptyPasswordIsRefusedBeforeSending) {
  FakeConn conn(BindAnswer(0));
  auto err = conn.Bind("cn=a", "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().ResultCode, ErrorEmptyPassword);
  EXPECT_EQ(err.error().Err, "ldap: empty password not allowed by the client");
  // The refusal has to come before any packet goes out, not from the server's answer.
  EXPECT_TRUE(conn.Sent().empty());
}

TEST(SimpleBind, EncodesVersionNameAndSimplePassword) {
  FakeConn conn(BindAnswer(0));
  EXPECT_TRUE(conn.Bind("cn=a", "p"));
  ASSERT_EQ(conn.Sent().size(), 1u);
  // {1, [APPLICATION 0] {3, "cn=a", [0] "p"}}, no Controls element.
  EXPECT_EQ(conn.SentHex(), "30 11 02 01 01 60 0C 02 01 03 04 04 63 6E 3D 61 80 01 70");
  // One request, one finished exchange; the failing binds below expect the same count, so an error
  // path may not skip that step.
  EXPECT_EQ(conn.Finished(), 1);
}

TEST(SimpleBind, OneBlankIsAPasswordAndAnEmptyOneCanBeAllowed) {
  FakeConn conn(BindAnswer(0));
  EXPECT_TRUE(conn.Bind("cn=a", " "));
  auto r = conn.SimpleBind(
      SimpleBindRequest{.Username = "cn=a", .Password = "", .Controls = {}, .AllowEmptyPassword = true});
  ASSERT_TRUE(r);
  ASSERT_EQ(conn.Sent().size(), 2u);
  // This is the second request, hence message ID 2. The empty password is still present, as 80 00,
  // one byte shorter than a one-letter one, so the lengths drop from 0C to 0B and from 11 to 10.
  EXPECT_EQ(conn.SentHex(1), "30 10 02 01 02 60 0B 02 01 03 04 04 63 6E 3D 61 80 00");
}

TEST(SimpleBind, ControlsAreAttachedWhenThereAreAny) {
  FakeConn conn(BindAnswer(0));
  ControlList controls{NewControlBeheraPasswordPolicy()};
  ASSERT_TRUE(conn.SimpleBind(SimpleBindRequest{
      .Username = "cn=a", .Password = "p", .Controls = controls, .AllowEmptyPassword = false}));
  ASSERT_EQ(conn.Sent()[0].children.size(), 3u);
  // The lengths nest: 0x19 is the 25 bytes of the control type, 0x1B adds its two-byte header to
  // make 27, and 0x1D adds the sequence header to make 29. Nothing follows the type inside the
  // sequence.
  EXPECT_EQ(testsupport::Hex(conn.Sent()[0].children[2].Encode()),
            "A0 1D 30 1B 04 19 31 2E 33 2E 36 2E 31 2E 34 2E 31 2E 34 32 2E 32 2E 32 37 2E 38 2E 35 2E 31");
}

TEST(SimpleBind, RefusedCredentialsGiveTheServersError) {
  FakeConn conn(BindAnswer(LDAPResultInvalidCredentials));
  auto err = conn.Bind("cn=a", "wrong");
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsErrorWithCode(err, LDAPResultInvalidCredentials));
  EXPECT_EQ(err.error().Err, "bad");
  EXPECT_EQ(conn.Finished(), 1);
}

TEST(SimpleBind, ResponseControlsAreDecoded) {
  // Password policy with a warning: timeBeforeExpiration 60.
  ber::Packet controls = testsupport::ControlsElement(
      {testsupport::RawControl(ControlTypeBeheraPasswordPolicy, testsupport::Unhex("30 05 A0 03 80 01 3C"))});
  FakeConn conn(BindAnswer(0, controls));
  auto r = conn.SimpleBind(
      SimpleBindRequest{.Username = "cn=a", .Password = "p", .Controls = {}, .AllowEmptyPassword = false});
  // The streamed r.error() is evaluated only when the assertion fails, that is, when r does hold
  // an error.
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Controls.size(), 1u);
  auto policy = std::dynamic_pointer_cast<ControlBeheraPasswordPolicy>(r->Controls[0]);
  ASSERT_TRUE(policy);
  // The value is the last byte of the control, 0x3C, which is 60.
  EXPECT_EQ(policy->Expire, 60);
}

TEST(SimpleBind, UndecodableResponseControlFailsTheBind) {
  // The result code below is 0, so the control with its four children is the only reason for the
  // bind to fail.
  ber::Packet bad = ber::Packet::Sequence();
  for (int i = 0; i < 4; ++i) bad.Append(ber::Packet::OctetString("x"));
  FakeConn conn(BindAnswer(0, testsupport::ControlsElement({bad})));
  auto r = conn.SimpleBind(
      SimpleBindRequest{.Username = "cn=a", .Password = "p", .Controls = {}, .AllowEmptyPassword = false});
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().IsLDAPError());
  EXPECT_EQ(r.error().Err, "failed to decode child control: more than 3 children is invalid for controls");
  EXPECT_EQ(conn.Finished(), 1);
}

}  // namespace
}  // namespace quellis::ldapclient
