// The facade's pass-through operations: the client's result and error unchanged, nothing logged; and
// the JSON form of an effective-privileges answer.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "ldap/facade.hpp"
#include "ldap/ldap_testing.hpp"
#include "ldap/privileges_json.hpp"
#include "support/fake_conn.hpp"
#include "support/hex.hpp"

namespace quellis::ldap {
namespace {

using testing::LogCapture;
using testing::Peers;
using testing::TempDir;
using testpeers::Reply;
using testpeers::Rule;

// A response value with the rights octets of the names at their fixed places.
std::string Rights(const std::vector<uint8_t>& rights) {
  // Builds 21 leading bytes with the number of rights at offset 14, then 9 bytes for each right,
  // the right being the last of them. For {0x1F, 0x23} that makes 21 + 2 * 9 = 39 bytes, with the
  // count 2 at offset 14 and the rights at offsets 29 and 38.
  std::string v(14, '\0');
  // The count is narrowed to one byte, so this helper can describe at most 255 rights.
  v.push_back(static_cast<char>(rights.size()));
  v.append(6, '\0');
  // `append` returns the string itself, so the right is pushed directly after its eight zero
  // bytes.
  for (uint8_t r : rights) v.append(8, '\0').push_back(static_cast<char>(r));
  return v;
}

// Takes the connection, and the clearing of the fake server before each test, from the base
// fixture and adds the facade under test. The row test further down does not use it, because it
// runs on an in-memory connection.
class PassThroughTest : public testing::FakeDirTest {
 protected:
  LDAP facade_;
};

TEST_F(PassThroughTest, EffectivePrivilegesGivesTheClientsAnswerAndLogsNothing) {
  LogCapture log;
  auto& fake = Peers::Get().Fake();
  // The reply holds only the octets, so they pair with the requested names by position: 0x1F with
  // "[Entry Rights]" and 0x23 with "cn". 0x1F has five bits set and five entry rights come out
  // true; 0x23 has three, and three attribute rights come out true.
  ASSERT_TRUE(fake.Script(Rule().Op("extended").Then(Reply::Extended(0).Value(Rights({0x1F, 0x23})))));
  LDAPInter& facade = facade_;
  auto request =
      ldapclient::NewGetEffetctivePrivilegesRequest("cn=admin,o=org", "t=tree", {"[Entry Rights]", "cn"}, {});
  auto items = facade.GetEffectivePrivileges(*conn_, request);
  ASSERT_TRUE(items) << items.error().Text();
  // Compares the JSON text as a whole, including key order and the final newline. The two items
  // have different sets of keys, since an entry and an attribute have different rights.
  EXPECT_EQ(EffectivePrivilegesAnswer(*items),
            R"([{"attribute":"[Entry Rights]","privileges":{"browse":true,"create":true,"delete":true,)"
            R"("rename":true,"supervisor":true,"inheritACL":false,"entryRBS":false}},)"
            R"({"attribute":"cn","privileges":{"compare":true,"read":true,"write":false,"self":false,)"
            R"("supervisor":true,"inheritACL":false,"attrRBS":false}}])"
            "\n");
  // The capture has been active since before the call, so an empty text shows that no record of
  // any kind was written.
  EXPECT_EQ(log.Text(), "");
}

TEST_F(PassThroughTest, ClientErrorsComeBackUnchanged) {
  LogCapture log;
  auto& fake = Peers::Get().Fake();
  ASSERT_TRUE(
      fake.Script(Rule().Op("extended").Then(Reply::Extended(32).MatchedDn("o=org").Message("gone"))));
  auto request = ldapclient::NewGetEffetctivePrivilegesRequest("cn=u", "t=x", {"cn"}, {});
  auto refused = facade_.GetEffectivePrivileges(*conn_, request);
  // `ASSERT` stops the test here, because calling `error()` on a result that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, 32);
  EXPECT_EQ(refused.error().MatchedDN, "o=org");
  EXPECT_EQ(refused.error().Err, "gone");

  // A connection that fails: the plain error of the waiting request, then `Error` 200 for later ones.
  ASSERT_TRUE(fake.Script(Rule().Op("extended").Close(testpeers::CloseMode::kAbort)));
  // This first call meets the connection as it breaks, so its error is not compared with the ones
  // after it. It only brings the connection into its failed state.
  auto dropped = facade_.GetEffectivePrivileges(*conn_, request);
  ASSERT_FALSE(dropped);
  // The direct client call is the reference. It is made after the drop, like the facade call that
  // follows, so both meet the same failed connection and their errors can be compared field by
  // field.
  auto direct = ldapclient::GetEffectivePrivileges(*conn_, request);
  auto viaFacade = facade_.GetEffectivePrivileges(*conn_, request);
  ASSERT_FALSE(direct);
  ASSERT_FALSE(viaFacade);
  EXPECT_EQ(viaFacade.error().plain, direct.error().plain);
  EXPECT_EQ(viaFacade.error().ResultCode, direct.error().ResultCode);
  EXPECT_EQ(viaFacade.error().Err, direct.error().Err);
  EXPECT_EQ(log.Text(), "");
}

// --- The 44 pass-through rows beside GetEffectivePrivileges --------------------------------------

// What one call gave, in a form that compares and prints: the result, or the error with its kind.
struct Outcome {
  // The defaults carry meaning in comparisons: a success leaves the error fields at their
  // defaults, and a failure leaves `result` empty. Two outcomes are therefore equal only if they
  // agree in kind as well as in content.
  bool ok = false;
  std::string result;
  bool plain = false;
  uint16_t code = 0;
  std::string matched;
  std::string err;

