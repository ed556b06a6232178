// Effective privileges and the background-process trigger against the fake directory server: the
// exact request bytes, how the fixed-offset answer is read, and every way the answer is refused.
#include "ldapclient/privileges.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "ldapclient/fakedir_conn_testing.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using testpeers::Reply;
using testpeers::Rule;
using testsupport::Hex;

// Short-form TLV (every element of these tests is shorter than 128 octets).
std::string Tlv(unsigned char tag, const std::string& content) {
  // The length is a single octet, so content must stay below 128: Tlv(0x04, "cn") gives 04 02 63
  // 6E.
  return std::string(1, static_cast<char>(tag)) + std::string(1, static_cast<char>(content.size())) + content;
}

// The protocol operation and the controls of a received message, as raw bytes.
struct Envelope {
  std::string op;
  // Includes the A0 header; empty when the message ends with the operation.
  std::string controls;
};
Envelope Split(const std::string& raw) {
  // 30 LL 02 01 ID <op> [<controls>]: the message's own length may be in the long form; its ID is
  // below 128 and the operation is short.
  auto l0 = static_cast<unsigned char>(raw[1]);
  // With a short length the operation starts at 2 + 0 + 3 = 5. With length octets 81 LL, one more
  // octet follows the first, so it starts at 6.
  size_t pos = 2 + (l0 & 0x80 ? (l0 & 0x7F) : 0) + 3;
  // The 2 added are the operation's own tag and length octets, which stay part of the returned
  // slice.
  size_t opLen = 2 + static_cast<unsigned char>(raw[pos + 1]);
  return Envelope{raw.substr(pos, opLen), raw.substr(pos + opLen)};
}

// The 81 element is written even for an empty value, as 81 00.
std::string ExpectedOp(std::string_view oid, const std::string& value) {
  return Tlv(0x77, Tlv(0x80, std::string(oid)) + Tlv(0x81, value));
}

// A response value V as the server lays it out: 14 octets, n, 6 octets, then nine octets per rights
// entry of which the last holds the rights.
std::string AnswerValue(const std::vector<uint8_t>& rights, int count = -1) {
  // The filler is nonzero on purpose: a count read from a neighbouring octet would be 0x5A = 90,
  // more than the names asked for, and the decode would fail.
  std::string v(14, '\x5A');
  // A negative count means the true number of entries. Passing one explicitly lets a test announce
  // more entries than the value holds.
  v.push_back(static_cast<char>(count < 0 ? rights.size() : static_cast<size_t>(count)));
  v.append(6, '\x5A');
  for (uint8_t r : rights) {
    // Eight zero octets come before the rights, so reading the wrong octet of an entry would show
    // no rights at all.
    v.append(8, '\x00');
    v.push_back(static_cast<char>(r));
  }
  return v;
}

class PrivilegesTest : public testing::FakeDirConnTest {
 protected:
  // ASSERT_TRUE needs a void function and leaves only this helper: on a failure here the calling
  // test carries on.
  void ScriptPrivileges(const Reply& reply) {
    ASSERT_TRUE(fake_->Script(Rule().Op("extended").Oid(std::string(GetEffectivePrivilegesOID)).Then(reply)));
  }

  // The one request received, split.
  Envelope OnlyRequest() {
    // Uses EXPECT because a fatal assertion can't be used in a function that returns a value. On
    // failure the caller gets an empty Envelope, whose comparison then fails as well.
    auto reqs = fake_->WaitForRequests(1);
    EXPECT_TRUE(reqs) << reqs.error();
    if (!reqs || reqs->empty()) return {};
    // Takes the latest request, so a test that sends several has to clear the earlier ones first.
    return Split(reqs->back().raw);
  }
};

