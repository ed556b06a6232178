#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "cryptoclient/client_testing.hpp"
#include "cryptoclient/tessel_client.hpp"
#include "platform/tessel/tessel.hpp"
#include "secretstore/local_secret.hpp"
#include "secretstore/store_steps.hpp"
#include "support/files.hpp"

namespace quellis::secretstore {
namespace {

using ::testing::HasSubstr;
using testsupport::SecretStoreTree;

struct GetResult {
  int status;
  std::optional<std::string> value;  // set when the get succeeded
};

int Put(const std::string& name, const std::string& value) {
  return putLocalSecret(static_cast<int>(name.size()), name.data(), static_cast<int>(value.size()),
                        value.data());
}

GetResult Get(const std::string& name) {
  data out{0, nullptr};
  int rc = getLocalSecret(static_cast<int>(name.size()), name.data(), &out);
  GetResult r{rc, std::nullopt};
  if (rc == 0)
    r.value = std::string(out.value == nullptr ? "" : out.value, static_cast<std::size_t>(out.len));
  if (rc != 0) {
    EXPECT_EQ(out.len, 0);  // a failed get leaves the record as given
    EXPECT_EQ(out.value, nullptr);
  }
  std::free(out.value);
  return r;
}

// The record and its entries as they stand in the store file, decrypted through the store's steps.
struct FileContent {
  detail::Stash stash;
  std::vector<std::pair<std::string, std::string>> entries;
};

FileContent ReadStoreFile(const SecretStoreTree& tree) {
  FileContent content;
  std::string file = SecretStoreTree::ReadFile(tree.StoreFile());
  detail::Bytes bytes(file.begin(), file.end());
  EXPECT_EQ(detail::populate_stash(bytes, content.stash), 0);
  SecureBytes key;
  SecureBytes list;
  EXPECT_EQ(detail::decrypt_with_machine_key(content.stash.wrappedKey, key), 0);
  EXPECT_EQ(detail::decrypt_2(static_cast<int>(content.stash.type), key, content.stash.encryptedList, list),
            0);
  std::vector<SecureBytes> elements;
  EXPECT_EQ(detail::obtain_ber_vals(list, elements), 0);
  for (const auto& e : elements) {
    detail::Entry entry;
    EXPECT_EQ(detail::DecodeEntry(e, entry), 0);
    content.entries.emplace_back(std::string(entry.name.begin(), entry.name.end()),
                                 std::string(entry.value.begin(), entry.value.end()));
  }
  return content;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(initializeLocalSecret(), 0); }
  void TearDown() override {
    cryptoclient::Tessel_ShutdownAll();
    cryptoclient::testing::SetRandomDevice("");
  }
  SecretStoreTree tree_;
};

TEST_F(StoreTest, PutThenGetReturnsTheSameBytes) {
  const std::vector<std::pair<std::string, std::string>> items = {
      {"cert", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----\n"},
      {"admin,org", "s"},
      {std::string("bin\0name", 8), std::string("\0\x01\xff\0", 4)},
      {"big", std::string(5000, 'x')},
  };
  for (const auto& [name, value] : items) ASSERT_EQ(Put(name, value), 0) << name;
  for (const auto& [name, value] : items) {
    GetResult r = Get(name);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.value, value) << name;
  }
  struct stat st {};
  ASSERT_EQ(::stat(tree_.StoreFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadStoreFile(tree_).stash.type, detail::kTypeAes256);  // AES machine key by default
  EXPECT_EQ(ReadStoreFile(tree_).stash.checksum.size(), detail::kChecksumLength);
}

TEST_F(StoreTest, NamesMatchByExactBytes) {
  ASSERT_EQ(Put("cert", "lower"), 0);
  ASSERT_EQ(Put("Cert", "capital"), 0);
  ASSERT_EQ(Put("dir1", "one"), 0);
  struct Case {
    std::string name;
    int status;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"cert", 0, "lower"},         {"Cert", 0, "capital"},
      {"CERT", kStoreNotFound, {}}, {"certificate", kStoreNotFound, {}},
      {"cer", kStoreNotFound, {}},  {"dir10", kStoreNotFound, {}},
      {"", kStoreNotFound, {}},     {"dir1", 0, "one"},
  };
  for (const auto& c : cases) {
    GetResult r = Get(c.name);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.value, c.value) << c.name;
  }
  EXPECT_EQ(ReadStoreFile(tree_).entries.size(), 3u);
}

