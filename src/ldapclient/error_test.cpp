/*
 * Exercises the error value from both ends: errors built by hand and rendered as text, and errors
 * derived from response messages by GetLDAPError. The messages are packet trees put together in
 * memory, so nothing is decoded from bytes and no connection is needed. Result makes a well-formed
 * reply, which the last test then alters piece by piece to reach the failing paths.
 */
#include "ldapclient/error.hpp"

#include <gtest/gtest.h>

#include "ber/ber.hpp"

namespace quellis::ldapclient {
namespace {

using ber::Class;
using ber::Packet;

// A response message {id, [APPLICATION tag] {code, matchedDN, message}}.
Packet Result(int64_t code, std::string matched, std::string message, uint32_t tag = 5) {
  Packet msg = Packet::Sequence();
  msg.Append(Packet::Integer(1));
  // op refers to the element stored inside msg, so the three fields land in the message itself;
  // with a copy the operation would stay empty.
  Packet& op = msg.Append(Packet::Make(Class::Application, true, tag));
  op.Append(Packet::Enumerated(code));
  op.Append(Packet::OctetString(matched));
  op.Append(Packet::OctetString(message));
  return msg;
}

// Code 9 has no entry in the table and still gives a complete text, with empty quotes for the
// name. An empty message keeps the trailing ": ".
TEST(Error, TextNamesTheCodeAndCarriesTheMessage) {
  struct Case {
    uint16_t code;
    const char* err;
    const char* text;
  } cases[] = {
      {32, "no such entry", R"(LDAP Result Code 32 "No Such Object": no such entry)"},
      {9, "odd", R"(LDAP Result Code 9 "": odd)"},
      {200, "ldap: connection closed", R"(LDAP Result Code 200 "Network Error": ldap: connection closed)"},
      {4096, "", R"(LDAP Result Code 4096 "Refresh Required": )"},
      {76, "x", R"(LDAP Result Code 76 "Failed because of a problem related to the virtual list view": x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewError(c.code, c.err).Text(), c.text);
  EXPECT_EQ(PlainError("unable to read LDAP response packet: EOF").Text(),
            "unable to read LDAP response packet: EOF");
}

TEST(Error, CodeTableHasEveryCode) {
  const auto& table = LDAPResultCodeMap();
  // Equals the number of constants in the enum of error.hpp, so a code added together with its
  // text must raise it here.
  EXPECT_EQ(table.size(), 81u);
  EXPECT_EQ(table.at(LDAPResultSuccess), "Success");
  EXPECT_EQ(table.at(ErrorEmptyPassword), "Empty password not allowed by the client");
  EXPECT_EQ(table.count(9), 0u);
}

TEST(Error, QuoteTextEscapesLikeTheTexts) {
  EXPECT_EQ(QuoteText("a\"b\\c"), R"("a\"b\\c")");
  // Three bytes, two kinds of escape: the newline has a short form, while 0x01 and 0xFF, which
  // never occurs in UTF-8, come out as \xNN.
  EXPECT_EQ(QuoteText(std::string("\n\x01\xff", 3)), R"("\n\x01\xff")");
  EXPECT_EQ(QuoteText("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

TEST(Error, IsErrorWithCodeOnlyForDirectoryErrors) {
  Error dir = NewError(200, "ldap: connection closed");
  Error plain = PlainError("unable to read LDAP response packet: EOF");
  EXPECT_TRUE(IsErrorWithCode(&dir, 200));
  EXPECT_FALSE(IsErrorWithCode(&dir, 32));
  // ResultCode defaults to 0, so asking for 0 proves that a plain error is refused for its kind
  // and not for a differing number.
  EXPECT_FALSE(IsErrorWithCode(&plain, 0));
  EXPECT_FALSE(IsErrorWithCode(nullptr, 0));
  EXPECT_FALSE(IsErrorWithCode(std::optional<Error>{}, 200));
  EXPECT_TRUE(IsErrorWithCode(std::optional<Error>{dir}, 200));
}

TEST(Error, GetLDAPErrorReadsTheResult) {
  Packet onlyId = Packet::Sequence();
  onlyId.Append(Packet::Integer(1));

  Packet notResult = Packet::Sequence();
  notResult.Append(Packet::Integer(1));
  // Carries the class and tag of an operation but is an OCTET STRING without children, so there is
  // no code to read.
  notResult.Append(Packet::OctetString("x", "", Class::Application, 5));

  Packet textCode = Result(0, "", "");
  textCode.children[1].children[0] = Packet::OctetString("");

  Packet withReferral = Result(10, "o=org", "go elsewhere");
  withReferral.children[1].Append(Packet::Make(Class::Context, true, 3));

  struct Case {
    const char* name;
    const Packet* packet;
    std::optional<uint16_t> code;  // none: success
    std::string err;
    std::string matched;
  };
  // Named locals, because the cases keep only pointers to their packets.
  Packet noSuch = Result(32, "o=org", "no such entry");
  Packet successWithText = Result(0, "", "all fine");
  // A code keeps its low 16 bits: 0x10000 leaves 0, which counts as success, and 0x10020 leaves
  // 0x20, which is 32.
  Packet highBits = Result(0x10000, "", "wraps to success");
  Packet highCode = Result(0x10020, "", "low bits");
  Case cases[] = {
      {"no packet", nullptr, 205, "Empty packet", ""},
      {"only the ID", &onlyId, 200, "Invalid packet format", ""},
      {"not an LDAPResult", &notResult, 200, "Invalid packet format", ""},
      {"code is no integer", &textCode, 200, "Invalid packet format", ""},
      {"server error", &noSuch, 32, "no such entry", "o=org"},
      {"referral is not read", &withReferral, 10, "go elsewhere", "o=org"},
      {"success with a message", &successWithText, std::nullopt, "", ""},
      {"low 16 bits zero", &highBits, std::nullopt, "", ""},
      {"low 16 bits kept", &highCode, 32, "low bits", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> err = GetLDAPError(c.packet);
    if (!c.code) {
      EXPECT_FALSE(err.has_value());
      continue;
    }
    ASSERT_TRUE(err.has_value());
    // Malformed packets also give directory errors, with the client's codes 200 and 205, never
    // plain ones.
    EXPECT_FALSE(err->plain);
    EXPECT_EQ(err->ResultCode, *c.code);
    EXPECT_EQ(err->Err, c.err);
    EXPECT_EQ(err->MatchedDN, c.matched);
  }
}

}  // namespace
}  // namespace quellis::ldapclient