TEST_F(PrivilegesTest, RequestBytesAndAnswerOfEntryAndAttributeRights) {
  // 0x1F is 1 + 2 + 4 + 8 + 16, the five lowest entry rights. 0x23 is 1 + 2 + 32, which for an
  // attribute means compare, read and supervisor.
  ScriptPrivileges(Reply::Extended(0).Value(AnswerValue({0x1F, 0x23})));
  auto result = GetEffectivePrivileges(
      *conn_,
      NewGetEffetctivePrivilegesRequest("cn=admin,o=org", "t=tree", {"[Entry Rights]", "cn"}, std::nullopt));
  ASSERT_TRUE(result) << result.error().Text();

  Envelope sent = OnlyRequest();
  // The expected value is written out by hand instead of with EffectivePrivilegesRequestPacket, so
  // a mistake in the builder can't hide in both sides of the comparison.
  const std::string value = Tlv(0x04, "cn=admin,o=org") + Tlv(0x04, "t=tree") +
                            Tlv(0x30, Tlv(0x04, "[Entry Rights]") + Tlv(0x04, "cn"));
  EXPECT_EQ(Hex(sent.op), Hex(ExpectedOp("2.16.840.1.113719.1.27.100.103", value)));
  EXPECT_EQ(sent.controls, "") << "no control list: no Controls element";

  // Fatal, because the lines below index both items.
  ASSERT_EQ(result->size(), 2u);
  // get_if gives null when the variant holds the other record type, so the check after it proves
  // that the name "[Entry Rights]" selected the entry kind.
  auto* entry = std::get_if<GetEffectivePrivilegesEntryResponse>(&(*result)[0]);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->Attribute, "[Entry Rights]");
  EXPECT_TRUE(entry->Privileges.Browse && entry->Privileges.Create && entry->Privileges.Delete &&
              entry->Privileges.Rename && entry->Privileges.Supervisor);
  EXPECT_FALSE(entry->Privileges.InheritACL);
  EXPECT_FALSE(entry->Privileges.EntryRBS);
  auto* attr = std::get_if<GetEffectivePrivilegesResponse>(&(*result)[1]);
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->Attribute, "cn");
  EXPECT_TRUE(attr->Privileges.Compare && attr->Privileges.Read && attr->Privileges.Supervisor);
  EXPECT_FALSE(attr->Privileges.Write || attr->Privileges.Self || attr->Privileges.InheritACL ||
               attr->Privileges.AttrRBS);
}

TEST_F(PrivilegesTest, ControlsAreAttachedWheneverTheRecordCarriesAList) {
  struct Case {
    std::optional<ControlList> controls;
    std::string expected;
  };
  const std::string authz = "dn:uid=adams,ou=people,o=org";
  // A present but empty list still yields the element A0 00. The proxied authorization control is
  // a sequence of its OID, the criticality TRUE (01 01 FF) and the identity as an OCTET STRING.
  const Case cases[] = {
      {ControlList{}, Tlv(0xA0, "")},
      {ControlList{NewControlProxiedAuth(authz)},
       Tlv(0xA0, Tlv(0x30, Tlv(0x04, "2.16.840.1.113730.3.4.18") + "\x01\x01\xFF" + Tlv(0x04, authz)))},
  };
  for (const auto& c : cases) {
    // Drops the request of the previous pass, so that OnlyRequest waits for and splits the one
    // sent in this pass.
    ASSERT_TRUE(fake_->ClearRequests());
    ScriptPrivileges(Reply::Extended(0).Value(AnswerValue({0x10})));
    auto result = GetEffectivePrivileges(
        *conn_, NewGetEffetctivePrivilegesRequest("cn=u,o=org", "t=x", {"[Entry Rights]"}, c.controls));
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(Hex(OnlyRequest().controls), Hex(c.expected));
  }
}