TEST_F(StoreTest, EmptyValueReadsBackWithLengthZero) {
  ASSERT_EQ(Put("empty", ""), 0);
  data out{0, nullptr};
  ASSERT_EQ(getLocalSecret(5, "empty", &out), 0);
  EXPECT_EQ(out.len, 0);
  EXPECT_EQ(out.value, nullptr);
}

TEST_F(StoreTest, ReplacingAValueKeepsItsPlace) {
  ASSERT_EQ(Put("a", "1"), 0);
  ASSERT_EQ(Put("b", "2"), 0);
  ASSERT_EQ(Put("c", "3"), 0);
  ASSERT_EQ(Put("b", "two"), 0);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ReadStoreFile(tree_).entries, (Entries{{"a", "1"}, {"b", "two"}, {"c", "3"}}));
}

// Decrypts with OpenSSL directly, so the block layout is checked against the cipher itself.
SecureBytes RawCbcDecrypt(bool aes256, const SecureBytes& key, const detail::Bytes& cipherText) {
  const EVP_CIPHER* cipher = aes256 ? EVP_aes_256_cbc() : EVP_aes_128_cbc();
  const unsigned char iv[16] = {};
  SecureBytes out(cipherText.size() + 32);
  int n1 = 0;
  int n2 = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n1, cipherText.data(), static_cast<int>(cipherText.size())),
            1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

TEST_F(StoreTest, PlaintextBlockIsLengthListAndOneToSixteenZeroBytes) {
  SecureBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  struct Case {
    std::size_t listLength;
    std::size_t padding;
  };
  const Case cases[] = {{0, 14}, {13, 1}, {14, 16}, {30, 16}, {31, 15}, {300, 2}};
  for (int type : {detail::kTypeAes128, detail::kTypeAes256}) {
    for (const auto& c : cases) {
      SecureBytes list(c.listLength);
      for (std::size_t i = 0; i < list.size(); ++i) list[i] = static_cast<std::uint8_t>(0xA0 + i);
      detail::Bytes encrypted;
      ASSERT_EQ(detail::encrypt_2(type, key, list, encrypted), 0);
      ASSERT_EQ(encrypted.size(), c.listLength + 2 + c.padding) << c.listLength;

      SecureBytes cipherKey(key.begin(), key.begin() + (type == detail::kTypeAes256 ? 32 : 16));
      SecureBytes block = RawCbcDecrypt(type == detail::kTypeAes256, cipherKey, encrypted);
      SecureBytes expected{static_cast<std::uint8_t>(c.listLength >> 8),
                           static_cast<std::uint8_t>(c.listLength & 0xFF)};
      expected.insert(expected.end(), list.begin(), list.end());
      expected.insert(expected.end(), c.padding, 0);
      EXPECT_EQ(block, expected) << "type " << type << " length " << c.listLength;

      SecureBytes back;
      ASSERT_EQ(detail::decrypt_2(type, key, encrypted, back), 0);
      EXPECT_EQ(back, list);
    }
  }
}

TEST_F(StoreTest, CorruptLengthInsideTheBlockIsRefused) {
  SecureBytes key(32, 5);
  SecureBytes list(10, 1);
  detail::Bytes encrypted;
  ASSERT_EQ(detail::encrypt_2(detail::kTypeAes256, key, list, encrypted), 0);
  // Encrypt a block that claims more bytes than it holds.
  SecureBytes block(16, 0);
  block[0] = 0x01;  // L = 256 in a 16-byte block
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {};
  detail::Bytes forged(16);
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, forged.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  SecureBytes out;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(detail::decrypt_2(detail::kTypeAes256, key, forged, out), kStoreError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "The encrypted passworded is corrupted\n");
}

