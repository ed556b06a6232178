// Directory connections and server checks against slapd and the fake directory server.
#include "ldap/connections.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fstream>

#include "cryptoclient/tessel_client.hpp"
#include "ldap/ldap_testing.hpp"
#include "localsecret/local_secret_access.hpp"
#include "secretstore/local_secret.hpp"
#include "support/files.hpp"
#include "utils/dn.hpp"

namespace quellis::ldap {
namespace {

using testing::ClosedAddress;
using testing::LogCapture;
using testing::Peers;
using testing::TempDir;
using testpeers::Reply;
using testpeers::Rule;

// Counts the objects already loaded in the context's trust store, with a null context counting as
// zero. The store and its object list stay owned by the context (the get0 call hands out a
// borrowed pointer), so nothing is freed here.
int TrustedRoots(const std::shared_ptr<SSL_CTX>& ctx) {
  if (!ctx) return 0;
  return sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx.get())));
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// on disk before the caller goes on to SetupTLS. A file that cannot be opened is not reported.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The peers and the settings are shared by the tests of the process, so each test starts from
// cleared scripts, cleared request records and default settings. The TLS settings are not reset
// here: a test that dials first calls TrustBoth, or sets a trust directory and calls SetupTLS.
class ConnectionsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test's body, so no test runs against a fake
  // server that still holds another test's script.
  void SetUp() override {
    config::ResetToBuiltInDefaults();
    auto& fake = Peers::Get().Fake();
    ASSERT_TRUE(fake.ClearScript());
    ASSERT_TRUE(fake.ClearRequests());
    // Needed even though the test that switches the certificate switches it back: a failed ASSERT
    // there returns before its last line and would leave the wrong certificate in place for later
    // tests.
    ASSERT_TRUE(fake.UseOtherHostCertificate(false));
  }
  void TearDown() override { config::ResetToBuiltInDefaults(); }

  // TlsConfig trusting the CAs of both peers.
  void TrustBoth() { testing::TrustCAs(trust_, {Slapd().caFile, Peers::Get().Fake().CaFile()}); }
  static const testpeers::SlapdInfo& Slapd() { return Peers::Get().Slapd().Info(); }

  // Gives null after a failed dial, because ASSERT macros need a function returning void. Callers
  // therefore assert the pointer before they use it.
  ldapclient::ConnPtr DialFake() {
    auto conn = ldapclient::DialTLS("tcp", Peers::Get().Fake().Address(), TlsConfig());
    // The streamed error is evaluated only when the expectation fails, which matters because
    // error() may not be called on an expected that holds a value.
    EXPECT_TRUE(conn) << conn.error().Text();
    return conn ? *conn : nullptr;
  }

  // GoogleTest makes a new fixture object for each test, so each test has a trust directory of its
  // own.
  TempDir trust_;
};

// The names put the certificate between a text file and a folder in name order, so the test shows
// that neither an entry without a certificate nor an unreadable one ends the pass over the
// directory.
TEST_F(ConnectionsTest, TrustDirectoryYieldsThePemRootsAndSkipsTheRest) {
  LogCapture log;
  std::filesystem::copy_file(Slapd().caFile, trust_.Path() + "/b-root.pem");
  WriteFile(trust_.Path() + "/a-readme.txt", "not a certificate\n");
  std::filesystem::create_directory(trust_.Path() + "/c-folder");  // cannot be read as a file
  // The setting has to be in place before SetupTLS, which reads the directory when it is called; a
  // later change needs another call. The path ends in a slash here, and the next test gives it
  // without one.
  config::Set(config::Id::BackendServerCertificateFile, trust_.Path() + "/");
  SetupTLS();
  EXPECT_EQ(TrustedRoots(TlsConfig().ctx), 1);
  // The count looks at the store alone; a real handshake shows that this root also verifies the
  // server.
  auto conn = ldapclient::DialTLS("tcp", Slapd().address, TlsConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  (*conn)->Close();
  // Only the folder was worth an error record.
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u) << log.Text();
  EXPECT_NE(records[0]["msg"].get<std::string>().find("c-folder"), std::string::npos);

  // The suites are the service's six, in order.
  SSL* ssl = SSL_new(TlsConfig().ctx.get());
  std::string ciphers;
  // The list holds the suites this client could offer under its protocol limits as well as its
  // cipher list. A context that allowed TLS 1.3 would add that version's suites and fail the
  // comparison below.
  STACK_OF(SSL_CIPHER)* list = SSL_get1_supported_ciphers(ssl);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
    ciphers += std::string(i ? ":" : "") + SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
  }
  // A get1 list belongs to the caller, but its elements are OpenSSL's own static ciphers, so the
  // stack alone is freed.
  sk_SSL_CIPHER_free(list);
  SSL_free(ssl);
  EXPECT_EQ(ciphers,
            "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
            "ECDHE-ECDSA-AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-GCM-SHA384");
}