TEST_F(PrivilegesTest, RightsOctetMeansDifferentRightsForEntryAndAttribute) {
  struct Case {
    std::string name;
    uint8_t rights;
    bool entryKind;
    bool supervisor;
    // Any right besides supervisor; the RBS flags are left out of the check, as one octet can't
    // carry bit 30.
    bool anyOther;
  };
  // The same octet is tried under both kinds of name, since 16 and 32 swap their meaning between
  // an entry and an attribute. The row in lower case shows that the special name is matched
  // exactly.
  const Case cases[] = {
      {"[Entry Rights]", 0x10, true, true, false},    // 16: entry supervisor
      {"[Entry Rights]", 0x20, true, false, false},   // 32: nothing for an entry
      {"cn", 0x20, false, true, false},               // 32: attribute supervisor
      {"cn", 0x10, false, false, false},              // 16: nothing for an attribute
      {"[entry rights]", 0x10, false, false, false},  // other letter case: an attribute name
      {"[Entry Rights]", 0x40, true, false, true},    // inheritACL only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + std::to_string(c.rights));
    ScriptPrivileges(Reply::Extended(0).Value(AnswerValue({c.rights})));
    auto result = GetEffectivePrivileges(
        *conn_, NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {c.name}, std::nullopt));
    ASSERT_TRUE(result) << result.error().Text();
    ASSERT_EQ(result->size(), 1u);
    // Asking for the wrong alternative would give a null pointer, so the expected kind has to be
    // settled before any flag is read.
    if (c.entryKind) {
      auto* e = std::get_if<GetEffectivePrivilegesEntryResponse>(&(*result)[0]);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Privileges.Supervisor, c.supervisor);
      EXPECT_EQ(e->Privileges.Browse || e->Privileges.Create || e->Privileges.Delete ||
                    e->Privileges.Rename || e->Privileges.InheritACL,
                c.anyOther);
    } else {
      auto* a = std::get_if<GetEffectivePrivilegesResponse>(&(*result)[0]);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->Attribute, c.name);
      EXPECT_EQ(a->Privileges.Supervisor, c.supervisor);
      EXPECT_EQ(a->Privileges.Compare || a->Privileges.Read || a->Privileges.Write || a->Privileges.Self ||
                    a->Privileges.InheritACL,
                c.anyOther);
    }
  }
}

TEST_F(PrivilegesTest, NoNamesSendsNoSequence) {
  // No entries gives a value of exactly 21 octets with n = 0, the shortest that decodes. The
  // outcome is an empty list, not an error.
  ScriptPrivileges(Reply::Extended(0).Value(AnswerValue({})));
  auto result =
      GetEffectivePrivileges(*conn_, NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {}, std::nullopt));
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(Hex(OnlyRequest().op),
            Hex(ExpectedOp("2.16.840.1.113719.1.27.100.103", Tlv(0x04, "cn=u") + Tlv(0x04, "t=x"))));
}

TEST_F(PrivilegesTest, AnswersThatDoNotDecodeGiveUnexpectedResponse) {
  struct Case {
    const char* what;
    Reply reply;
    std::vector<std::string> names;
  };
  // Each row but the first fails a different check in the decoder. 14 octets leave no count at
  // index 14; n = 1 exceeds zero names; n = 2 exceeds one name. The last has enough names, but its
  // single entry makes 30 octets where n = 2 needs 39. The first row never gets that far, because
  // there is no value to decode.
  const std::vector<Case> cases = {
      {"no response value", Reply::Extended(0), {"cn"}},
      {"value of 14 octets", Reply::Extended(0).Value(std::string(14, '\0')), {"cn"}},
      {"n = 1 without names", Reply::Extended(0).Value(AnswerValue({0x10})), {}},
      {"n above the names asked", Reply::Extended(0).Value(AnswerValue({0x10, 0x10})), {"cn"}},
      {"value shorter than its n announces",
       Reply::Extended(0).Value(AnswerValue({0x10}, 2).substr(0, 21 + 9 + 8)),
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptPrivileges(c.reply);
    auto result =
        GetEffectivePrivileges(*conn_, NewGetEffetctivePrivilegesRequest("cn=u", "t=x", c.names, {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().ResultCode, ErrorUnexpectedResponse);
    EXPECT_EQ(result.error().Err, "Unexpected Response");
  }
}

TEST_F(PrivilegesTest, ServerResultAndReplyOfAnotherKindAreErrors) {
  // A nonzero result code comes back unchanged as ResultCode, with the server's message as Err.
  ScriptPrivileges(Reply::Extended(50).Message("no access"));
  auto refused = GetEffectivePrivileges(*conn_, NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {"cn"}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, 50);
  EXPECT_EQ(refused.error().Err, "no access");

  // The result code is 0, so what makes this reply an error is its operation tag, 7, which also
  // appears in the text.
  ScriptPrivileges(Reply::Result(0).OpTag(7));
  auto other = GetEffectivePrivileges(*conn_, NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {"cn"}, {}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().ResultCode, ErrorUnexpectedResponse);
  EXPECT_EQ(other.error().Err, "Unexpected Response: 7");
}

TEST_F(PrivilegesTest, ClosedConnectionIsAnError) {
  // The connection is dropped in place of a reply, while the first call is waiting for its answer.
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Close(testpeers::CloseMode::kAbort)));
  auto result = GetEffectivePrivileges(*conn_, NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {"cn"}, {}));
  ASSERT_FALSE(result);
  // A second call on the dropped connection must fail too instead of waiting for a reply. Only
  // here is the exact code checked; for the first call any error will do.
  auto after = GetEffectivePrivileges(*conn_, NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {"cn"}, {}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().ResultCode, ErrorNetwork);
}