// Builds a record whose DER has exactly `size` bytes.
detail::Stash RecordOfSize(std::size_t size) {
  detail::Stash s;
  s.type = 2;
  s.wrappedKey.assign(54, 1);
  s.checksum.assign(20, 0);
  for (std::size_t list = size - 100; list <= size; ++list) {
    s.encryptedList.assign(list, 7);
    detail::Bytes der;
    EXPECT_EQ(detail::encode_ber(s, der), 0);
    if (der.size() == size) return s;
  }
  ADD_FAILURE() << "no record of size " << size;
  return s;
}

TEST_F(StoreTest, RecordOf65536BytesIsRefusedAndTheFileKept) {
  ASSERT_EQ(detail::stash_to_file(RecordOfSize(65535)), 0);
  EXPECT_EQ(std::filesystem::file_size(tree_.StoreFile()), 65535u);
  const std::string before = SecretStoreTree::ReadFile(tree_.StoreFile());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(detail::stash_to_file(RecordOfSize(65536)), kStoreTooLarge);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\nBlob size exceeded");
  EXPECT_EQ(SecretStoreTree::ReadFile(tree_.StoreFile()), before);
}

TEST_F(StoreTest, PutThatWouldReachTheLimitFailsWithMinus7AndKeepsTheStore) {
  ASSERT_EQ(Put("small", "kept"), 0);
  // Grow one value until the record no longer fits; the last value that fit is the largest.
  std::size_t length = 65300;
  ASSERT_EQ(Put("big", std::string(length, 'v')), 0);
  const std::size_t size = std::filesystem::file_size(tree_.StoreFile());
  length += 65535 - size - 16;
  std::string lastGood;
  int rc = 0;
  for (int i = 0; i < 40 && rc == 0; ++i, ++length) {
    lastGood = SecretStoreTree::ReadFile(tree_.StoreFile());
    ::testing::internal::CaptureStderr();
    rc = Put("big", std::string(length, 'v'));
    std::string err = ::testing::internal::GetCapturedStderr();
    if (rc != 0) {
      EXPECT_EQ(err, "\nBlob size exceeded");
    }
  }
  ASSERT_EQ(rc, kStoreTooLarge);
  EXPECT_GE(lastGood.size(), 65536u - 16);
  EXPECT_LT(lastGood.size(), 65536u);
  EXPECT_EQ(SecretStoreTree::ReadFile(tree_.StoreFile()), lastGood);
  // A value far beyond the limit is refused the same way.
  EXPECT_EQ(Put("huge", std::string(70000, 'h')), kStoreTooLarge);
  EXPECT_EQ(SecretStoreTree::ReadFile(tree_.StoreFile()), lastGood);
  EXPECT_EQ(Get("small").value, "kept");
}

TEST_F(StoreTest, EmptyStoreFile) {
  SecretStoreTree::WriteFile(tree_.StoreFile(), "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("cert").status, kStoreEmpty);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\nFile is empty");
  ASSERT_EQ(Put("cert", "key"), 0);  // a put makes a fresh store in it
  EXPECT_EQ(Get("cert").value, "key");
}

TEST_F(StoreTest, MissingStoreFileGivesMinus5WithoutMessage) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("cert").status, kStoreCannotOpen);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(StoreTest, StoreFileThatDoesNotOpenIsNotReplaced) {
  std::filesystem::create_symlink("tarnsec.cfg", tree_.StoreFile());  // a loop: every open fails
  EXPECT_EQ(Put("cert", "v"), kStoreError);
  EXPECT_EQ(Get("cert").status, kStoreCannotOpen);
  EXPECT_TRUE(std::filesystem::is_symlink(tree_.StoreFile()));
}

