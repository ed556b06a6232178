/*
 * These tests store items in a temporary secret store, through the Tolbrin and Wendric programs or
 * directly through callPutLocalSecret, and read them back through GetLocalSecret or the native
 * layer. The fixture gives each test its own store tree, so a test sees only what it stored
 * itself. A test that writes directly has to start the store's client first; GetLocalSecret does
 * that on its own.
 */
#include "localsecret/local_secret_access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "cryptoclient/tessel_client.hpp"
#include "paths/paths.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace quellis::localsecret {
namespace {

using testsupport::ProcessResult;
using testsupport::RunProgram;
using testsupport::SecretStoreTree;

class LocalSecretTest : public ::testing::Test {
 protected:
  // GetLocalSecret starts the client and never releases it, so the shutdown happens here. TearDown
  // runs before the fixture's members are destroyed, so the store tree still exists at this point.
  void TearDown() override { cryptoclient::Tessel_ShutdownAll(); }
  SecretStoreTree tree_;
};

// The key read back for "cert" belongs to the certificate that Tolbrin wrote to the service's
// certificate file in the same run.
TEST_F(LocalSecretTest, ReadsTheKeyAndPasswordThatTheToolsStored) {
  const std::string in = tree_.Root() + "/in";
  std::filesystem::create_directories(in);
  // Makes a throwaway key and self-signed certificate. The key is left unencrypted so that the
  // pkcs12 step below can read it without a passphrase.
  ProcessResult r =
      RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", in + "/k.pem", "-out", in + "/c.pem", "-subj", "/CN=localhost", "-days", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunProgram({"openssl", "pkcs12", "-export", "-in", in + "/c.pem", "-inkey", in + "/k.pem", "-passout",
                  "pass:p12", "-out", in + "/s.p12"});
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string certFile = paths::DefaultCertFile();
  // The certificate's directory is created before Tolbrin is told to write its output there.
  std::filesystem::create_directories(std::filesystem::path(certFile).parent_path());
  r = RunProgram({QUELLIS_TOLBRIN_PROGRAM, "-i", in + "/s.p12", "-p", "p12", "-o", certFile});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunProgram({QUELLIS_WENDRIC_PROGRAM, "-a", "cn=Admin,o=Org", "-w", "service password"});
  ASSERT_EQ(r.status, 0) << r.err;

  LocalSecret key = GetLocalSecret("cert");
  ASSERT_EQ(key.status, 0);
  // The memory BIO refers to the bytes of key.value without copying them, so key has to outlive
  // it.
  BIO* keyText = BIO_new_mem_buf(key.value.data(), static_cast<int>(key.value.size()));
  EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(keyText, nullptr, nullptr, nullptr);
  BIO* certText = BIO_new_file(certFile.c_str(), "r");
  X509* cert = PEM_read_bio_X509(certText, nullptr, nullptr, nullptr);
  ASSERT_NE(privateKey, nullptr);
  ASSERT_NE(cert, nullptr);
  // Returns 1 only when the public key in the certificate matches the private key, which ties the
  // stored secret to the file on disk.
  EXPECT_EQ(X509_check_private_key(cert, privateKey), 1);
  X509_free(cert);
  EVP_PKEY_free(privateKey);
  BIO_free(certText);
  BIO_free(keyText);

  // The value form of the service account DN, as the service builds it (lower case).
  LocalSecret password = GetLocalSecret("admin,org");
  EXPECT_EQ(password.status, 0);
  EXPECT_EQ(password.value, "service password");
}