TEST_F(PrivilegesTest, TriggerQuandleRequestBytes) {
  struct Case {
    std::string serverDN;
    std::optional<ControlList> controls;
    std::string value;
    std::string controlBytes;
  };
  // An empty server name gives a request value with no content, not an empty OCTET STRING inside
  // it. The last two rows differ only in the controls: no list adds no bytes, an empty list adds
  // A0 00.
  const Case cases[] = {
      {"", std::nullopt, "", ""},
      {"cn=server,o=org", std::nullopt, Tlv(0x04, "cn=server,o=org"), ""},
      {"cn=server,o=org", ControlList{}, Tlv(0x04, "cn=server,o=org"), Tlv(0xA0, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverDN);
    ASSERT_TRUE(fake_->ClearRequests());
    // A response value, if any, is ignored.
    ASSERT_TRUE(fake_->Script(Rule()
                                  .Op("extended")
                                  .Oid(std::string(TriggerQuandleOID))
                                  .Then(Reply::Extended(0).Value("\x30\x00"))));
    // Despite its name, err is a std::expected: true means success, and error() may be read only
    // when it is false.
    auto err = TriggerQuandle(*conn_, NewTriggerQuandleRequest(c.serverDN, c.controls));
    EXPECT_TRUE(err) << err.error().Text();
    Envelope sent = OnlyRequest();
    EXPECT_EQ(Hex(sent.op), Hex(ExpectedOp("2.16.840.1.113719.1.27.100.49", c.value)));
    EXPECT_EQ(Hex(sent.controls), Hex(c.controlBytes));
  }
}

TEST_F(PrivilegesTest, TriggerQuandleGivesTheServersResult) {
  // The rule names no OID, so it isn't tied to the trigger's own identifier.
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Extended(53).Message("busy"))));
  auto err = TriggerQuandle(*conn_, NewTriggerQuandleRequest("cn=s", std::nullopt));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().ResultCode, 53);
  // Again code 0 with a foreign tag, now 9: the kind of reply is checked for the trigger as well,
  // although its value is ignored.
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(Reply::Result(0).OpTag(9))));
  err = TriggerQuandle(*conn_, NewTriggerQuandleRequest("cn=s", std::nullopt));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Err, "Unexpected Response: 9");
}

TEST_F(PrivilegesTest, BothRunAtOnceOnOneConnectionWithRepliesOutOfOrder) {
  // The privileges answer is held until the trigger has arrived, so the trigger's reply comes first.
  ScriptPrivileges(Reply::Extended(0).Value(AnswerValue({0x10})).HoldUntil(2));
  ASSERT_TRUE(
      fake_->Script(Rule().Op("extended").Oid(std::string(TriggerQuandleOID)).Then(Reply::Extended(0))));
  // launch::async forces a separate thread. With the default policy the call could be deferred
  // until get(), and the wait below would see no request.
  auto privileges = std::async(std::launch::async, [&] {
    return GetEffectivePrivileges(*conn_,
                                  NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {"[Entry Rights]"}, {}));
  });
  // Makes sure the privileges request arrived first. The trigger is then the second request, the
  // one that releases the held answer.
  ASSERT_TRUE(fake_->WaitForRequests(1));
  // Returns while the privileges call is still waiting, so its reply has to be matched to the
  // right caller and not handed to the older request.
  EXPECT_TRUE(TriggerQuandle(*conn_, NewTriggerQuandleRequest("", std::nullopt)));
  auto result = privileges.get();
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_EQ(result->size(), 1u);
  // std::get throws if the item is of the attribute kind, which would fail the test as well.
  EXPECT_TRUE(std::get<GetEffectivePrivilegesEntryResponse>((*result)[0]).Privileges.Supervisor);
}

}  // namespace
}  // namespace quellis::ldapclient
