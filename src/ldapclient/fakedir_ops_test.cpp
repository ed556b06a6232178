// The directory operations against the fake directory server (tests/peers): replies slapd never sends,
// and the bytes of the requests as they arrive on the wire.
#include <gtest/gtest.h>

#include "ldapclient/conn.hpp"
#include "ldapclient/extended.hpp"
#include "peers/fakedir_peer.hpp"
#include "support/fake_conn.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using testpeers::CloseMode;
using testpeers::FakeDirPeer;
using testpeers::Reply;
using testpeers::Rule;
using testsupport::Hex;
using testsupport::Unhex;

// One server serves the whole suite through the static pointers, while each test gets its own
// connection in conn_, so a test that breaks its connection leaves the next one unaffected.
class FakeDirOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto peer = FakeDirPeer::Start();
    if (!peer) {
      // Keeps the reason so that SetUp can show it in the failure of each test; fake_ stays null
      // in this case.
      startError_ = new std::string(peer.error());
      return;
    }
    fake_ = peer->release();
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fake_) << (startError_ ? *startError_ : "no fake directory server");
    // Rules and recorded requests outlive a test because the server does, so both are cleared
    // before the new connection is made; ReceivedAfterId(0) then means the first request of the
    // current test.
    ASSERT_TRUE(fake_->ClearScript());
    ASSERT_TRUE(fake_->ClearRequests());
    auto ctx = NewClientContext({testpeers::ReadTextFile(fake_->CaFile())});
    ASSERT_TRUE(ctx) << ctx.error();
    auto conn = DialTLS("tcp", fake_->Address(), TLSConfig{.ctx = *ctx, .serverName = ""});
    ASSERT_TRUE(conn) << conn.error().Text();
    conn_ = *conn;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  // A failed ASSERT returns from this helper alone, so the calling test is marked failed but runs
  // on.
  void Script(const Rule& rule) { ASSERT_TRUE(fake_->Script(rule)); }

  // The protocol operation and controls of the n-th request received, as hex (the envelope's ID cut).
  std::string ReceivedAfterId(size_t n) {
    // n counts from zero, so request n exists once n + 1 requests have arrived. Failures come back
    // as text, which a comparison with the expected hex then prints.
    auto requests = fake_->WaitForRequests(n + 1);
    if (!requests) return "no request: " + requests.error();
    ber::DecodeResult d = ber::Decode((*requests)[n].raw);
    if (!d.ok() || d.packet.children.size() < 2) return "undecodable";
    std::string out;
    // Child 0 is the message ID. The remaining children are encoded again and joined with a space,
    // so a Controls element shows up as a second group after the operation.
    for (size_t i = 1; i < d.packet.children.size(); ++i) {
      if (!out.empty()) out += " ";
      out += Hex(d.packet.children[i].Encode());
    }
    return out;
  }

  static FakeDirPeer* fake_;
  static std::string* startError_;
  ConnPtr conn_;
};

FakeDirPeer* FakeDirOps::fake_ = nullptr;
std::string* FakeDirOps::startError_ = nullptr;

TEST_F(FakeDirOps, SendRequestReturnsTheWholeReply) {
  // A SEQUENCE with its length in four octets: six octets of content, the string "A" (04 01 41)
  // and the integer 7 (02 01 07).
  std::string value = Unhex("30 84 00 00 00 06 04 01 41 02 01 07");
  Script(Rule().Op("extended").Oid("2.16.840.1.113719.1.27.100.3").Then(Reply::Extended(0).Value(value)));
  std::vector<ber::Packet> fields;
  fields.push_back(TextField("o=a"));
  // 300 is 0x012C, which appears in the expected request as 04 02 01 2C: two content octets under
  // tag 4 in place of the INTEGER tag.
  fields.push_back(IntegerUnderTag4(300));
  auto reply = conn_->SendRequest(NewExtendedRequest("2.16.840.1.113719.1.27.100.3", std::move(fields)));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(ResponseValue(*reply), value);
  auto walked = WalkResponseValue(*ResponseValue(*reply));
  ASSERT_TRUE(walked);
  EXPECT_EQ(*walked, (std::vector<std::string>{"A", "\x07"}));
  // The flat request value, and no Controls element.
  EXPECT_EQ(ReceivedAfterId(0),
            "77 29 80 1C 32 2E 31 36 2E 38 34 30 2E 31 2E 31 31 33 37 31 39 2E 31 2E 32 37 2E 31 30 30 2E 33 "
            "81 09 04 03 6F 3D 61 04 02 01 2C");
}