// Neither a longer name, a shorter one nor another case may match: with "passwd-dir1" stored, both
// "passwd-dir10" and "passwd-dir" are not found.
TEST_F(LocalSecretTest, NamesMatchExactly) {
  ASSERT_EQ(RunProgram({QUELLIS_WENDRIC_PROGRAM, "-a", "passwd-dir1", "-w", "one"}).status, 0);
  ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
  // Written directly to the store, so the capital Q stays in the name and the lower-case spelling
  // can be shown to miss.
  const std::string clientItem = "braskclientid-Quel";
  ASSERT_EQ(callPutLocalSecret(static_cast<int>(clientItem.size()), clientItem.data(), 6, "secret"), 0);
  struct Case {
    const char* name;
    int status;
    const char* value;
  };
  const Case cases[] = {
      {"passwd-dir1", 0, "one"},
      {"passwd-dir10", secretstore::kStoreNotFound, ""},
      {"passwd-dir", secretstore::kStoreNotFound, ""},
      {"passwd-DIR1", secretstore::kStoreNotFound, ""},  // Wendric stores lower case only
      {"braskclientid-Quel", 0, "secret"},
      {"braskclientid-quel", secretstore::kStoreNotFound, ""},
  };
  for (const auto& c : cases) {
    LocalSecret s = GetLocalSecret(c.name);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.value, c.value) << c.name;
  }
}

// An empty value is a found item with status 0, so callers must use the status, not the text, to
// tell it from a missing one. The item under the empty name does exist, yet GetLocalSecret answers
// not found before asking the store.
TEST_F(LocalSecretTest, EmptyValueAndEmptyName) {
  ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
  ASSERT_EQ(callPutLocalSecret(5, "empty", 0, ""), 0);
  ASSERT_EQ(callPutLocalSecret(0, "", 3, "key"), 0);  // what an output file ".pem" would store
  LocalSecret empty = GetLocalSecret("empty");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.value, "");
  LocalSecret unnamed = GetLocalSecret("");
  EXPECT_EQ(unnamed.status, secretstore::kStoreNotFound);
  EXPECT_EQ(unnamed.value, "");
}

// Nothing has been stored, so the status is that of a store that cannot be opened, which differs
// from kStoreNotFound for an item missing from an existing store.
TEST_F(LocalSecretTest, MissingStoreGivesEmptyTextAndTheStoreStatus) {
  LocalSecret s = GetLocalSecret("cert");
  EXPECT_EQ(s.status, secretstore::kStoreCannotOpen);
  EXPECT_EQ(s.value, "");
}

TEST_F(LocalSecretTest, NativeLayerHandsBackTheRecord) {
  ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
  ASSERT_EQ(callPutLocalSecret(4, "name", 5, "value"), 0);
  secretstore::data* record = nullptr;
  // Starts at a length the store cannot return, so the check below shows that the call set it.
  int length = -1;
  ASSERT_EQ(getLocalSecretData(4, "name", &length, &record), 0);
  ASSERT_EQ(length, 5);
  std::string copy(5, '\0');
  getLocalSecretPasswd(record, copy.data());
  EXPECT_EQ(copy, "value");
  // The caller owns both parts, and they need different calls: free() for the value, delete for
  // the record. Both must go before the next read, which overwrites the pointer.
  std::free(record->value);
  delete record;

  // A failed read still hands back a new record, with a null value and length 0, so it must be
  // deleted too.
  ASSERT_EQ(getLocalSecretData(4, "nope", &length, &record), secretstore::kStoreNotFound);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(record->value, nullptr);
  delete record;
}

// Eight threads read ten times each, switching between the two items, so 80 good reads are
// expected. A value mixed up between threads would fail the comparison and lower the count.
TEST_F(LocalSecretTest, RequestThreadsReadAtOnce) {
  ASSERT_EQ(secretstore::initializeLocalSecret(), 0);
  ASSERT_EQ(callPutLocalSecret(4, "cert", 3, "key"), 0);
  ASSERT_EQ(callPutLocalSecret(9, "admin,org", 2, "pw"), 0);
  std::atomic<int> good{0};
  {
    // The jthreads join when this vector leaves its block, so the counter is final when it is read
    // below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&good, t] {
        for (int i = 0; i < 10; ++i) {
          LocalSecret s = GetLocalSecret((t + i) % 2 ? "cert" : "admin,org");
          if (s.status == 0 && s.value == ((t + i) % 2 ? "key" : "pw")) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
}  // namespace quellis::localsecret