// Two ways to end up without roots, told apart by the log: a readable directory with no
// certificate in it is silent, a directory that cannot be listed gives one error record.
TEST_F(ConnectionsTest, WithoutReadableRootsNothingIsTrusted) {
  {
    LogCapture log;
    WriteFile(trust_.Path() + "/readme.txt", "no certificate here\n");
    config::Set(config::Id::BackendServerCertificateFile, trust_.Path());  // without the final "/"
    SetupTLS();
    EXPECT_EQ(TrustedRoots(TlsConfig().ctx), 0);
    EXPECT_FALSE(ldapclient::DialTLS("tcp", Slapd().address, TlsConfig()));
    // Taken after the failed dial as well, so this also shows that DialTLS reports a refused
    // certificate through its result and not through a record.
    EXPECT_TRUE(log.Records().empty()) << log.Text();
  }
  LogCapture log;
  config::Set(config::Id::BackendServerCertificateFile, trust_.Path() + "/missing/");
  SetupTLS();
  EXPECT_EQ(TrustedRoots(TlsConfig().ctx), 0);  // not the platform's roots
  auto conn = ldapclient::DialTLS("tcp", Slapd().address, TlsConfig());
  ASSERT_FALSE(conn);
  // A failed certificate check carries the same client-side code as a refused connection (see the
  // closed address in GetNewConnBindsOnTheConfiguredServer), so the code does not tell the two
  // apart.
  EXPECT_EQ(conn.error().ResultCode, ldapclient::ErrorNetwork);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u) << log.Text();
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_NE(records[0]["msg"].get<std::string>().find("missing"), std::string::npos);
}

TEST_F(ConnectionsTest, CertificateForAnotherHostIsRefused) {
  TrustBoth();
  auto& fake = Peers::Get().Fake();
  // This dial is the baseline: with the same name, port and roots it succeeds, so the refusal
  // further down comes from the exchanged certificate.
  auto byName = ldapclient::DialTLS("tcp", "localhost:" + std::to_string(fake.Port()), TlsConfig());
  ASSERT_TRUE(byName) << byName.error().Text();
  (*byName)->Close();
  ASSERT_TRUE(fake.UseOtherHostCertificate(true));
  auto other = ldapclient::DialTLS("tcp", "localhost:" + std::to_string(fake.Port()), TlsConfig());
  EXPECT_FALSE(other);
  // CheckServerState needs a completed handshake, not just an open port: the fake server is
  // listening here and still counts as unavailable.
  EXPECT_FALSE(CheckServerState(fake.Address()));
  ASSERT_TRUE(fake.UseOtherHostCertificate(false));
}

