// TLS settings of the listener: key material checks, and what a client can negotiate on the wire.
#include "http/tls.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "http/server_testing.hpp"

namespace quellis::http {
namespace {

using testing::CertPair;
using testing::MakeCert;
using testing::RunCommand;
using testing::RunningServer;
using testing::TempDir;

// Holds key material that is generated once and shared by the tests of the suite, and drives the
// openssl command line as the client. The tests judge a connection by searching the text that
// s_client prints.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    // The second argument is also the file name Key() relies on: Key("rsa", ...) reads rsa.key in
    // dir_.
    rsa_ = new CertPair(MakeCert(*dir_, "rsa", "rsa"));
    ecdsa_ = new CertPair(MakeCert(*dir_, "ec", "ecdsa"));
    // A second pair of the same type as rsa_, so that a mismatch can come from the key itself and
    // not only from its algorithm.
    other_ = new CertPair(MakeCert(*dir_, "other", "rsa"));
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ecdsa_;
    delete other_;
    delete dir_;
  }
  // Rewrites a generated key into another form and returns what the command printed. The exit
  // status is not passed on, so the tests check the text for the form they asked for.
  static std::string Key(const std::string& name, const std::string& args) {
    auto r = RunCommand("openssl pkey -in " + (*dir_ / (name + ".key")) + " " + args);
    return r.output;
  }
  // The echo gives s_client a line and then end of input, so it leaves after the handshake instead
  // of waiting for more to send.
  static std::string SClient(const RunningServer& s, const std::string& args) {
    return RunCommand("echo | openssl s_client -connect " + s.Connect() + " -servername localhost " + args)
        .output;
  }
  // After a failed handshake s_client prints "(NONE)" in place of the version and the suite, so
  // this text appears only once TLS 1.2 is agreed.
  static bool Negotiated(const std::string& out) {
    return out.find("New, TLSv1.2, Cipher is ") != std::string::npos;
  }

  static TempDir* dir_;
  static CertPair* rsa_;
  static CertPair* ecdsa_;
  static CertPair* other_;
};
TempDir* TlsTest::dir_;
CertPair* TlsTest::rsa_;
CertPair* TlsTest::ecdsa_;
CertPair* TlsTest::other_;

void Hello(Request&, Response& res) { res.Write("hello\n"); }

