/*
 * Each test runs one or more update or compare calls against a FakeConn whose script answers every
 * encoded request, then checks two things: the exact BER bytes sent and the result or error that
 * comes back. Answer builds a script replying with one fixed result, NoAnswer one that gives no
 * reply at all, and a few tests write their own. Message ids start at 1 on a new FakeConn and rise
 * with each request, so the expected bytes depend on the order of calls within a test.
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

// Answers every request with one result of the given tag and code.
FakeConn::Script Answer(uint32_t tag, int64_t code = 0, std::string matched = "", std::string diag = "") {
  // Captures by copy because the script is called after Answer has returned, when references to
  // its parameters would dangle. IdOf takes the id from the request, so a single script can answer
  // several requests in a row.
  return [=](const ber::Packet& env) {
    std::vector<PacketResponse> r;
    r.push_back(Reply(IdOf(env), Result(tag, code, matched, diag)));
    return r;
  };
}

// An empty list means that no reply arrives, which the calls report as a closed channel.
FakeConn::Script NoAnswer() {
  return [](const ber::Packet&) { return std::vector<PacketResponse>{}; };
}

// A delete has no inner sequence: 4A is application tag 10 in primitive form, and its 3 content
// bytes are "o=x" itself. The outer length 08 is 3 bytes of message id plus 5 bytes of operation.
TEST(Del, DNIsTheContentOfTheOperation) {
  FakeConn conn(Answer(ApplicationDelResponse));
  EXPECT_TRUE(conn.Del(NewDelRequest("o=x", {})));
  EXPECT_EQ(conn.SentHex(), "30 08 02 01 01 4A 03 6F 3D 78");
  EXPECT_EQ(conn.Finished(), 1);
}

// An attribute without values keeps its place and is sent with an empty set, 31 00. The list
// length 11 is hexadecimal for 17: 10 bytes for "o" with its value and 7 for "d" without one.
TEST(Add, EncodesAttributesInOrderWithEmptySets) {
  FakeConn conn(Answer(ApplicationAddResponse));
  AddRequest req = NewAddRequest("o=x", {});
  req.Attribute("o", {"x"});
  req.Attribute("d", {});
  EXPECT_TRUE(conn.Add(req));
  EXPECT_EQ(conn.SentHex(),
            "30 1D 02 01 01 68 18 04 03 6F 3D 78 30 11 30 08 04 01 6F 31 03 04 01 78 30 05 04 01 64 31 00");
}

// Changes keep the order in which they were added to the request, whatever their kind. The kind is
// the enumerated byte after 0A 01: 00 for add, 02 for replace, 01 for delete. In LDAP a delete
// with an empty value set removes the whole attribute.
TEST(Modify, EncodesChangesInOrder) {
  FakeConn conn(Answer(ApplicationModifyResponse));
  ModifyRequest req = NewModifyRequest("o=x", {});
  req.Add("a", {"1"});
  req.Replace("b", {"2"});
  req.Delete("c", {});
  EXPECT_TRUE(conn.Modify(req));
  EXPECT_EQ(conn.SentHex(),
            "30 36 02 01 01 66 31 04 03 6F 3D 78 30 2A "
            "30 0D 0A 01 00 30 08 04 01 61 31 03 04 01 31 "
            "30 0D 0A 01 02 30 08 04 01 62 31 03 04 01 32 "
            "30 0A 0A 01 01 30 05 04 01 63 31 00");

  // With no changes the list is still sent, as an empty sequence 30 00. This is the second request
  // on the connection, so its message id is 02.
  EXPECT_TRUE(conn.Modify(NewModifyRequest("o=x", {})));
  EXPECT_EQ(conn.SentHex(1), "30 0C 02 01 02 66 07 04 03 6F 3D 78 30 00");
}

// An empty new superior is left out altogether, while "o=y" is added under context tag 80. The
// optional control list has its own rule: nullopt adds nothing, but a present, empty list is
// written as A0 00. True is encoded as 01, which BER allows, as any nonzero byte counts as true.
TEST(ModifyDN, NewSuperiorOnlyWhenGiven) {
  FakeConn conn(Answer(ApplicationModifyDNResponse));
  EXPECT_TRUE(conn.ModifyDN(NewModifyDNRequest("cn=a,o=x", "cn=b", false, "", std::nullopt)));
  EXPECT_EQ(conn.SentHex(), "30 18 02 01 01 6C 13 04 08 63 6E 3D 61 2C 6F 3D 78 04 04 63 6E 3D 62 01 01 00");
  EXPECT_TRUE(conn.ModifyDN(NewModifyDNRequest("cn=a,o=x", "cn=b", true, "o=y", ControlList{})));
  EXPECT_EQ(
      conn.SentHex(1),
      "30 1F 02 01 02 6C 18 04 08 63 6E 3D 61 2C 6F 3D 78 04 04 63 6E 3D 62 01 01 01 80 03 6F 3D 79 A0 00");
}

// Compare treats controls as ModifyDN does: a list that is present but empty still costs the two
// bytes A0 00, so the outer length is 15 in the first request and 13 in the second. The attribute
// and the asserted value sit in a sequence of their own.
TEST(Compare, EncodesTheAssertionAndAPresentControlList) {
  FakeConn conn(Answer(ApplicationCompareResponse, LDAPResultCompareTrue));
  EXPECT_TRUE(conn.Compare(NewCompareRequest("o=x", "cn", "a", ControlList{})).value());
  EXPECT_EQ(conn.SentHex(), "30 15 02 01 01 6E 0E 04 03 6F 3D 78 30 07 04 02 63 6E 04 01 61 A0 00");
  EXPECT_TRUE(conn.Compare(NewCompareRequest("o=x", "cn", "a", std::nullopt)).value());
  EXPECT_EQ(conn.SentHex(1), "30 13 02 01 02 6E 0E 04 03 6F 3D 78 30 07 04 02 63 6E 04 01 61");
}

// Unlike ModifyDN and Compare, these three calls send no control element for an empty list. The
// envelope then has two children, message id and operation, and a third only when there is a
// control to carry.
TEST(Updates, ControlsOnlyWhenTheListHoldsOne) {
  FakeConn conn([](const ber::Packet& env) {
    std::vector<PacketResponse> r;
    // In LDAP the response tag of these operations is the request tag plus one (add 8 and 9,
    // delete 10 and 11, modify 6 and 7), so one script serves all three.
    r.push_back(Reply(IdOf(env), Result(env.children[1].tag + 1, 0)));
    return r;
  });
  ControlList one{NewControlProxiedAuth("dn:cn=u")};
  EXPECT_TRUE(conn.Add(NewAddRequest("o=x", {})));
  EXPECT_TRUE(conn.Del(NewDelRequest("o=x", {})));
  EXPECT_TRUE(conn.Modify(NewModifyRequest("o=x", {})));
  EXPECT_TRUE(conn.Add(NewAddRequest("o=x", one)));
  EXPECT_TRUE(conn.Del(NewDelRequest("o=x", one)));
  EXPECT_TRUE(conn.Modify(NewModifyRequest("o=x", one)));
  ASSERT_EQ(conn.Sent().size(), 6u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(conn.Sent()[i].children.size(), 2u) << i;
  for (size_t i = 3; i < 6; ++i) {
    // Must hold before the next line, which indexes the third child.
    ASSERT_EQ(conn.Sent()[i].children.size(), 3u) << i;
    EXPECT_EQ(conn.Sent()[i].children[2].children.size(), 1u);
  }
  EXPECT_EQ(conn.Finished(), 6);
}

// The result code, matched DN and diagnostic text of the reply each reach the caller in the error,
// so it can tell an existing entry from other failures.
TEST(Updates, ServerErrorsComeBackWithCodeAndMatchedDN) {
  FakeConn conn(Answer(ApplicationAddResponse, LDAPResultEntryAlreadyExists, "o=x", "exists"));
  auto err = conn.Add(NewAddRequest("cn=a,o=x", {}));
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsErrorWithCode(err, LDAPResultEntryAlreadyExists));
  EXPECT_EQ(err.error().MatchedDN, "o=x");
  EXPECT_EQ(err.error().Err, "exists");
}

// A reply of another kind tells nothing about whether the update happened: it is logged and reported as
// 205, never as success.
TEST(Updates, ReplyOfAnotherKindIsAnError) {
  struct Case {
    const char* name;
    std::function<std::expected<void, Error>(Conn&)> call;
  };
  std::vector<Case> cases = {
      {"add", [](Conn& c) { return c.Add(NewAddRequest("o=x", {})); }},
      {"del", [](Conn& c) { return c.Del(NewDelRequest("o=x", {})); }},
      {"modify", [](Conn& c) { return c.Modify(NewModifyRequest("o=x", {})); }},
      {"modifydn", [](Conn& c) { return c.ModifyDN(NewModifyDNRequest("o=x", "o=y", true, "", {})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The search-done tag is 5, which fits none of the four calls, and its result code is 0. A
    // call that looked only at the code would take this for success.
    FakeConn conn(Answer(ApplicationSearchResultDone));
    ::testing::internal::CaptureStderr();
    // The capture starts before the call and ends right after it, ahead of the assertions, so a
    // failed assertion cannot leave standard error redirected for later tests.
    auto err = c.call(conn);
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(err);
    EXPECT_TRUE(IsErrorWithCode(err, ErrorUnexpectedResponse));
    EXPECT_EQ(err.error().Err, "Unexpected Response: 5");
    EXPECT_NE(log.find("Unexpected Response: 5\n"), std::string::npos) << log;
  }
}

// Only the compare-true code gives true. Compare-false and even plain success give false, other
// codes become an error with that code, and a reply of another kind gives an error that is no LDAP
// error.
TEST(Compare, MapsTheOutcome) {
  struct Case {
    uint32_t tag;
    int64_t code;
    std::optional<bool> result;  // none: an error
    uint16_t errorCode;          // 0 with an error: a plain error
  };
  std::vector<Case> cases = {
      {ApplicationCompareResponse, LDAPResultCompareTrue, true, 0},
      {ApplicationCompareResponse, LDAPResultCompareFalse, false, 0},
      {ApplicationCompareResponse, LDAPResultSuccess, false, 0},
      {ApplicationCompareResponse, LDAPResultNoSuchAttribute, std::nullopt, LDAPResultNoSuchAttribute},
      {ApplicationAddResponse, 0, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FakeConn conn(Answer(c.tag, c.code));
    auto r = conn.Compare(NewCompareRequest("o=x", "cn", "a", std::nullopt));
    // Tests whether an outcome is expected at all, not its value: a row that expects false takes
    // this branch too.
    if (c.result) {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, *c.result);
    } else if (c.errorCode) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(IsErrorWithCode(&r.error(), c.errorCode));
    } else {
      ASSERT_FALSE(r);
      EXPECT_FALSE(r.error().IsLDAPError());
      EXPECT_EQ(r.error().Err, "unexpected Response: 9");
    }
  }
}

// When no reply comes, each call fails with its own text, ModifyDN's being the shorter one.
// Finished() still counts all five requests, so a request is finished on the error path as well.
TEST(Updates, ClosedResponseQueue) {
  FakeConn conn(NoAnswer());
  auto check = [](const std::expected<void, Error>& err, const char* text) {
    // Leaves only the lambda on failure, so the remaining calls are still checked; it also keeps
    // error() from being read on a success.
    ASSERT_FALSE(err);
    EXPECT_TRUE(IsErrorWithCode(err, ErrorNetwork));
    EXPECT_EQ(err.error().Err, text);
  };
  check(conn.Add(NewAddRequest("o=x", {})), "ldap: response channel closed");
  check(conn.Del(NewDelRequest("o=x", {})), "ldap: response channel closed");
  check(conn.Modify(NewModifyRequest("o=x", {})), "ldap: response channel closed");
  check(conn.ModifyDN(NewModifyDNRequest("o=x", "o=y", true, "", {})), "ldap: channel closed");
  auto r = conn.Compare(NewCompareRequest("o=x", "cn", "a", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Err, "ldap: response channel closed");
  EXPECT_EQ(conn.Finished(), 5);
}

TEST(Updates, MessageWithoutOperationIsInvalid) {
  FakeConn conn([](const ber::Packet&) {
    std::vector<PacketResponse> r;
    // The bytes are a sequence holding just message id 1, with no operation after it. Both calls
    // must notice the missing child before they look at its tag.
    r.push_back(testsupport::ReplyBytes(testsupport::Unhex("30 03 02 01 01")));
    return r;
  });
  auto err = conn.Modify(NewModifyRequest("o=x", {}));
  ASSERT_FALSE(err);
  EXPECT_TRUE(IsErrorWithCode(err, ErrorNetwork));
  EXPECT_EQ(err.error().Err, "Invalid packet format");
  auto r = conn.Compare(NewCompareRequest("o=x", "cn", "a", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Err, "Invalid packet format");
}

}  // namespace
}  // namespace quellis::ldapclient