TEST_F(ConnectionsTest, BraskTrustFile) {
  {
    LogCapture log;
    config::Set(config::Id::BraskServerCertificateFile, Slapd().caFile);
    SetupTLSBrask();
    auto brask = TlsBraskConfig();
    EXPECT_EQ(TrustedRoots(brask.ctx), 1);
    EXPECT_NE(brask.rootsPem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    // Four suites against the six of the directory connections: the two with plain RSA key
    // exchange, AES128-GCM-SHA256 and AES256-GCM-SHA384, are absent.
    EXPECT_EQ(brask.cipherList,
              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
              "ECDHE-ECDSA-AES256-GCM-SHA384");
    EXPECT_TRUE(log.Records().empty()) << log.Text();
  }
  LogCapture log;
  config::Set(config::Id::BraskServerCertificateFile, trust_.Path() + "/none.pem");
  // The settings in force still hold the root loaded above. A call that cannot read its file has
  // to replace them with empty ones, not keep the earlier trust.
  SetupTLSBrask();
  auto brask = TlsBraskConfig();
  // Both forms of the roots must be empty together, since one caller may use the context and
  // another the PEM text.
  EXPECT_EQ(TrustedRoots(brask.ctx), 0);
  EXPECT_EQ(brask.rootsPem, "");
  EXPECT_EQ(log.Records().size(), 1u) << log.Text();
}

TEST_F(ConnectionsTest, TreeNameFromTheRootDSE) {
  TrustBoth();
  LogCapture log;
  auto conn = ldapclient::DialTLS("tcp", Slapd().address, TlsConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto name = GetTreeNameUsingConnection(**conn);
  (*conn)->Close();
  ASSERT_TRUE(name) << name.error().Text();
  // The result keeps the server's letter case while the log record holds the lower-case form, so a
  // caller that compares or keys by the name has to lower-case it itself.
  EXPECT_EQ(*name, Slapd().treeName);  // as the server sent it (QUELLIS-TEST)
  auto records = log.WithMessage("TreeName fetched successfully");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["treeName"], "quellis-test");
  // GetTreeNameUsingConnection is given a connection and no address, so its record cannot name the
  // server; the record made through TreeName below does.
  EXPECT_FALSE(records[0].contains("ldapServer"));

  // Anonymous without a service account.
  auto anonymous = TreeName(Slapd().address);
  ASSERT_TRUE(anonymous) << anonymous.error().Text();
  EXPECT_EQ(*anonymous, Slapd().treeName);
  records = log.WithMessage("TreeName fetched successfully");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["ldapServer"], Slapd().address);
}

TEST_F(ConnectionsTest, TreeNameNeedsExactlyOneValue) {
  TrustBoth();
  using Attrs = testpeers::Attributes;
  // In order: two values, an entry without attributes, no entry at all, two entries, two
  // attributes. Index 3, the two entries, ends differently from the others, so the order of this
  // list matters to the loop below.
  const std::vector<std::vector<Reply>> answers = {
      {Reply::Entry("", Attrs{{"directoryTreeName", {"T1", "T2"}}}), Reply::Result(0)},
      {Reply::Entry("", Attrs{}), Reply::Result(0)},
      {Reply::Result(0)},
      {Reply::Entry("", Attrs{{"directoryTreeName", {"T1"}}}),
       Reply::Entry("", Attrs{{"directoryTreeName", {"T2"}}}), Reply::Result(0)},
      {Reply::Entry("", Attrs{{"directoryTreeName", {"T1"}}, {"cn", {"x"}}}), Reply::Result(0)},
  };
  // One connection serves the whole loop and the reads after it, so a refused answer must leave it
  // usable, including the one cut off by the size limit.
  auto conn = DialFake();
  ASSERT_TRUE(conn);
  for (size_t i = 0; i < answers.size(); ++i) {
    // The replies are appended in the order they are sent: the entries first, then the result that
    // ends the search.
    Rule rule = Rule().Op("search").Dn("");
    for (const auto& r : answers[i]) rule.Then(r);
    ASSERT_TRUE(Peers::Get().Fake().Script(rule));
    auto name = GetTreeNameUsingConnection(*conn);
    ASSERT_FALSE(name) << i;
    if (i == 3) {
      // A second root DSE entry is beyond the read's size limit of one: not read, refused with code 4.
      EXPECT_EQ(name.error().ResultCode, 4) << name.error().Text();
      continue;
    }
    // "Too many values" is a plain error without an LDAP result code, even where there were too
    // few. Callers cannot recognise it by ResultCode.
    EXPECT_FALSE(name.error().IsLDAPError());
    EXPECT_EQ(name.error().Text(), "Too many values") << i;
  }
  // The one value of the fake server's own root DSE, and the request it was read with.
  ASSERT_TRUE(Peers::Get().Fake().ClearRequests());
  // No rule is scripted for this read, and the fake server's own answer comes back although the
  // loop scripted the same search: a rule is used up by the request it answers.
  auto name = GetTreeNameUsingConnection(*conn);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, "FAKEDIR-TREE");
  auto requests = Peers::Get().Fake().WaitForRequests(1);
  ASSERT_TRUE(requests);
  const auto& search = (*requests)[0].json;
  EXPECT_EQ(search["base"], "");
  // Scope 0 is baseObject and deref 3 is derefAlways in the LDAP protocol. Naming the one
  // attribute matters too, because the answer is refused when a second attribute comes with it.
  EXPECT_EQ(search["scope"], 0);
  EXPECT_EQ(search["deref"], 3);
  EXPECT_EQ(search["filter"], "(objectClass=*)");
  EXPECT_EQ(search["attributes"], nlohmann::json::array({"directoryTreeName"}));

  // Started after the successful reads, so the one record expected below is that of the refused
  // search.
  LogCapture log;
  ASSERT_TRUE(Peers::Get().Fake().Script(Rule().Op("search").Then(Reply::Result(50, "", "no"))));
  auto refused = GetTreeNameUsingConnection(*conn);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, 50);
  auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["searchRequest"]["Attributes"], nlohmann::json::array({"directoryTreeName"}));
  conn->Close();
}

