/*
 * Runs the export against real PEM files made with the openssl command line tool. The fixture
 * makes a private directory, two key and certificate pairs and a context for each test; the tests
 * join those files into inputs and call the export through a short helper. One test decodes the
 * result again with OpenSSL, the other goes through refusals and expects a distinct code for each
 * kind of bad input.
 */
#include "platform/brimmel/brimmel.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace quellis::brimmel {
namespace {

using testsupport::RunProgram;

class BrimmelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quellis-brimmel-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    for (const char* name : {"leaf", "ca"}) {
      // The keys are written unencrypted, since the export reads no others. Both certificates are
      // self-signed: "ca" did not issue "leaf", which is enough because the export matches
      // certificates to the key and checks no issuer.
      auto r =
          RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                      "-nodes", "-keyout", Path(std::string(name) + ".key"), "-out",
                      Path(std::string(name) + ".pem"), "-subj", std::string("/CN=") + name, "-days", "2"});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    ASSERT_EQ(BRIMMEL_CacheCreateContext(&context_), kBrimmelOk);
  }
  void TearDown() override {
    // GoogleTest runs this even when SetUp failed early; a context that is still null then only
    // yields an error code.
    BRIMMEL_CacheFreeContext(context_);
    std::filesystem::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name));
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name)) << content;
  }

  // The password must carry its own terminating zero, because only the data pointer is passed on.
  int Export(const std::string& file, const std::vector<std::uint16_t>& password, std::uint8_t** bytes,
             std::uint32_t* length) {
    return BRIMMEL_CacheExportToPKCS12(context_, kBrimmelSourcePemFile, 0, Path(file).c_str(),
                                       password.data(), bytes, length, nullptr, nullptr, nullptr, nullptr);
  }

  std::string dir_;
  BrimmelContext context_ = nullptr;
};

TEST_F(BrimmelTest, ExportsKeyCertificateAndChainUnderTheWidePassword) {
  // The chain certificate comes first in the file; the key's own certificate is still the server's.
  Write("in.pem", Read("ca.pem") + Read("leaf.key") + Read("leaf.pem"));
  const std::vector<std::uint16_t> password = {'p', 0x00e4, 'w', 0};  // "päw"
  std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(Export("in.pem", password, &bytes, &length), kBrimmelOk);

  // d2i_PKCS12 advances the pointer it is given, so it works on a copy.
  const unsigned char* p = bytes;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, length);
  ASSERT_NE(p12, nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // The password is the UTF-8 form of the wide one: 0x00e4 becomes the bytes c3 a4.
  ASSERT_EQ(PKCS12_parse(p12, "p\xc3\xa4w", &key, &cert, &chain), 1);
  char cn[32] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "leaf");
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  // A count of one shows that the leaf is not repeated in the chain.
  ASSERT_EQ(sk_X509_num(chain), 1);
  X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, 0)), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "ca");
  // The parsed objects belong to the test, while the exported bytes stay with the context and are
  // not freed here.
  EVP_PKEY_free(key);
  X509_free(cert);
  sk_X509_pop_free(chain, X509_free);
  PKCS12_free(p12);
}

TEST_F(BrimmelTest, RefusalsAndTheirCodes) {
  const std::vector<std::uint16_t> password = {'x', 0};
  std::uint8_t* bytes = nullptr;
  std::uint32_t length = 0;
  EXPECT_EQ(Export("missing.pem", password, &bytes, &length), kBrimmelCannotRead);
  Write("cert-only.pem", Read("leaf.pem"));
  EXPECT_EQ(Export("cert-only.pem", password, &bytes, &length), kBrimmelNoPrivateKey);
  // The key is readable here, but the only certificate belongs to the other key.
  Write("wrong-cert.pem", Read("leaf.key") + Read("ca.pem"));
  EXPECT_EQ(Export("wrong-cert.pem", password, &bytes, &length), kBrimmelNoCertificate);
  // An encrypted key is not read (and nobody is prompted for its passphrase).
  ASSERT_EQ(RunProgram({"openssl", "pkey", "-in", Path("leaf.key"), "-aes256", "-passout", "pass:k", "-out",
                        Path("enc.key")})
                .status,
            0);
  // The certificate does fit the key, so only the unread key can cause the refusal.
  Write("encrypted.pem", Read("enc.key") + Read("leaf.pem"));
  EXPECT_EQ(Export("encrypted.pem", password, &bytes, &length), kBrimmelNoPrivateKey);
  // A high surrogate followed by 'a' has no low half. The file is a good one, which leaves the
  // password as the only cause.
  const std::vector<std::uint16_t> unpaired = {0xD800, 'a', 0};
  Write("ok.pem", Read("leaf.key") + Read("leaf.pem"));
  EXPECT_EQ(Export("ok.pem", unpaired, &bytes, &length), kBrimmelBadPassword);
  // Only the address matters: a reserved argument that is not null is refused without being read.
  int reserved = 0;
  EXPECT_EQ(
      BRIMMEL_CacheExportToPKCS12(context_, kBrimmelSourcePemFile, 0, Path("ok.pem").c_str(), password.data(),
                                  &bytes, &length, &reserved, nullptr, nullptr, nullptr),
      kBrimmelBadArgument);
  EXPECT_EQ(bytes, nullptr);  // nothing handed out by any refusal
}

}  // namespace
}  // namespace quellis::brimmel
