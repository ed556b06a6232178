// The certificate-service operations: the exact request bytes as the fake directory server receives
// them, the reply text, every failure, and many operations at once on one connection.
#include "ldapclient/certificates.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "ldapclient/extended_testing.hpp"
#include "ldapclient/fakedir_conn_testing.hpp"
#include "support/fake_conn.hpp"
#include "support/hex.hpp"

namespace quellis::ldapclient {
namespace {

using testing::ExtendedOp;
using testing::SplitRequest;
using testing::Tlv;
using testpeers::Reply;
using testpeers::Rule;
using testsupport::Hex;
using testsupport::Unhex;

// GoogleTest builds a new fixture object for each test, so a test that spells out message ID 01
// counts on its operation being the first request on the connection.
class CertificatesTest : public testing::FakeDirConnTest {
 protected:
  // The raw bytes of the last request received.
  std::string LastRaw() {
    // Waits rather than peeks, because the fake server records requests on its own side of the
    // socket. With several recorded requests the last one counts. A loop that wants the bytes of
    // its current case calls ClearRequests first, so that this wait cannot be met by an older
    // request.
    auto reqs = fake_->WaitForRequests(1);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string. The streamed error() is evaluated only when the check fails,
    // which is the only time an error exists.
    EXPECT_TRUE(reqs) << reqs.error();
    if (!reqs || reqs->empty()) return {};
    return reqs->back().raw;
  }
  // Returns void, as ASSERT_TRUE requires. The rule matches extended requests of whatever name, so
  // one helper serves tests of different services.
  void ScriptReply(const Reply& reply) { ASSERT_TRUE(fake_->Script(Rule().Op("extended").Then(reply))); }
};

TEST_F(CertificatesTest, ServerChainRequestBytes) {
  auto text = GetServerChain(*conn_, GetServerChainRequest{"getChain", "{}", {}});
  ASSERT_TRUE(text) << text.error().Text();
  const std::string raw = LastRaw();
  // 55 is the 2-octet outer header plus 0x35 = 53 octets of content: 3 for the message ID, 2 for
  // the 77 header and 0x30 = 48 for the operation.
  EXPECT_EQ(raw.size(), 55u);
  // The 48 octets of the operation are 2 + 30 for the request name under tag 80 and 2 + 14 for tag
  // 81. Those 14 are the verb (2 + 8) followed directly by the payload (2 + 2), with no SEQUENCE
  // around the pair.
  EXPECT_EQ(Hex(raw), "30 35 02 01 01 77 30 80 1E " + Hex("2.16.840.1.113719.1.27.100.105") +
                          " 81 0E 04 08 " + Hex("getChain") + " 04 02 7B 7D");
}

TEST_F(CertificatesTest, EmptyFieldsAreSentAndLongOnesTakeTheLongForm) {
  // 200 octets is past 127, the largest length that fits in one octet, so the enclosing lengths
  // must grow as well as the payload's own.
  const std::string payload(200, 'p');
  const std::string oid = Hex("2.16.840.1.113719.1.27.100.107");
  struct Case {
    const char* what;
    std::string verb;
    std::string payload;
    std::string message;
  };
  // The order of the cases matters: both run on one connection, so they carry message IDs 01 and
  // 02. In the second, the payload takes 3 + 200 = 203 octets and the empty verb 2, giving CD =
  // 205. With its 3-octet header and the 32 octets of the name that makes F0 = 240, and with
  // another 3-octet header and the message ID, F6 = 246. Each of these lengths is above 127 and so
  // needs the 81 prefix.
  const Case cases[] = {
      {"empty verb and payload", "", "", "30 2B 02 01 01 77 26 80 1E " + oid + " 81 04 04 00 04 00"},
      {"200-octet payload", "", payload,
       "30 81 F6 02 01 02 77 81 F0 80 1E " + oid + " 81 81 CD 04 00 04 81 C8 " + Hex(payload)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the recorded requests but does not restart the message IDs, which is why the second
    // case still expects 02.
    ASSERT_TRUE(fake_->ClearRequests());
    ASSERT_TRUE(GetUserCertificates(*conn_, GetUserCertRequest{c.verb, c.payload, {}}));
    EXPECT_EQ(Hex(LastRaw()), c.message);
  }
}

TEST_F(CertificatesTest, ControlsOnlyWhenTheListHasSome) {
  const std::string authz = "dn:uid=adams,ou=people,o=org";
  struct Case {
    const char* what;
    ControlList controls;
    std::string expected;
  };
  // Conn::Exchange leaves the Controls element out only for a null pointer, so an empty list has
  // to be told apart before it gets there. In the second case A0 wraps the list and 30 the single
  // control: its type, the criticality 01 01 FF (true) and the authorization identity as an OCTET
  // STRING.
  const Case cases[] = {
      {"empty list: no Controls element", {}, ""},
      {"proxied authorization",
       {NewControlProxiedAuth(authz)},
       Hex(Tlv(0xA0,
               Tlv(0x30, Tlv(0x04, "2.16.840.1.113730.3.4.18") + Unhex("01 01 FF") + Tlv(0x04, authz))))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fake_->ClearRequests());
    ASSERT_TRUE(IssueCRL(*conn_, IssueCRLRequest{"issueCRL", "{}", c.controls}));
    EXPECT_EQ(Hex(SplitRequest(LastRaw()).controls), c.expected);
  }
}

TEST_F(CertificatesTest, ReplyText) {
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
  };
  // The cases follow the position of the first brace. In "ab{x}" it is at index 2, so two octets
  // go. In "{a" it is at index 0 and nothing is cut. "abc" has none and is kept whole, so a reply
  // that is not JSON still reaches the caller. The unbalanced "{a" also shows that the text is not
  // parsed.
  const std::vector<Case> cases = {
      {"text ahead of the brace is cut", Reply::Extended(0).Value("ab{x}"), "{x}"},
      {"cut at the first of two braces", Reply::Extended(0).Value("x{a}{b}"), "{a}{b}"},
      {"a value that begins with the brace stays whole", Reply::Extended(0).Value("{a"), "{a"},
      {"a value without a brace stays whole", Reply::Extended(0).Value("abc"), "abc"},
      {"no value: empty text", Reply::Extended(0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptReply(c.reply);
    auto text = GetCRLs(*conn_, GetCRLsRequest{"getCRLs", "{}", {}});
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, c.text);
  }
}

TEST_F(CertificatesTest, TheFirstValueTaggedElevenOfAnyClassIsTheReply) {
  // An application-class [11] ahead of the context-class one: the first is taken.
  const std::string op =
      Unhex("0A 01 00 04 00 04 00") + Tlv(0x4B, "{\"first\":1}") + Tlv(0x8B, "{\"second\":2}");
  // Built by hand, since the reply needs two elements numbered 11: 4B is application class (40 +
  // 0B) and 8B context class (80 + 0B). Ahead of them stand result code 0, an empty matched DN and
  // an empty message. The message ID must be 01, that of the request below, for the reply to be
  // matched to it.
  ScriptReply(Reply::Raw(Tlv(0x30, Unhex("02 01 01") + Tlv(0x78, op))));
  auto text = GetTrustedRootCertificates(*conn_, GetTrustedRootCertRequest{"getCertificates", "{}", {}});
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "{\"first\":1}");
}

TEST_F(CertificatesTest, ReplyHoldingOnlyItsMessageId) {
  // A SEQUENCE of 3 octets with message ID 1 and nothing after it. The ID is valid, so the reply
  // reaches the waiting call, and the failure comes from the missing protocol operation rather
  // than from decoding.
  ScriptReply(Reply::Raw(Unhex("30 03 02 01 01")));
  auto text = GetMirtleCACert(*conn_, GetMirtleCACertRequest{"getCACertificate", "{}", {}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(IsErrorWithCode(&text.error(), ErrorNetwork));
  EXPECT_EQ(text.error().Err, "Invalid packet format");
}

TEST_F(CertificatesTest, RefusalsAndRepliesOfAnotherKind) {
  ScriptReply(Reply::Extended(53).MatchedDn("cn=ca,o=x").Message("CA busy").Value("{\"ignored\":1}"));
  auto refused = RevokeCACertificate(*conn_, RevokeCACertRequest{"revokeCertificate", "{}", {}});
  ASSERT_FALSE(refused);
  // A result code from the server counts as an LDAP error, unlike failures of the transport. The
  // scripted value must not turn the refusal into text.
  EXPECT_TRUE(refused.error().IsLDAPError());
  EXPECT_EQ(refused.error().ResultCode, 53);
  EXPECT_EQ(refused.error().MatchedDN, "cn=ca,o=x");
  EXPECT_EQ(refused.error().Err, "CA busy");

  // Result code 0 on purpose: a successful result under the wrong operation tag must still fail.
  // It runs on the connection that has just carried a refusal, so it also shows that a refusal
  // leaves the connection usable.
  ScriptReply(Reply::Result(0).OpTag(5));
  auto other =
      ValidateUserCertificate(*conn_, ValidateUserCertificateRequest{"validateCertificate", "{}", {}});
  ASSERT_FALSE(other);
  EXPECT_TRUE(IsErrorWithCode(&other.error(), ErrorUnexpectedResponse));
  EXPECT_EQ(other.error().Err, "Unexpected Response: 5");
}

TEST_F(CertificatesTest, ClosedConnection) {
  conn_->Close();
  auto text = GetServerCertificate(*conn_, GetServerCertRequest{"getCertificates", "{}", {}});
  ASSERT_FALSE(text);
  EXPECT_TRUE(IsErrorWithCode(&text.error(), ErrorNetwork));
  // The connection's own error comes through unchanged. Its text differs from "ldap: response
  // channel closed", which Conn::Exchange gives when a request was sent but its queue ended
  // without a response.
  EXPECT_EQ(text.error().Err, "ldap: connection closed");
}

TEST_F(CertificatesTest, SocketDroppedWhileWaiting) {
  // The rule acts once the request has arrived, so the call is already past sending and fails
  // while it waits for its reply.
  ASSERT_TRUE(fake_->Script(Rule().Op("extended").Close(testpeers::CloseMode::kAbort)));
  const std::string secret = "s3cret-backup-password";
  auto text = BackupServerCert(
      *conn_, BackupServerCertRequest{"backupCertificate", "{\"password\":\"" + secret + "\"}", {}});
  ASSERT_FALSE(text);
  EXPECT_FALSE(text.error().IsLDAPError());
  // Only the prefix is compared, because the rest is the text of the read failure and depends on
  // how the system reports the dropped socket.
  EXPECT_TRUE(text.error().Err.starts_with("unable to read LDAP response packet: ")) << text.error().Err;
  // The payload carries a password, and callers may log error texts, so no part of the request may
  // be quoted in them.
  EXPECT_EQ(text.error().Text().find(secret), std::string::npos);
}

// Runs on FakeConn instead of the fake server, so that each outcome of the wait can be set
// directly. Once sendMessage succeeds, a guard in Conn::Exchange calls finishMessage on every
// return. A return path that skipped it would leave the request registered.
TEST(CertificateExchange, TheRequestIsReleasedOnEveryWayOut) {
  using testsupport::FakeConn;
  struct Case {
    const char* what;
    FakeConn::Replies replies;
    // True for an error made by PlainError, which is passed on as it came. The two errors that the
    // exchange makes itself through NewError are not plain.
    bool plain;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"socket failed while waiting",
                   {testsupport::Failure(PlainError("unable to read LDAP response packet: EOF"))},
                   true,
                   "unable to read LDAP response packet: EOF"});
  // With no replies Receive yields nothing, which is the closed queue. The next case does deliver
  // a response, but one with neither error nor packet, so ReadPacket is what fails.
  cases.push_back({"response queue closed", {}, false, "ldap: response channel closed"});
  cases.push_back({"empty response", {PacketResponse{}}, false, "ldap: could not retrieve response"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeConn conn([replies = c.replies](const ber::Packet&) { return replies; });
    auto text = ImportCACertificate(conn, ImportCACertificateRequest{"importCertificate", "{}", {}});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().plain, c.plain);
    EXPECT_EQ(text.error().Err, c.text);
    // Exactly one release: 0 would mean a leaked request, 2 a double release.
    EXPECT_EQ(conn.Finished(), 1);
  }
}

TEST_F(CertificatesTest, RepliesOutOfOrderReachTheirOwnRequests) {
  // The Corvel reply is held until two requests have arrived, so it can only follow the arrival of
  // the second one. The rules select by request name because both requests are extended
  // operations.
  ASSERT_TRUE(fake_->Script(Rule()
                                .Op("extended")
                                .Oid("2.16.840.1.113719.1.27.100.117")
                                .Then(Reply::Extended(0).Value("{\"corvel\":1}").HoldUntil(2))));
  ASSERT_TRUE(fake_->Script(Rule()
                                .Op("extended")
                                .Oid("2.16.840.1.113719.1.27.100.113")
                                .Then(Reply::Extended(0).Value("{\"mirtle\":2}"))));
  // std::launch::async is needed: a deferred call would not start before get(), and the wait below
  // would never see its request.
  auto corvel = std::async(std::launch::async, [&] {
    return GetCorvelCertificate(*conn_, GetCorvelCertRequest{"getCertificates", "{}", {}});
  });
  // Makes sure the Corvel request is the first to arrive, so that the Mirtle request is the second
  // and lifts the hold.
  ASSERT_TRUE(fake_->WaitForRequests(1));
  auto mirtle = GetMirtleCSRCert(*conn_, GetMirtleCSRCertRequest{"GetMirtleCsrCertificates", "{}", {}});
  ASSERT_TRUE(mirtle) << mirtle.error().Text();
  EXPECT_EQ(*mirtle, "{\"mirtle\":2}");
  auto first = corvel.get();
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "{\"corvel\":1}");
}

// std::function hides the record type, which differs between operations, so that all rows fit in
// one vector.
struct OperationRow {
  std::string name;
  std::function<std::expected<std::string, Error>(Conn&, const std::string&, const std::string&)> call;
  std::string number;  // of the request name under 2.16.840.1.113719.1.27.100
};

// The operation is a template argument, so the lambda captures nothing. Each record is its own
// type even where the request name is shared, so pairing an operation with another one's record
// does not compile. What is left to check at run time is the request name and the bytes.
template <typename Record, auto Operation>
OperationRow Row(std::string name, std::string number) {
  return OperationRow{std::move(name),
                      [](Conn& conn, const std::string& verb, const std::string& payload) {
                        return Operation(conn, Record{verb, payload, {}});
                      },
                      std::move(number)};
}

TEST_F(CertificatesTest, EveryOperationSendsItsRequestNameWithTheCallersVerbAndPayload) {
  const std::vector<OperationRow> rows = {
      Row<CreateServerCertRequest, &CreateServerCertificate>("CreateServerCertificate", "105"),
      Row<SignCSRRequest, &CreateServerCertificateFromCSR>("CreateServerCertificateFromCSR", "105"),
      Row<GetCSRRequest, &CreateServerCertificateUsingExternalCA>("CreateServerCertificateUsingExternalCA",
                                                                  "105"),
      Row<BackupServerCertRequest, &BackupServerCert>("BackupServerCert", "105"),
      Row<ImportServerCertificateRequest, &ImportServerCertificate>("ImportServerCertificate", "105"),
      Row<ExportServerCertRequest, &ExportServerCertificate>("ExportServerCertificate", "105"),
      Row<GetServerCertRequest, &GetServerCertificate>("GetServerCertificate", "105"),
      Row<CreateFeldaneServiceObjRequest, &CreateFeldaneServiceObject>("CreateFeldaneServiceObject", "105"),
      Row<GetServerChainRequest, &GetServerChain>("GetServerChain", "105"),
      Row<RevokeServerCertRequest, &RevokeServerCertificate>("RevokeServerCertificate", "105"),
      Row<ValidateServerCertificateRequest, &ValidateServerCertificate>("ValidateServerCertificate", "105"),
      Row<ImportUserCertificateRequest, &ImportUserCertificate>("ImportUserCertificate", "107"),
      Row<RevokeUserCertRequest, &RevokeUserCertificate>("RevokeUserCertificate", "107"),
      Row<CreateUserCertRequest, &CreateUserCertificate>("CreateUserCertificate", "107"),
      Row<CreateUserCertRequest, &CreateUserCertificates>("CreateUserCertificates", "107"),
      Row<ExportUserCertRequest, &ExportUserCertificate>("ExportUserCertificate", "107"),
      Row<GetUserCertRequest, &GetUserCertificates>("GetUserCertificates", "107"),
      Row<BackupUserCertRequest, &BackupUserCert>("BackupUserCert", "107"),
      Row<ValidateUserCertificateRequest, &ValidateUserCertificate>("ValidateUserCertificate", "107"),
      Row<CreateCertificateAuthorityRequest, &CreateCertificateAuthority>("CreateCertificateAuthority",
                                                                          "109"),
      Row<ImportCACertificateRequest, &ImportCACertificate>("ImportCACertificate", "109"),
      Row<ValidateCACertificateRequest, &ValidateCACertificate>("ValidateCACertificate", "109"),
      Row<BackupCACertRequest, &BackupCACert>("BackupCACert", "109"),
      Row<RevokeCACertRequest, &RevokeCACertificate>("RevokeCACertificate", "109"),
      Row<GetCACertRequest, &GetCACertificates>("GetCACertificates", "109"),
      Row<GetCACertRequest, &GetCACertChain>("GetCACertChain", "109"),
      Row<CreateCRLObjectRequest, &CreateCRLObject>("CreateCRLObject", "109"),
      Row<IssueCRLRequest, &IssueCRL>("IssueCRL", "109"),
      Row<UpdateCRLRequest, &UpdateCRL>("UpdateCRL", "109"),
      Row<GetCRLsRequest, &GetCRLs>("GetCRLs", "109"),
      Row<GetTrustedRootCertRequest, &GetTrustedRootCertificates>("GetTrustedRootCertificates", "111"),
      Row<ValidateTrustedRootCertRequest, &ValidateTrustedRootCertificates>("ValidateTrustedRootCertificates",
                                                                            "111"),
      Row<GetCorvelCertRequest, &GetCorvelCertificate>("GetCorvelCertificate", "117"),
      Row<RevokeCorvelCertRequest, &RevokeCorvelCertificate>("RevokeCorvelCertificate", "119"),
      Row<GetMirtleCSRCertRequest, &GetMirtleCSRCert>("GetMirtleCSRCert", "113"),
      Row<ApproveMirtleCSRCertRequest, &ApproveMirtleCSRCert>("ApproveMirtleCSRCert", "115"),
      Row<GetMirtleCACertRequest, &GetMirtleCACert>("GetMirtleCACert", "121"),
  };
  // Ties the table to the number of operations the header declares: a new operation needs a row
  // here and a new count.
  ASSERT_EQ(rows.size(), 37u);
  // A single rule with Times(0) answers the calls of all the rows.
  ASSERT_TRUE(
      fake_->Script(Rule().Op("extended").Times(0).Then(Reply::Extended(0).Value("{\"done\":true}"))));
  std::set<std::string> names;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    names.insert(row.name);
    ASSERT_TRUE(fake_->ClearRequests());
    // Verb and payload contain the row's name, so a request left over from another row, or a verb
    // fixed inside an operation, cannot match.
    const std::string verb = "verb of " + row.name;
    const std::string payload = "{\"password\":\"x\",\"for\":\"" + row.name + "\"}";
    auto text = row.call(*conn_, verb, payload);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, "{\"done\":true}");
    // Compares the operation alone, since the message ID grows with each row. The names' lengths
    // also cover both length forms: the operation for GetCRLs holds 85 octets and takes one length
    // octet, while CreateServerCertificateUsingExternalCA reaches 147 and needs 81 93.
    EXPECT_EQ(Hex(SplitRequest(LastRaw()).op), Hex(ExtendedOp("2.16.840.1.113719.1.27.100." + row.number,
                                                              Tlv(0x04, verb) + Tlv(0x04, payload))));
  }
  // A row pasted twice could keep the count at 37 while another operation is missing; the set
  // would then be smaller than the table.
  EXPECT_EQ(names.size(), rows.size());
}

}  // namespace
}  // namespace quellis::ldapclient