TEST(TreeNameBound, OnlyShortPrintableNamesAreUsable) {
  // The name with a zero byte is given its length of 9, since a plain literal would end at the
  // zero and become the usable "tree". The accented name is split into two literals because the
  // "e" after \xa9 would otherwise be read as a further hex digit. The limit is inclusive: 256
  // bytes pass, 257 do not.
  struct Case {
    std::string name;
    bool usable;
  } cases[] = {
      {"QUELLIS-TEST", true},
      {std::string(kMaxTreeName, 'T'), true},
      {std::string(kMaxTreeName + 1, 'T'), false},
      {"", false},
      {"tree name", true},
      {"tr\xc3\xa9"
       "e",
       true},  // U+00E9
      {"tree\nname", false},
      {std::string("tree\0name", 9), false},
      {"tree\x7f", false},
      {"tree\xc2\x85", false},  // U+0085, a C1 control
      {"tree\xff", false},      // not UTF-8
      {"tree\xc3", false},      // a cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(UsableTreeName(c.name), c.usable) << c.name;
}

TEST_F(ConnectionsTest, AnUnusableTreeNameIsRefusedBeforeItIsLogged) {
  TrustBoth();
  auto conn = DialFake();
  ASSERT_TRUE(conn);
  LogCapture log;
  ASSERT_TRUE(Peers::Get().Fake().Script(
      Rule()
          .Op("search")
          .Dn("")
          .Then(Reply::Entry("", testpeers::Attributes{{"directoryTreeName", {std::string(10000, 'T')}}}))
          .Then(Reply::Result(0))));
  // The answer has one entry, one attribute and one value, so it passes the count check and is
  // refused for its 10000 bytes, with an error text of its own.
  auto name = GetTreeNameUsingConnection(*conn);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().Text(), "The directory tree name is unusable");
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  // Any four bytes of the name in a row would be found. The failure message is cut to 200
  // characters so that it does not print the whole name itself.
  EXPECT_EQ(records[0].dump().find("TTTT"), std::string::npos) << records[0].dump().substr(0, 200);
  conn->Close();
}

TEST_F(ConnectionsTest, TreeNameBindsAsTheServiceAccount) {
  TrustBoth();
  testsupport::SecretStoreTree store;
  LogCapture log;
  config::Set(config::Id::LDAPBind, Slapd().serviceDn);
  // Without a stored password the bind fails.
  auto unbound = TreeName(Slapd().address);
  ASSERT_FALSE(unbound);
  auto records = log.Records();
  // The failed bind leaves a single record, which names both the server and the account, so an
  // operator can see which credentials are missing.
  ASSERT_EQ(records.size(), 1u) << log.Text();
  EXPECT_EQ(records[0]["ldapServer"], Slapd().address);
  EXPECT_EQ(records[0]["ldapBind"], Slapd().serviceDn);

  ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
  // The secret is stored under the DN as CommaToDotRdn rewrites it, not under the DN itself.
  // TreeName finds the password only if both sides use the same form.
  const std::string item = utils::CommaToDotRdn(Slapd().serviceDn);
  ASSERT_EQ(localsecret::callPutLocalSecret(static_cast<int>(item.size()), item.data(),
                                            static_cast<int>(Slapd().servicePassword.size()),
                                            Slapd().servicePassword.data()),
            0);
  auto name = TreeName(Slapd().address);
  ASSERT_TRUE(name) << name.error().Text();
  EXPECT_EQ(*name, Slapd().treeName);
  // The capture began before the failed attempt, so this covers the failing and the succeeding
  // bind.
  EXPECT_EQ(log.Text().find(Slapd().servicePassword), std::string::npos);
  cryptoclient::Tessel_ShutdownAll();

  EXPECT_FALSE(TreeName(ClosedAddress()));
}