TEST_F(FakeDirOps, RepliesOfAnotherKind) {
  // An extended request answered with a modify response.
  Script(Rule().Op("extended").Then(Reply::Result().OpTag(7)));
  auto ext = conn_->SendRequest(NewExtendedRequest("1.2.3"));
  ASSERT_FALSE(ext);
  EXPECT_TRUE(IsErrorWithCode(&ext.error(), ErrorUnexpectedResponse));
  EXPECT_EQ(ext.error().Err, "Unexpected Response: 7");

  // An add answered with a modify response is not a success.
  Script(Rule().Op("add").Then(Reply::Result().OpTag(7)));
  ::testing::internal::CaptureStderr();
  // Add reports the code to its caller and the text on stderr, so stderr is captured around just
  // this call and given back before the checks.
  auto add = conn_->Add(NewAddRequest("cn=x,o=org", {}));
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(IsErrorWithCode(add, ErrorUnexpectedResponse));
  EXPECT_NE(log.find("Unexpected Response: 7"), std::string::npos);

  // Compare: a plain error without a result code.
  Script(Rule().Op("compare").Then(Reply::Result().OpTag(9)));
  auto cmp = conn_->Compare(NewCompareRequest("o=org", "o", "org", std::nullopt));
  ASSERT_FALSE(cmp);
  EXPECT_FALSE(cmp.error().IsLDAPError());
  EXPECT_EQ(cmp.error().Err, "unexpected Response: 9");

  // Password modify: no result and 205.
  Script(Rule().Op("extended").Then(Reply::Result().OpTag(9)));
  auto [pw, pwErr] = conn_->PasswordModify(NewPasswordModifyRequest("", "", "", std::nullopt));
  EXPECT_FALSE(pw);
  EXPECT_TRUE(IsErrorWithCode(pwErr, ErrorUnexpectedResponse));
  EXPECT_EQ(pwErr->Err, "unexpected Response: 9");

  // The connection is still fine for the tree's default answers.
  auto same = conn_->Compare(NewCompareRequest("o=org", "o", "org", std::nullopt));
  // The first check is that the call succeeded, the second that the compared value matched.
  ASSERT_TRUE(same);
  EXPECT_TRUE(*same);
}

// The calls run in the order of the indexes below, so a call added in the middle shifts the later
// expectations.
TEST_F(FakeDirOps, RequestsOnTheWire) {
  ASSERT_FALSE(conn_->Del(NewDelRequest("o=x", {})));  // the tree has no o=x: 32, but the bytes count here
  ASSERT_FALSE(conn_->ModifyDN(NewModifyDNRequest("o=x", "o=y", false, "", std::nullopt)));
  ASSERT_FALSE(conn_->ModifyDN(NewModifyDNRequest("o=x", "o=y", true, "o=org", ControlList{})));
  (void)conn_->Compare(NewCompareRequest("o=org", "o", "org", ControlList{}));
  ASSERT_FALSE(conn_->Modify(NewModifyRequest("o=x", {})));
  (void)conn_->PasswordModify(NewPasswordModifyRequest("cn=u", "", "n", std::nullopt));

  // A delete has no inner elements: the DN itself is the content under application tag 10 (0x40 +
  // 10 = 4A).
  EXPECT_EQ(ReceivedAfterId(0), "4A 03 6F 3D 78");
  EXPECT_EQ(ReceivedAfterId(1), "6C 0D 04 03 6F 3D 78 04 03 6F 3D 79 01 01 00");
  // Compared with the request before, true is sent as 01, the new superior follows under tag 80,
  // and an empty ControlList gives an empty Controls element A0 00 where std::nullopt gives none.
  EXPECT_EQ(ReceivedAfterId(2), "6C 14 04 03 6F 3D 78 04 03 6F 3D 79 01 01 01 80 05 6F 3D 6F 72 67 A0 00");
  EXPECT_EQ(ReceivedAfterId(3), "6E 11 04 05 6F 3D 6F 72 67 30 08 04 01 6F 04 03 6F 72 67 A0 00");
  EXPECT_EQ(ReceivedAfterId(4), "66 07 04 03 6F 3D 78 30 00");
  // The empty old password is left out: the value holds the user under 80 and the new password
  // under 82, with nothing under 81.
  EXPECT_EQ(ReceivedAfterId(5),
            "77 26 80 17 31 2E 33 2E 36 2E 31 2E 34 2E 31 2E 34 32 30 33 2E 31 2E 31 31 2E 31 "
            "81 0B 30 09 80 04 63 6E 3D 75 82 01 6E");
}