TEST_F(StoreTest, MissingConfigurationFileFailsEveryOperation) {
  std::filesystem::remove(tree_.ConfigFile());
  for (int put : {0, 1}) {
    ::testing::internal::CaptureStderr();
    int rc = put ? Put("cert", "v") : Get("cert").status;
    EXPECT_EQ(rc, kStoreCannotOpen);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\nCannot open Sorbel cfg file\nget_file_path failed");
  }
}

TEST_F(StoreTest, ConfigurationLineNamesTheDirectoryByItsLastField) {
  const std::string other = tree_.Root() + "/var/opt/vestrane/other";
  std::filesystem::create_directories(other + "/" + std::to_string(::getuid()));
  tree_.WriteConfig("a::b:/var/opt/vestrane/other::\nsecond line:/ignored\n");
  ASSERT_EQ(Put("k", "v"), 0);
  EXPECT_TRUE(std::filesystem::exists(other + "/" + std::to_string(::getuid()) + "/tarnsec.cfg"));
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

TEST_F(StoreTest, DamagedChecksumFailsGetAndPutAndTheFileIsNotRewritten) {
  ASSERT_EQ(Put("cert", "key"), 0);
  std::string file = SecretStoreTree::ReadFile(tree_.StoreFile());
  file.back() ^= 0x01;  // the checksum is the record's last field
  SecretStoreTree::WriteFile(tree_.StoreFile(), file);
  for (int put : {0, 1}) {
    ::testing::internal::CaptureStderr();
    int rc = put ? Put("other", "v") : Get("cert").status;
    EXPECT_EQ(rc, tessel::kTesselSignatureInvalid);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("\nFile Corrupted verify_checksum failed"));
  }
  EXPECT_EQ(SecretStoreTree::ReadFile(tree_.StoreFile()), file);
}

TEST_F(StoreTest, DamagedEncryptedListFailsTheChecksum) {
  ASSERT_EQ(Put("cert", "key"), 0);
  FileContent content = ReadStoreFile(tree_);
  content.stash.encryptedList[3] ^= 0x40;
  detail::Bytes der;
  ASSERT_EQ(detail::encode_ber(content.stash, der), 0);
  SecretStoreTree::WriteFile(tree_.StoreFile(), std::string(der.begin(), der.end()));
  ::testing::internal::CaptureStderr();
  EXPECT_NE(Get("cert").status, 0);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("\nFile Corrupted verify_checksum failed"));
}

TEST_F(StoreTest, FileThatIsNotExactlyOneRecordIsRefused) {
  ASSERT_EQ(Put("cert", "key"), 0);
  const std::string good = SecretStoreTree::ReadFile(tree_.StoreFile());
  const std::string berFailed = "\nBer_scanf failed\ndecode_ber_from_file failed\npopulate_stash failed";
  struct Case {
    std::string file;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"not a DER record", kStoreError, berFailed},
      {good + "x", kStoreError, berFailed},  // bytes behind the record
      {good + good, kStoreError, berFailed},
      // Larger than any record: refused before it is read into memory.
      {good + std::string(detail::kRecordLimit - good.size(), '\0'), kStoreTooLarge, "\nBlob size exceeded"},
  };
  for (const auto& c : cases) {
    SecretStoreTree::WriteFile(tree_.StoreFile(), c.file);
    for (int put : {0, 1}) {
      ::testing::internal::CaptureStderr();
      int rc = put ? Put("other", "v") : Get("cert").status;
      EXPECT_EQ(rc, c.status) << c.file.size() << " put " << put;
      EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.file.size() << " put " << put;
    }
    EXPECT_EQ(SecretStoreTree::ReadFile(tree_.StoreFile()), c.file);
  }
}

TEST_F(StoreTest, UnknownStoreTypeGivesMinus8) {
  ASSERT_EQ(Put("cert", "key"), 0);
  FileContent content = ReadStoreFile(tree_);
  content.stash.type = 3;
  detail::Bytes der;
  ASSERT_EQ(detail::encode_ber(content.stash, der), 0);
  SecretStoreTree::WriteFile(tree_.StoreFile(), std::string(der.begin(), der.end()));
  EXPECT_EQ(Get("cert").status, kStoreBadType);
}