TEST_F(ConnectionsTest, IsTrellInstalled) {
  TrustBoth();
  auto& fake = Peers::Get().Fake();
  // Result code 2 on a genuine extended response is the one answer that means "not installed".
  // Code 50 or an unreadable value still counts as installed. The values with zero bytes are built
  // with explicit lengths, or they would end at the first zero.
  struct Case {
    Reply reply;
    bool installed;
  } cases[] = {
      {Reply::Extended(2).Message("unknown"), false},
      {Reply::Extended(50).Message("denied"), true},
      {Reply::Extended(0).Value(std::string("\x30\x84\0\0\0\x06\x04\x04\x30\x21\x04\x50", 12)), true},
      {Reply::Extended(0).Value("x"), true},  // an unreadable version is still an answer
      {Reply::Extended(2).OpTag(7), true},    // 205, not protocolError
      // A version far wider than its four octets is refused by its width, at the cost of its message.
      {Reply::Extended(0).Value(std::string("\x30\x84\x00\x00\x04\x04\x04\x82\x04\x00", 10) +
                                std::string(1024, '\xFF')),
       true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fake.Script(Rule().Op("extended").Oid("2.16.840.1.113719.1.14.100.11").Then(c.reply)));
    EXPECT_EQ(IsTrellInstalled(fake.Address()), c.installed) << c.reply.Json().dump();
  }
  // The request went out alone, on an unbound connection, with an empty value.
  auto requests = fake.WaitForRequests(std::size(cases));
  ASSERT_TRUE(requests);
  for (const auto& r : *requests) {
    EXPECT_EQ(r.op, "extended");
    // Sequence number 1 means the request was the first on its connection, so no bind went before
    // it.
    EXPECT_EQ(r.seq, 1);
    EXPECT_EQ(r.json.value("value_hex", ""), "");
  }
  // slapd does not know the engine's request.
  EXPECT_FALSE(IsTrellInstalled(Slapd().address));

  LogCapture log;
  EXPECT_FALSE(IsTrellInstalled(ClosedAddress()));
  ASSERT_EQ(log.WithMessage("Dial unsuccessful").size(), 1u);
  // A failed dial gives two records, "Dial unsuccessful" being one of them.
  EXPECT_EQ(log.Records().size(), 2u);
}