  // The defaulted operator compares every field, so a field added later takes part without further
  // work.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// `Outcome`. It makes a failed comparison readable: code 53 with matched DN "o=x" and message "not
// now" prints as "code 53 o=x / not now".
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.ok ? "ok " + o.result
               : (o.plain ? "plain " : "code " + std::to_string(o.code) + " ") + o.matched + " / " + o.err);
}

std::string Show(const std::string& text) { return text; }
// The brackets keep the element borders visible. Without them {"ab"} and {"a", "b"} would give the
// same text; with them they give "[ab]" and "[a][b]". An empty list gives an empty string.
std::string Show(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += "[" + t + "]";
  return out;
}
std::string Show(const ldapclient::GetReplicaInfoResponse& i) {
  return std::to_string(i.PartitionID) + " " + i.ReplicaState + " " + std::to_string(i.ModificationTime) +
         " " + std::to_string(i.PurgeTime) + " " + std::to_string(i.LocalPartitionID) + " " + i.PartitionDN +
         " " + i.ReplicaType + " " + std::to_string(i.Flags);
}
// Class "a" with the attribute "b" becomes "a[b];", so a difference in grouping shows up in the
// text too.
std::string Show(const ldapclient::GetReplicaFilterResponse& f) {
  std::string out;
  for (const auto& c : f.AllFilterResponse) out += c.ClassName + Show(c.Attributes) + ";";
  return out;
}

template <typename T>
Outcome Of(const std::expected<T, Error>& r) {
  // Flattens results of different types into one comparable form. The `Show` overload is picked by
  // `T`, so a row with a new response type needs an overload of its own.
  Outcome o;
  o.ok = r.has_value();
  if (!r) {
    o.plain = r.error().plain;
    o.code = r.error().ResultCode;
    o.matched = r.error().MatchedDN;
    o.err = r.error().Err;
  } else if constexpr (!std::is_void_v<T>) {
    o.result = Show(*r);
  }
  return o;
}

// `std::function` hides the request and response types, which differ from row to row, so that all
// rows fit in one vector and one loop.
struct PassRow {
  std::string name;
  std::function<Outcome(LDAPInter*, Conn&)> call;  // through the facade when given, else the client
  std::string value;                               // the response value of a successful reply
};

// Takes the client function and the interface method as template arguments. `Record` has to be
// spelled out at each use because it stands before these two, which cannot be deduced from the
// call's arguments.
template <typename Record, auto Client, auto Facade>
PassRow Pass(std::string name, Record record, std::string value) {
  // The lambda owns the request, so the row can be called many times after the temporary it was
  // built from is gone. Both branches use the same stored request, which makes the two sent
  // messages comparable.
  return PassRow{std::move(name),
                 [record = std::move(record)](LDAPInter* facade, Conn& conn) {
                   // The member pointer is one of `LDAPInter`, so the call is dispatched to the
                   // override in `LDAP`. A null facade selects the direct client call.
                   return facade ? Of((facade->*Facade)(conn, record)) : Of(Client(conn, record));
                 },
                 std::move(value)};
}

// Gives rows a control to carry, so that the comparison of sent messages also covers the Controls
// element.
ldapclient::ControlList Proxied() {
  return {ldapclient::NewControlProxiedAuth("dn:uid=adams,ou=people,o=org")};
}

// Builds a row for the operations whose request consists of a verb, a JSON payload and controls.
// They can share one reply value because their methods return a string.
template <typename Record, auto Client, auto Facade>
PassRow CertRow(std::string name) {
  // A password in the payload: the facade logs nothing of it.
  return Pass<Record, Client, Facade>(name, Record{"verb", "{\"password\":\"p4ss\"}", Proxied()},
                                      "ab{\"ok\":1}");
}

std::string Hex(const std::string& bytes) { return testsupport::Hex(bytes); }
std::string Unhex(const std::string& hex) { return testsupport::Unhex(hex); }

// The operation and the Controls element of a sent envelope, as hex.
std::string AfterId(const ber::Packet& envelope) {
  std::string out;
  // Starts at 1 because child 0 is the message ID, which differs between two requests on the same
  // connection. The separator keeps the operation and the controls distinct in the output.
  for (size_t i = 1; i < envelope.children.size(); ++i) out += Hex(envelope.children[i].Encode()) + " | ";
  return out;
}

TEST(PassThroughRows, EveryRowSendsWhatTheClientSendsAndGivesWhatItGives) {
  using namespace ldapclient;
  // The replies for the three operations with decoded results are written as BER in hex. They must
  // be well-formed, because the success mode expects the client to decode them without error.
  const std::string info =
      Unhex("02 01 05 04 01 31 02 01 FF 02 01 00 02 01 07 04 03 6F 3D 78 04 01 04 02 01 00");
  const std::string list = Unhex("30 84 00 00 00 0A 04 00 04 06 6F 3D 61 63 6D 65");
  const std::string filter = Unhex("30 84 00 00 00 12 30 84 00 00 00 0C 04 01 61 30 84 00 00 00 03 04 01 62");
  // Each row pairs a client function with the interface method of the same name. Rows whose method
  // returns no value get "junk" as the reply value, which shows that it does not make the call
  // fail. Controls vary on purpose of coverage: most rows send one, `ChangeReplica` passes an
  // empty list and `MergePartitions` passes none.
  const std::vector<PassRow> rows = {
      Pass<AddReplicaRequest, &ldapclient::AddReplica, &LDAPInter::AddReplica>(
          "AddReplica", NewAddReplicaRequest("o=x", "cn=s", 2, 0, Proxied()), "junk"),
      Pass<ChangeReplicaRequest, &ldapclient::ChangeReplica, &LDAPInter::ChangeReplica>(
          "ChangeReplica", NewChangeReplicaRequest("o=x", 1, 3, "cn=s", ControlList{}), "junk"),
      Pass<GetReplicaFilterRequest, &ldapclient::GetReplicaFilter, &LDAPInter::GetReplicaFilter>(
          "GetReplicaFilter", NewGetReplicaFilterRequest("cn=s", Proxied()), filter),
      Pass<GetReplicaInfoRequest, &ldapclient::GetReplicaInfo, &LDAPInter::GetReplicaInfo>(
          "GetReplicaInfo", NewGetReplicaInfoRequest("o=x", "cn=s", Proxied()), info),
      Pass<ListReplicaRequest, &ldapclient::ListReplicas, &LDAPInter::ListReplicas>(
          "ListReplicas", NewListReplicaRequest("cn=s", Proxied()), list),
      Pass<MergePartitionsRequest, &ldapclient::MergePartitions, &LDAPInter::MergePartitions>(
          "MergePartitions", NewMergePartitionsRequest("o=x", 1, std::nullopt), "junk"),
      Pass<RemoveReplicaRequest, &ldapclient::RemoveReplica, &LDAPInter::RemoveReplica>(
          "RemoveReplica", NewRemoveReplicaRequest("o=x", "cn=s", 0, Proxied()), "junk"),
      Pass<SetReplicaFilterRequest, &ldapclient::SetReplicaFilter, &LDAPInter::SetReplicaFilter>(
          "SetReplicaFilter", NewSetReplicaFilterRequest("cn=s", {{"a", {"b"}}}, Proxied()), "junk"),
      Pass<SplitPartitionRequest, &ldapclient::SplitPartition, &LDAPInter::SplitPartition>(
          "SplitPartition", NewSplitPartitionRequest("o=x", 0, Proxied()), "junk"),
      Pass<TriggerQuandleRequest, &ldapclient::TriggerQuandle, &LDAPInter::TriggerQuandle>(
          "TriggerQuandle", NewTriggerQuandleRequest("cn=s", Proxied()), "junk"),
      CertRow<ldapclient::CreateServerCertRequest, &ldapclient::CreateServerCertificate,
              &LDAPInter::CreateServerCertificate>("CreateServerCertificate"),
      CertRow<ldapclient::SignCSRRequest, &ldapclient::CreateServerCertificateFromCSR,
              &LDAPInter::CreateServerCertificateFromCSR>("CreateServerCertificateFromCSR"),
      CertRow<ldapclient::GetCSRRequest, &ldapclient::CreateServerCertificateUsingExternalCA,
              &LDAPInter::CreateServerCertificateUsingExternalCA>("CreateServerCertificateUsingExternalCA"),
      CertRow<ldapclient::ImportServerCertificateRequest, &ldapclient::ImportServerCertificate,
              &LDAPInter::ImportServerCertificate>("ImportServerCertificate"),
      CertRow<ldapclient::ExportServerCertRequest, &ldapclient::ExportServerCertificate,
              &LDAPInter::ExportServerCertificate>("ExportServerCertificate"),
      CertRow<ldapclient::GetServerCertRequest, &ldapclient::GetServerCertificate,
              &LDAPInter::GetServerCertificate>("GetServerCertificate"),
      CertRow<ldapclient::CreateFeldaneServiceObjRequest, &ldapclient::CreateFeldaneServiceObject,
              &LDAPInter::CreateFeldaneServiceObject>("CreateFeldaneServiceObject"),
      CertRow<ldapclient::GetServerChainRequest, &ldapclient::GetServerChain, &LDAPInter::GetServerChain>(
          "GetServerChain"),
      CertRow<ldapclient::RevokeServerCertRequest, &ldapclient::RevokeServerCertificate,
              &LDAPInter::RevokeServerCertificate>("RevokeServerCertificate"),
      CertRow<ldapclient::ValidateServerCertificateRequest, &ldapclient::ValidateServerCertificate,
              &LDAPInter::ValidateServerCertificate>("ValidateServerCertificate"),
      CertRow<ldapclient::ImportUserCertificateRequest, &ldapclient::ImportUserCertificate,
              &LDAPInter::ImportUserCertificate>("ImportUserCertificate"),
      CertRow<ldapclient::RevokeUserCertRequest, &ldapclient::RevokeUserCertificate,
              &LDAPInter::RevokeUserCertificate>("RevokeUserCertificate"),
      CertRow<ldapclient::CreateUserCertRequest, &ldapclient::CreateUserCertificate,
              &LDAPInter::CreateUserCertificate>("CreateUserCertificate"),
      CertRow<ldapclient::CreateUserCertRequest, &ldapclient::CreateUserCertificates,
              &LDAPInter::CreateUserCertificates>("CreateUserCertificates"),
      CertRow<ldapclient::ExportUserCertRequest, &ldapclient::ExportUserCertificate,
              &LDAPInter::ExportUserCertificate>("ExportUserCertificate"),
      CertRow<ldapclient::GetUserCertRequest, &ldapclient::GetUserCertificates,
              &LDAPInter::GetUserCertificates>("GetUserCertificates"),
      CertRow<ldapclient::ValidateUserCertificateRequest, &ldapclient::ValidateUserCertificate,
              &LDAPInter::ValidateUserCertificate>("ValidateUserCertificate"),
      CertRow<ldapclient::CreateCertificateAuthorityRequest, &ldapclient::CreateCertificateAuthority,
              &LDAPInter::CreateCertificateAuthority>("CreateCertificateAuthority"),
      CertRow<ldapclient::ImportCACertificateRequest, &ldapclient::ImportCACertificate,
              &LDAPInter::ImportCACertificate>("ImportCACertificate"),
      CertRow<ldapclient::ValidateCACertificateRequest, &ldapclient::ValidateCACertificate,
              &LDAPInter::ValidateCACertificate>("ValidateCACertificate"),
      CertRow<ldapclient::RevokeCACertRequest, &ldapclient::RevokeCACertificate,
              &LDAPInter::RevokeCACertificate>("RevokeCACertificate"),
      CertRow<ldapclient::GetCACertRequest, &ldapclient::GetCACertificates, &LDAPInter::GetCACertificates>(
          "GetCACertificates"),
      CertRow<ldapclient::GetCACertRequest, &ldapclient::GetCACertChain, &LDAPInter::GetCACertChain>(
          "GetCACertChain"),
      CertRow<ldapclient::CreateCRLObjectRequest, &ldapclient::CreateCRLObject, &LDAPInter::CreateCRLObject>(
          "CreateCRLObject"),
      CertRow<ldapclient::IssueCRLRequest, &ldapclient::IssueCRL, &LDAPInter::IssueCRL>("IssueCRL"),
      CertRow<ldapclient::UpdateCRLRequest, &ldapclient::UpdateCRL, &LDAPInter::UpdateCRL>("UpdateCRL"),
      CertRow<ldapclient::GetCRLsRequest, &ldapclient::GetCRLs, &LDAPInter::GetCRLs>("GetCRLs"),
      CertRow<ldapclient::GetTrustedRootCertRequest, &ldapclient::GetTrustedRootCertificates,
              &LDAPInter::GetTrustedRootCertificates>("GetTrustedRootCertificates"),
      CertRow<ldapclient::ValidateTrustedRootCertRequest, &ldapclient::ValidateTrustedRootCertificates,
              &LDAPInter::ValidateTrustedRootCertificates>("ValidateTrustedRootCertificates"),
      CertRow<ldapclient::GetCorvelCertRequest, &ldapclient::GetCorvelCertificate,
              &LDAPInter::GetCorvelCertificate>("GetCorvelCertificate"),
      CertRow<ldapclient::RevokeCorvelCertRequest, &ldapclient::RevokeCorvelCertificate,
              &LDAPInter::RevokeCorvelCertificate>("RevokeCorvelCertificate"),
      CertRow<ldapclient::GetMirtleCSRCertRequest, &ldapclient::GetMirtleCSRCert,
              &LDAPInter::GetMirtleCSRCert>("GetMirtleCSRCert"),
      CertRow<ldapclient::ApproveMirtleCSRCertRequest, &ldapclient::ApproveMirtleCSRCert,
              &LDAPInter::ApproveMirtleCSRCert>("ApproveMirtleCSRCert"),
      CertRow<ldapclient::GetMirtleCACertRequest, &ldapclient::GetMirtleCACert, &LDAPInter::GetMirtleCACert>(
          "GetMirtleCACert"),
  };
  // A new row has to raise this number, and a row lost in an edit is noticed here before the loop
  // runs.
  ASSERT_EQ(rows.size(), 44u);

  enum class Mode { kSuccess, kRefused, kSocketFailed };
  Mode mode = Mode::kSuccess;
  std::string value;
  // The handler captures `mode` and `value` by reference and reads them at each request, so the
  // loop steers the replies by assigning to them. Both are declared before `conn` and so outlive
  // it.
  testsupport::FakeConn conn([&](const ber::Packet& envelope) {
    testsupport::FakeConn::Replies replies;
    // Delivers a failure in place of a message. The fake connection stays usable afterwards, since
    // the next row starts with a success on the same object.
    if (mode == Mode::kSocketFailed) {
      replies.push_back(testsupport::Failure(PlainError("unable to read LDAP response packet: EOF")));
      return replies;
    }
    ber::Packet op = mode == Mode::kSuccess
                         ? testsupport::Result(ApplicationExtendedResponse, 0)
                         : testsupport::Result(ApplicationExtendedResponse, 53, "o=x", "not now");
    // Context tag 11 is the response value of an LDAP extended response. It is attached to the
    // refused reply as well, where the result code must still win.
    op.Append(ber::Packet::OctetString(value, "", ber::Class::Context, 11));
    // The reply carries the message ID of the request it answers, which is how LDAP matches the
    // two.
    replies.push_back(testsupport::Reply(testsupport::IdOf(envelope), std::move(op)));
    return replies;
  });

  LogCapture log;
  LDAP ldap;
  std::set<std::string> names;
  for (const auto& row : rows) {
    names.insert(row.name);
    // Must be set before the calls, because the handler puts the current `value` into its reply.
    value = row.value;
    for (Mode m : {Mode::kSuccess, Mode::kRefused, Mode::kSocketFailed}) {
      SCOPED_TRACE(row.name + " mode " + std::to_string(static_cast<int>(m)));
      mode = m;
      // The direct call and the facade call must follow each other with nothing sent between them,
      // because the check of the sent messages looks at the last two.
      Outcome direct = row.call(nullptr, conn);
      Outcome viaFacade = row.call(&ldap, conn);
      EXPECT_EQ(viaFacade, direct);
      // Equality alone would also hold if both calls failed in the same unexpected way. These
      // checks pin down what the direct call gave, and through the equality they cover the
      // facade's outcome too.
      switch (m) {
        case Mode::kSuccess:
          EXPECT_TRUE(direct.ok) << direct.err;
          break;
        case Mode::kRefused:
          EXPECT_EQ(direct.code, 53);
          EXPECT_EQ(direct.matched, "o=x");
          break;
        case Mode::kSocketFailed:
          EXPECT_TRUE(direct.plain);
          break;
      }
      // The same request: operation and controls, byte for byte (only the message ID differs).
      auto sent = conn.Sent();
      // Guards the index arithmetic below: with fewer than two messages, `sent.size() - 2` would
      // wrap around to a huge unsigned index.
      ASSERT_GE(sent.size(), 2u);
      EXPECT_EQ(AfterId(sent[sent.size() - 1]), AfterId(sent[sent.size() - 2]));
    }
  }
  // The set drops duplicates, so a row copied without changing its name makes the sizes differ.
  EXPECT_EQ(names.size(), rows.size());
  // One capture spans all rows and modes, so this also shows that the payload password "p4ss" was
  // not logged on success, on refusal or on a failed connection.
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace quellis::ldap