class OlderStoreTypeTest : public StoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(OlderStoreTypeTest, IsReadWithAes128AndUpgradedOnceTheMachineKeyIsAes) {
  ::setenv("QUELLIS_TESSEL_KEY_TYPE", GetParam(), 1);
  ASSERT_EQ(Put("a", "first"), 0);
  ASSERT_EQ(Put("b", "second"), 0);
  FileContent old = ReadStoreFile(tree_);
  EXPECT_EQ(old.stash.type, detail::kTypeAes128);
  EXPECT_EQ(Get("a").value, "first");

  ::setenv("QUELLIS_TESSEL_KEY_TYPE", "AES", 1);
  EXPECT_EQ(Get("b").value, "second");  // a get does not upgrade
  EXPECT_EQ(ReadStoreFile(tree_).stash.type, detail::kTypeAes128);
  ASSERT_EQ(Put("c", "third"), 0);
  FileContent upgraded = ReadStoreFile(tree_);
  EXPECT_EQ(upgraded.stash.type, detail::kTypeAes256);
  EXPECT_NE(upgraded.stash.wrappedKey, old.stash.wrappedKey);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(upgraded.entries, (Entries{{"a", "first"}, {"b", "second"}, {"c", "third"}}));
  EXPECT_EQ(Get("a").value, "first");
  EXPECT_EQ(Get("b").value, "second");
  EXPECT_EQ(Get("c").value, "third");
}

INSTANTIATE_TEST_SUITE_P(DesFamily, OlderStoreTypeTest, ::testing::Values("3DES", "DES"));

TEST_F(StoreTest, MachineKeyOfAnUnsupportedTypeIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"3", "SORBEL_K_DH: Algorithm currently not supported\n"},
      {"7", "SORBEL_K_RSA: Algorithm currently not supported\n"},
      {"10", "SORBEL_K_DES2X: Algorithm currently not supported\n"},
  };
  for (const auto& [type, message] : cases) {
    ::setenv("QUELLIS_TESSEL_KEY_TYPE", type, 1);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Put("cert", "v"), kStoreError) << type;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(message) + "\nEncrypt with machine key failed");
    EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
  }
}

TEST_F(StoreTest, MissingMachineKeyIsMadeOnlyForANewStore) {
  ASSERT_EQ(Put("cert", "key"), 0);
  const std::string store = SecretStoreTree::ReadFile(tree_.StoreFile());
  std::filesystem::remove(tree_.MachineKeyFile());  // a restore not yet done, a late mount
  for (int put : {0, 1}) {
    ::testing::internal::CaptureStderr();
    int rc = put ? Put("other", "v") : Get("cert").status;
    EXPECT_EQ(rc, tessel::kTesselMachineKeyError);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Machine key file " + tree_.MachineKeyFile() +
                  " cannot be read: No such file or directory\nSORBEL UnwrapKey Failed with error = -1439\n"
                  "\ndecrypt_with_machine_key failed")
        << "put " << put;
    EXPECT_FALSE(std::filesystem::exists(tree_.MachineKeyFile()));  // no key that fits no store
  }
  EXPECT_EQ(SecretStoreTree::ReadFile(tree_.StoreFile()), store);
  std::filesystem::remove(tree_.StoreFile());
  ASSERT_EQ(Put("cert", "new key"), 0);  // a new store gets a new key
  EXPECT_TRUE(std::filesystem::exists(tree_.MachineKeyFile()));
  EXPECT_EQ(Get("cert").value, "new key");
}

TEST_F(StoreTest, ClientNotStartedPassesMinus1496On) {
  ASSERT_EQ(Put("cert", "v"), 0);
  shutdownLocalSecret();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Get("cert").status, cryptoclient::kClientNotStarted);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SORBEL Create Context Failed with error = -1496\n\ndecrypt_with_machine_key failed");
}