TEST_F(ConnectionsTest, GetNewConnBindsOnTheConfiguredServer) {
  TrustBoth();
  config::Set(config::Id::LDAPServer, Slapd().address);
  LogCapture log;
  auto conn = GetNewConn(Slapd().adminDn, Slapd().adminPassword);
  ASSERT_TRUE(conn) << conn.error().Text();
  // A search over the returned connection shows that GetNewConn hands it over open; the caller
  // then has to close it, as below.
  auto [result, err] = (*conn)->Search(
      ldapclient::NewSearchRequest(Slapd().restrictedDn, ldapclient::ScopeBaseObject, 0,
                                   ldapclient::SearchBound::BaseRead(), 0, false, "(objectClass=*)", {}, {}));
  EXPECT_FALSE(err);
  (*conn)->Close();
  for (auto msg :
       {"Dial user with dn " + Slapd().adminDn + " successful", "Binding user with dn " + Slapd().adminDn,
        "Bind user with dn " + Slapd().adminDn + " successful"}) {
    EXPECT_EQ(log.WithMessage(msg).size(), 1u) << msg;
  }
  EXPECT_EQ(log.Text().find(Slapd().adminPassword), std::string::npos);

  auto wrong = GetNewConn(Slapd().adminDn, "wrong");
  ASSERT_FALSE(wrong);
  // A refused bind keeps the server's own result code, so callers can tell a wrong password from
  // an unreachable server, which gives ErrorNetwork below.
  EXPECT_EQ(wrong.error().ResultCode, ldapclient::LDAPResultInvalidCredentials);

  // GetNewConn reads the server address at each call, so changing the setting is enough and no
  // set-up has to be repeated.
  config::Set(config::Id::LDAPServer, ClosedAddress());
  auto refused = GetNewConn("cn=x", "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().ResultCode, ldapclient::ErrorNetwork);
  EXPECT_EQ(log.WithMessage("Dial user with dn cn=x unsuccessful").size(), 1u);
}

TEST_F(ConnectionsTest, CheckServerState) {
  TrustBoth();
  EXPECT_TRUE(CheckServerState(Slapd().address));
  EXPECT_FALSE(CheckServerState(ClosedAddress()));
  EXPECT_FALSE(CheckServerState(""));
  auto connections = Peers::Get().Fake().Connections();
  ASSERT_TRUE(connections);
  // Kept as a number because the variable is assigned a new snapshot after the check. One more
  // connection than before shows that the last one in the list is the one CheckServerState made.
  size_t before = connections->size();
  EXPECT_TRUE(CheckServerState(Peers::Get().Fake().Address()));
  connections = Peers::Get().Fake().Connections();
  ASSERT_TRUE(connections);
  ASSERT_EQ(connections->size(), before + 1);
  EXPECT_EQ(connections->back()["requests"], 0);  // no bind, no operation
}

TEST_F(ConnectionsTest, SyntaxOidCache) {
  TrustBoth();
  auto conn = ldapclient::DialTLS("tcp", Slapd().address, TlsConfig());
  ASSERT_TRUE(conn) << conn.error().Text();
  LogCapture log;
  // The result is an optional error, so an empty one means success. This is the reverse of the
  // functions here that return std::expected.
  EXPECT_FALSE(GetAllSyntaxOidsToMap(**conn, "quellis-test", Slapd().address));
  (*conn)->Close();
  EXPECT_EQ(OidMap().Lookup("quellis-test", 1361411466115121115), "1.3.6.1.4.1.1466.115.121.1.15");
  EXPECT_GT(OidMap().Get("quellis-test")->size(), 20u);
  EXPECT_EQ(log.WithMessage("Syntax Id to Oid Cache created successfully for quellis-test").size(), 1u);

  // A single word is passed over; a later OID with the same key wins; a failure leaves an empty table.
  auto fake = DialFake();
  ASSERT_TRUE(fake);
  ASSERT_TRUE(Peers::Get().Fake().Script(
      Rule()
          .Op("search")
          .Dn("cn=schema")
          .Then(Reply::Entry(
              "cn=schema",
              {{"ldapSyntaxes", {"single", "( 1.2.3 DESC 'a' )", "( 12.3 DESC 'b' )", "( 4.5 )"}}}))
          .Then(Reply::Result(0))));
  // The OID is the second word because the first is the opening bracket. "1.2.3" and "12.3" both
  // give the key 123, so the later "12.3" stays; "4.5" gives 45; "single" has no second word.
  EXPECT_FALSE(GetAllSyntaxOidsToMap(*fake, "t2", ""));
  EXPECT_EQ(OidMap().Get("t2"), (SyntaxOidMap::Table{{123, "12.3"}, {45, "4.5"}}));
  ASSERT_TRUE(Peers::Get().Fake().Script(Rule().Op("search").Then(Reply::Result(32))));
  auto err = GetAllSyntaxOidsToMap(*fake, "t2", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->ResultCode, 32);
  // The tree has a table that is empty, which differs from having none (Get would then give
  // nullopt). The two OIDs stored just before are gone, so a failed refresh does not keep old
  // entries.
  EXPECT_EQ(OidMap().Get("t2"), SyntaxOidMap::Table{});
  auto failures = log.Records();
  EXPECT_TRUE(failures.back().contains("Search Request")) << log.Text();
  fake->Close();
}

// Only spellings that certainly dial the same server count as it: letter case, an IP literal's
// brackets, a port's leading zeros, and a missing port being DEFAULTPORT. Another name of the host is
// another server (it would not get the configured server's accounts).
TEST_F(ConnectionsTest, SameServerReadsOnlySpellingsOfOneServer) {
  // The default port is part of each case because it decides what an address without a port means:
  // with ":1636", "dir.example.com" equals port 1636 and differs from port 636. A final dot on the
  // host makes another server.
  struct Case {
    std::string defaultPort, a, b;
    bool same;
  } cases[] = {
      {":636", "dir.example.com:636", "DIR.Example.COM:636", true},
      {":636", "dir.example.com", "dir.example.com:636", true},
      {":1636", "dir.example.com", "dir.example.com:1636", true},
      {":1636", "dir.example.com", "dir.example.com:636", false},
      {":636", "127.0.0.1:636", "[127.0.0.1]:636", true},
      {":636", "[::1]:636", "[::1]:0636", true},
      {":636", "127.0.0.1:636", "localhost:636", false},
      {":636", "127.0.0.1:636", "127.0.0.1:637", false},
      {":636", "dir.example.com:636", "dir.example.com.:636", false},
      {":636", "", "", false},
  };
  for (const auto& c : cases) {
    config::Set(config::Id::DefaultPort, c.defaultPort);
    EXPECT_EQ(SameServer(c.a, c.b), c.same) << c.a << " / " << c.b << " with " << c.defaultPort;
    // Checked in both directions, since a comparison that normalised just one side could pass in
    // one order and fail in the other.
    EXPECT_EQ(SameServer(c.b, c.a), c.same) << c.b << " / " << c.a << " with " << c.defaultPort;
    // A tree of a server that a client named is keyed by the server as read here.
    if (!c.a.empty()) {
      // Two spellings must share a key exactly when SameServer holds. Otherwise one server would
      // get two sets of caches, or two servers would share one. Empty addresses are left out
      // because they name no server.
      EXPECT_EQ(TreeKey("t", c.a) == TreeKey("t", c.b), c.same) << c.a << " / " << c.b;
    }
  }
  // The configured server's tree is keyed by its name alone; any other server's key names the tree
  // and the server, apart from every other name on that server.
  config::Set(config::Id::DefaultPort, ":636");
  config::Set(config::Id::LDAPServer, "Dir.Example.com:636");
  // The spelling differs from the setting in letter case and lacks the port, and still yields the
  // bare name, because ":636" is filled in before the comparison.
  EXPECT_EQ(TreeKey("t", "dir.example.com"), "t");
  const std::string other = TreeKey("t", "127.0.0.1:636");
  EXPECT_NE(other, "t");
  EXPECT_EQ(TreeNameOf(other), "t");
  EXPECT_EQ(TreeNameOf("t"), "t");
  // The name is part of the key as well as the server, so two trees reported by one server do not
  // share caches.
  EXPECT_NE(TreeKey("t2", "127.0.0.1:636"), other);
  config::Set(config::Id::LDAPServer, "");
  // The port of the name-resolution account stored for a host alone.
  struct PortCase {
    std::string configured, defaultPort, host, port;
  } ports[] = {
      {"", ":1636", "dir.example.com", "1636"},
      {"Dir.Example.com:2636", ":636", "dir.example.com", "2636"},
      {"[::1]:2636", ":636", "[::1]", "2636"},
      {"[::1]:2636", ":636", "127.0.0.1", "636"},
  };
  for (const auto& p : ports) {
    config::Set(config::Id::LDAPServer, p.configured);
    config::Set(config::Id::DefaultPort, p.defaultPort);
    EXPECT_EQ(ConfiguredPortOf(p.host), p.port) << p.configured << " / " << p.host;
  }
}

TEST(DotedStringToInt, ReadsTheDigits) {
  LogCapture log;
  // The long OID gives 19 digits, just within the signed 64-bit range, whose largest value is
  // 9223372036854775807; the same OID with ".99" gives 21 digits and does not fit. Both "12x.3"
  // and "-1.2" are read without an error record.
  const std::pair<std::string, int64_t> cases[] = {
      {"1.3.6.1.4.1.1466.115.121.1.15", 1361411466115121115},
      {"2.5.4.3", 2543},
      {"-1.2", -12},
      {"12x.3", 12},  // characters after the digits are ignored
      {"", 0},
      {"x", 0},
      {"1.3.6.1.4.1.1466.115.121.1.15.99", 0},  // beyond the 64-bit range
      {std::string(1 << 20, '7'), 0},           // a megabyte of the server's digits
  };
  // The OID in the failure message is cut so that the megabyte case cannot flood the output.
  for (const auto& [oid, key] : cases) EXPECT_EQ(DotedStringToInt(oid), key) << oid.substr(0, 40);
  // The last four are logged, the server's text cut.
  auto records = log.Records();
  ASSERT_EQ(records.size(), 4u) << log.Text().substr(0, 2000);
  for (const auto& r : records) {
    const std::string msg = r["msg"];
    EXPECT_EQ(msg.rfind("error scanning value: ", 0), 0u);
    // The 100 characters of allowance cover the fixed words around the server's text, which itself
    // is held to kServerTextLimit.
    EXPECT_LE(msg.size(), ldapclient::kServerTextLimit + 100);
  }
  // The last case has 1 << 20 = 1048576 digits. The record states that full length although it
  // shows just a part of the text.
  EXPECT_NE(records.back()["msg"].get<std::string>().find("(1048576 bytes)"), std::string::npos);
}

}  // namespace
}  // namespace quellis::ldap