TEST_F(TlsTest, AcceptsTheKeyFormsOfTheCertificate) {
  ASSERT_FALSE(rsa_->keyPem.empty());
  struct Case {
    std::string what;
    const CertPair* cert;
    std::string key;
    bool ecdsa;
  } cases[] = {
      {"rsa pkcs8", rsa_, rsa_->keyPem, false},
      {"rsa traditional", rsa_, Key("rsa", "-traditional"), false},
      {"ec pkcs8", ecdsa_, ecdsa_->keyPem, true},
      {"ec traditional", ecdsa_, Key("ec", "-traditional"), true},
  };
  for (const auto& c : cases) {
    auto tls = TlsContext::Create(c.cert->chainPem, c.key);
    ASSERT_TRUE(tls.has_value()) << c.what << ": " << tls.error().message;
    EXPECT_EQ(tls->IsEcdsa(), c.ecdsa) << c.what;
  }
  // Proves that the two converted keys really were in the older forms; otherwise the loop could
  // have tried PKCS #8 twice.
  EXPECT_NE(Key("rsa", "-traditional").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_NE(Key("ec", "-traditional").find("BEGIN EC PRIVATE KEY"), std::string::npos);
}

TEST_F(TlsTest, RefusesBrokenOrForeignKeyMaterial) {
  std::string encrypted = Key("rsa", "-aes128 -passout pass:secret");
  // Without this check a failed conversion would also be refused as unreadable, and the encrypted
  // case would pass for the wrong reason.
  ASSERT_NE(encrypted.find("ENCRYPTED"), std::string::npos);
  // The message is a fragment that ties each refusal to its step in Create. The same broken block
  // gives "no certificate" in first place, where the leaf read fails, but "bad certificate" behind
  // a good one, where the chain loop stops on an error other than the end of the text.
  struct Case {
    std::string what;
    std::string chain;
    std::string key;
    std::string message;
  } cases[] = {
      {"key of another certificate", rsa_->chainPem, other_->keyPem, "does not match"},
      {"ec key for an rsa certificate", rsa_->chainPem, ecdsa_->keyPem, "does not match"},
      {"rsa key for an ec certificate", ecdsa_->chainPem, rsa_->keyPem, "does not match"},
      {"encrypted key", rsa_->chainPem, encrypted, "cannot read the private key"},
      {"no key", rsa_->chainPem, "", "cannot read the private key"},
      {"no certificate", "", rsa_->keyPem, "no certificate"},
      {"garbage certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", rsa_->keyPem,
       "no certificate"},
      {"broken second certificate",
       rsa_->chainPem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", rsa_->keyPem,
       "bad certificate"},
  };
  for (const auto& c : cases) {
    auto tls = TlsContext::Create(c.chain, c.key);
    ASSERT_FALSE(tls.has_value()) << c.what;
    EXPECT_NE(tls.error().message.find(c.message), std::string::npos)
        << c.what << ": " << tls.error().message;
  }
}

TEST_F(TlsTest, OnlyTlsOneTwo) {
  RunningServer s(*rsa_, Hello);
  ASSERT_TRUE(s.server);
  struct Case {
    std::string flag;
    bool ok;
  } cases[] = {{"-tls1", false}, {"-tls1_1", false}, {"-tls1_2", true}, {"-tls1_3", false}};
  for (const auto& c : cases) {
    // The client side allows the old versions (security level 0), so a refusal is the server's.
    std::string out = SClient(s, c.flag + " -cipher DEFAULT:@SECLEVEL=0");
    EXPECT_EQ(Negotiated(out), c.ok) << c.flag << "\n" << out;
    // Negotiated() is also false when a handshake succeeds at an older version, so the output is
    // searched for an ECDHE suite as well.
    if (!c.ok) {
      EXPECT_EQ(out.find("Cipher is ECDHE"), std::string::npos) << c.flag;
    }
  }
}

// Offers every TLS 1.2 suite the client knows, one at a time, and collects the ones accepted. The
// client's input is empty rather than piped from echo: an echo into a client that has already left
// reports an I/O error, which would land among the names.
std::set<std::string> AcceptedSuites(const RunningServer& s) {
  // Splits the client's suite list into lines and drops the TLS_ names, which belong to TLS 1.3
  // and cannot be chosen with -cipher. Up to eight clients run at once; each offers a single suite
  // and echoes its name only if s_client exits with success. Names therefore arrive in no fixed
  // order, which the set absorbs.
  std::string script =
      "openssl ciphers -tls1_2 ALL:COMPLEMENTOFALL:@SECLEVEL=0 | tr : \"\\n\" | grep -v ^TLS_ |"
      " xargs -P 8 -I{} sh -c \"openssl s_client -connect " +
      s.Connect() + " -tls1_2 -cipher {}:@SECLEVEL=0 </dev/null >/dev/null 2>&1 && echo {}\"";
  // The status is not checked: xargs reports failure as soon as one client fails, and refused
  // suites are expected here.
  auto r = RunCommand(script, 120);
  std::set<std::string> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// A certificate can serve only the suites of its own key type, so each run accepts two of the
// four.
TEST_F(TlsTest, OnlyTheFourSuitesInServerOrder) {
  struct Case {
    std::string what;
    const CertPair* cert;
    std::set<std::string> accepted;
    std::string clientOrder;
    std::string chosen;
  } cases[] = {
      {"rsa",
       rsa_,
       {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384"},
       "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
       "ECDHE-RSA-AES128-GCM-SHA256"},
      {"ecdsa",
       ecdsa_,
       {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384"},
       "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
  };
  for (const auto& c : cases) {
    RunningServer s(*c.cert, Hello);
    ASSERT_TRUE(s.server);
    // Comparing whole sets catches a suite that is missing as well as one too many.
    EXPECT_EQ(AcceptedSuites(s), c.accepted) << c.what;
    // The client prefers AES-256; the server's order wins.
    std::string out = SClient(s, "-tls1_2 -cipher " + c.clientOrder);
    EXPECT_NE(out.find("Cipher is " + c.chosen), std::string::npos) << c.what << "\n" << out;
  }
}

TEST_F(TlsTest, CurvesSignaturesAndAlpn) {
  RunningServer s(*rsa_, Hello);
  ASSERT_TRUE(s.server);
  // Each row narrows the client's offer to one property. X25519 is not in kGroups and SHA-1 is not
  // in kSignatureAlgorithms, so those handshakes fail; security level 0 makes the client willing
  // to offer SHA-1 at all. An unknown ALPN name does not fail the handshake, because SelectAlpn
  // then answers with no protocol.
  struct Case {
    std::string args;
    bool ok;
    std::string expect;
  } cases[] = {
      {"-curves X25519", false, ""},
      {"-curves P-256", true, "Server Temp Key: ECDH, prime256v1"},
      {"-curves P-384", true, "Server Temp Key: ECDH, secp384r1"},
      {"-curves P-521", true, "Server Temp Key: ECDH, secp521r1"},
      {"-sigalgs RSA+SHA1 -cipher DEFAULT:@SECLEVEL=0", false, ""},
      {"-sigalgs RSA-PSS+SHA256", true, "Peer signature type: RSA-PSS"},
      {"-alpn h2,http/1.1", true, "ALPN protocol: h2"},
      {"-alpn http/1.1", true, "ALPN protocol: http/1.1"},
      {"-alpn spdy/3", true, "No ALPN negotiated"},
  };
  for (const auto& c : cases) {
    std::string out = SClient(s, "-tls1_2 " + c.args);
    EXPECT_EQ(Negotiated(out), c.ok) << c.args << "\n" << out;
    // A refused handshake has no property to look for, so expect is left empty in those rows.
    if (c.ok) {
      EXPECT_NE(out.find(c.expect), std::string::npos) << c.args << "\n" << out;
    }
  }
}

// Signs an RSA leaf with a separate EC test CA and checks that the server sends both certificates,
// not just its own.
TEST_F(TlsTest, SendsTheIntermediatesOfTheChain) {
  const std::string d = dir_->Path();
  // The files land in the directory shared by the suite, so their names must stay clear of rsa, ec
  // and other. The steps are joined with &&, so the status checked below covers all of them.
  auto r = RunCommand(
      "cd " + d +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
      " -subj \"/CN=Quellis Test CA\" -keyout ca.key -out ca.crt"
      " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout leaf.key -out leaf.csr"
      " && openssl x509 -req -in leaf.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out leaf.crt");
  ASSERT_EQ(r.status, 0) << r.output;
  // The leaf has to come first: Create takes the first certificate as the server's own and matches
  // the key against it, and adds the CA behind it as a chain certificate.
  CertPair chain{testing::ReadFile(d + "/leaf.crt") + testing::ReadFile(d + "/ca.crt"),
                 testing::ReadFile(d + "/leaf.key")};
  RunningServer s(chain, Hello);
  ASSERT_TRUE(s.server);
  std::string out = SClient(s, "-tls1_2 -showcerts");
  // With -showcerts s_client numbers the certificates in the order they were sent: 0 is the leaf
  // and 1 the CA that signed it.
  EXPECT_NE(out.find(" 0 s:CN = localhost"), std::string::npos) << out;
  EXPECT_NE(out.find(" 1 s:CN = Quellis Test CA"), std::string::npos) << out;
}

}  // namespace
}  // namespace quellis::http