TEST_F(FakeDirOps, SearchTakesFirstReferralAndKeepsEntriesOnFailure) {
  Script(Rule()
             .Op("search")
             .Then(Reply::Entry("cn=a,o=org", {{"cn", {"a", "b"}}, {"blob", {std::string("\x00\x01", 2)}}}))
             .Then(Reply::Reference({"ldap://one/o=org", "ldap://two/o=org"}))
             .Then(Reply::Result(0)));
  auto [r, err] =
      conn_->Search(NewSearchRequest("o=org", ScopeWholeSubtree, NeverDerefAliases, SearchBound::Collected(),
                                     0, false, "(objectClass=*)", {}, {}));
  ASSERT_FALSE(err) << err->Text();
  ASSERT_EQ(r.Entries.size(), 1u);
  EXPECT_EQ(r.Entries[0].GetAttributeValues("cn"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.Entries[0].Attributes[1].ByteValues(), std::vector<std::string>{std::string("\x00\x01", 2)});
  // Of the two addresses in the one reference, just the first is kept.
  EXPECT_EQ(r.Referrals, std::vector<std::string>{"ldap://one/o=org"});

  // The server drops the connection in the middle of a search: what arrived stays.
  Script(Rule().Op("search").Then(Reply::Entry("cn=a,o=org", {{"cn", {"a"}}})).Close(CloseMode::kAbort));
  auto [partial, failed] =
      conn_->Search(NewSearchRequest("o=org", ScopeWholeSubtree, NeverDerefAliases, SearchBound::Collected(),
                                     0, false, "(objectClass=*)", {}, {}));
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->IsLDAPError());
  EXPECT_TRUE(failed->Err.starts_with("unable to read LDAP response packet: ")) << failed->Err;
  EXPECT_EQ(partial.Entries.size(), 1u);
  // The dropped connection is not reopened: a later operation fails with ErrorNetwork.
  auto later = conn_->Del(NewDelRequest("o=x", {}));
  EXPECT_TRUE(IsErrorWithCode(later, ErrorNetwork));
}

TEST_F(FakeDirOps, PasswordModifyReferral) {
  Script(Rule().Op("extended").Then(Reply::Extended(10).Referral({"ldap://other/", "ldap://third/"})));
  auto [r, err] = conn_->PasswordModify(NewPasswordModifyRequest("cn=u", "", "n", std::nullopt));
  EXPECT_TRUE(IsErrorWithCode(err, LDAPResultReferral));
  // A referral gives both an error and a result, since the result carries the address.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Referral, "ldap://other/");

  // 30 05 wraps 80 03 and the three letters abc; tag 80 is the generated password in the reply to
  // a request that names no new one.
  Script(Rule().Op("extended").Then(Reply::Extended(0).Value(Unhex("30 05 80 03 61 62 63"))));
  auto [g, gErr] = conn_->PasswordModify(NewPasswordModifyRequest("cn=u", "", "", std::nullopt));
  ASSERT_FALSE(gErr);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GeneratedPassword, "abc");
}

}  // namespace
}  // namespace quellis::ldapclient