TEST_F(StoreTest, UnreadableRandomDeviceFailsTheNewStore) {
  cryptoclient::testing::SetRandomDevice(tree_.Root() + "/no-such-device");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Put("cert", "v"), tessel::kTesselRandomFailed);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "SORBEL GetRandom failed with error = -1436\n\nRandom key generation failed");
  EXPECT_FALSE(std::filesystem::exists(tree_.StoreFile()));
}

// Runs in a child: a file-size limit below the new record makes the write come up short.
[[noreturn]] void PutUnderFileSizeLimit() {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 100;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::exit(Put("cert", std::string(4000, 'n')) == kStoreShortIo ? 0 : 1);
}

TEST_F(StoreTest, FailedWriteKeepsTheExistingStore) {
  ASSERT_EQ(Put("cert", "old key"), 0);
  const std::string before = SecretStoreTree::ReadFile(tree_.StoreFile());
  EXPECT_EXIT(PutUnderFileSizeLimit(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(SecretStoreTree::ReadFile(tree_.StoreFile()), before);
  EXPECT_EQ(Get("cert").value, "old key");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(tree_.StoreDir()))
    files.push_back(e.path().filename().string());
  std::ranges::sort(files);
  // No temporary file left behind; the writers' lock file stays.
  EXPECT_EQ(files, (std::vector<std::string>{"tarnsec.cfg", "tarnsec.cfg.lock"}));
}

// Runs in a child: waits until the parent opens the gate, then puts its names.
[[noreturn]] void PutAfterTheGate(int gate, int child, int names) {
  char go;
  while (::read(gate, &go, 1) < 0 && errno == EINTR) {
  }
  bool ok = true;
  for (int i = 0; i < names; ++i) {
    const std::string name = "n" + std::to_string(child) + "-" + std::to_string(i);
    ok = Put(name, "v" + name) == 0 && ok;
  }
  ::_exit(ok ? 0 : 1);
}

// `children` processes, each putting `names` entries once the gate's write end closes; none on a failed
// fork.
std::vector<pid_t> ForkWritersBehindTheGate(const int gate[2], int children, int names) {
  std::vector<pid_t> pids;
  for (int child = 0; child < children; ++child) {
    const pid_t pid = ::fork();
    if (pid < 0) break;
    if (pid == 0) {
      ::close(gate[1]);
      PutAfterTheGate(gate[0], child, names);
    }
    pids.push_back(pid);
  }
  return pids;
}

TEST_F(StoreTest, WritersInSeveralProcessesKeepEveryEntry) {
  constexpr int kChildren = 4;
  constexpr int kNames = 10;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const std::vector<pid_t> children = ForkWritersBehindTheGate(gate, kChildren, kNames);
  ASSERT_EQ(children.size(), static_cast<size_t>(kChildren));
  ::close(gate[0]);
  ::close(gate[1]);  // end of input: every child starts at once
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int child = 0; child < kChildren; ++child) {
    for (int i = 0; i < kNames; ++i) {
      const std::string name = "n" + std::to_string(child) + "-" + std::to_string(i);
      EXPECT_EQ(Get(name).value, "v" + name) << name;
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((tree_.StoreFile() + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Every read while other processes replace the store finds the item: a reader sees the old store or
// the new one, never the new one cut to the old one's size.
TEST_F(StoreTest, ReadsBesideParallelWritersNeverFail) {
  ASSERT_EQ(Put("cert", "kept value"), 0);
  constexpr int kChildren = 3;
  constexpr int kNames = 40;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  const std::vector<pid_t> children = ForkWritersBehindTheGate(gate, kChildren, kNames);
  ASSERT_EQ(children.size(), static_cast<size_t>(kChildren));
  ::close(gate[0]);
  std::atomic<bool> writing{true};
  std::atomic<int> reads{0};
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        ASSERT_EQ(initializeLocalSecret(), 0);
        while (writing.load()) {
          GetResult r = Get("cert");
          ++reads;
          if (r.value != "kept value") ++failed;
        }
      });
    }
    ::close(gate[1]);  // the writers start together
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::size_t done = 0;
    while (done < children.size() && std::chrono::steady_clock::now() < giveUp) {
      int status = 0;
      pid_t pid = ::waitpid(-1, &status, WNOHANG);
      if (pid > 0 && std::ranges::find(children, pid) != children.end()) {
        ++done;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polled: the wait stays bounded
      }
    }
    writing = false;
    ASSERT_EQ(done, children.size()) << "the writers did not finish in two minutes";
  }
  EXPECT_EQ(failed.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(Get("n0-0").value, "vn0-0");
}

TEST_F(StoreTest, CopiesLeftByAKilledWriterGoAtTheNextPut) {
  // The machine key is written by the first put of a new store, under its own lock.
  const std::string keyDir = std::filesystem::path(tree_.MachineKeyFile()).parent_path().string() + "/";
  std::filesystem::create_directories(keyDir);
  const std::string dir = tree_.StoreDir() + "/";
  struct Case {
    std::string path;
    bool removed;
  };
  const Case cases[] = {
      {dir + "tarnsec.cfg.writing.x7Qp2Z", true},  // what a killed writer's mkstemp leaves
      {dir + "tarnsec.cfg.writing.000000", true},
      {dir + "tarnsec.cfg.writing.x7Qp2", false},
      {dir + "tarnsec.cfg.writing.x7Qp2Z9", false},
      {dir + "tarnsec.cfg.writing.x7-p2Z", false},
      {dir + "other.cfg.writing.x7Qp2Z", false},
      // An administrator's copies, whatever their names look like.
      {dir + "tarnsec.cfg.backup", false},
      {dir + "tarnsec.cfg.201912", false},
      {dir + "tarnsec.cfg.x7Qp2Z", false},
      {keyDir + "machine.key.writing.Ab12Cd", true},  // a key writer killed mid-write
      {keyDir + "machine.key.backup", false},
      {keyDir + "machine.key.201912", false},
  };
  for (const auto& c : cases) SecretStoreTree::WriteFile(c.path, "old secrets");
  std::filesystem::create_directory(dir + "tarnsec.cfg.writing.Dir123");  // only files are removed
  ASSERT_EQ(Put("cert", "key"), 0);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(c.path), !c.removed) << c.path;
  EXPECT_TRUE(std::filesystem::is_directory(dir + "tarnsec.cfg.writing.Dir123"));
  EXPECT_EQ(Get("cert").value, "key");
  // At a later put too, once the store exists.
  SecretStoreTree::WriteFile(dir + "tarnsec.cfg.writing.q1W2e3", "old secrets");
  ASSERT_EQ(Put("other", "v"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "tarnsec.cfg.writing.q1W2e3"));
  EXPECT_TRUE(std::filesystem::exists(dir + "tarnsec.cfg.backup"));
}

TEST_F(StoreTest, ThreadsReadAtTheSameTime) {
  ASSERT_EQ(Put("cert", "shared value"), 0);
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          ASSERT_EQ(initializeLocalSecret(), 0);  // the service starts the client before every read
          if (Get("cert").value == "shared value") ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 80);
}

TEST(StoreEntryList, EncodesNameValuePairsInOrder) {
  std::vector<detail::Entry> entries(2);
  entries[0].name = {'n'};
  entries[0].value = {'v'};
  entries[1].name = {'n', '2'};
  SecureBytes list;
  ASSERT_EQ(detail::EncodeEntryList(entries, list), 0);
  const SecureBytes expected = {0x30, 0x10, 0x30, 0x06, 0x04, 0x01, 'n', 0x04, 0x01,
                                'v',  0x30, 0x06, 0x04, 0x02, 'n',  '2', 0x04, 0x00};
  EXPECT_EQ(list, expected);
}

TEST(StoreEntryList, ListWithoutEntriesIsCorrupt) {
  const SecureBytes empty = {0x30, 0x00};
  std::vector<SecureBytes> elements;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(detail::obtain_ber_vals(empty, elements), kStoreError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "\nFile Corrupted");
}

}  // namespace
}  // namespace quellis::secretstore
