// The crypto-service stand-in, driven through the client layer as the store drives it.
#include "platform/tessel/tessel.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoclient/tessel_client.hpp"
#include "support/files.hpp"
#include "support/hex.hpp"

namespace quellis::tessel {
namespace {

namespace cc = quellis::cryptoclient;
using Bytes = std::vector<std::uint8_t>;

// Drives the crypto-service library through its client layer and checks ciphers, HMAC, key
// wrapping and the life of the machine key file. The fixture registers a module and opens one
// context, and the key objects that the tests inject or find belong to a context. Cipher and HMAC
// tests start an operation with an Init call and then run it. Machine key tests search for the
// key, wrap or unwrap data keys with the handle found, and look at the key file on disk. The order
// matters there: the first wrap creates the file, while searches and unwraps leave it absent.
Bytes Hex(const std::string& hex) {
  const std::string bytes = testsupport::Unhex(hex);
  return Bytes(bytes.begin(), bytes.end());
}

// Serves both as input and as a query: a query passes value 0 and the library overwrites the
// record. Zero-initialising the record also clears the reserved word.
TesselAttribute Number(std::uint32_t type, std::uint32_t value) {
  TesselAttribute a{};
  a.type = type;
  a.u.number.hasValue = 1;
  a.u.number.value = value;
  return a;
}

// The record borrows the memory at p, so the caller's buffer must outlive the call that uses it.
// The const_cast is needed because the same field is an input for Inject and an output for key
// extraction.
TesselAttribute Pointer(std::uint32_t type, const void* p, std::size_t length) {
  TesselAttribute a{};
  a.type = type;
  a.u.bytes.pointer = const_cast<void*>(p);
  a.u.bytes.length = static_cast<std::uint32_t>(length);
  return a;
}

// Only the address is used, as the argument of Tessel_Init; no test reads or writes the value.
int token;

class TesselTest : public ::testing::Test {
 protected:
  // The context can be created only once the module is registered, so a failed Tessel_Init stops
  // the test here. The key type variable is cleared first so that a setting inherited from the
  // shell cannot change which machine key type a test sees.
  void SetUp() override {
    ::unsetenv("QUELLIS_TESSEL_KEY_TYPE");
    ASSERT_EQ(cc::Tessel_Init(&token), 0);
    ASSERT_EQ(cc::Tessel_CreateContext(0, &context_), 0);
  }
  // Runs even when an ASSERT ends a test early, so a key type set by that test does not reach the
  // next one.
  void TearDown() override {
    cc::Tessel_ShutdownAll();
    ::unsetenv("QUELLIS_TESSEL_KEY_TYPE");
  }

  // Must stay the path the library uses below the private root. Some tests check that nothing
  // exists here, and that check would also pass for a wrong path.
  std::string KeyFile() const { return root_ + "/etc/opt/vestrane/tessel/machine.key"; }

  // Derives the size in bits from the bytes given: 32 bytes become 256, and the 4-byte HMAC key
  // becomes 32. The AES-256 identifier is sent for every key type, including the HMAC secrets.
  // EXPECT is used because ASSERT cannot return from a function that has a result.
  TesselObject Inject(const Bytes& key, std::uint32_t keyType, std::uint32_t use) {
    const TesselAttribute attributes[6] = {
        Number(kAttrClass, kClassSecretKey),
        Number(kAttrKeyType, keyType),
        Number(kAttrKeySize, static_cast<std::uint32_t>(8 * key.size())),
        Number(kAttrUse, use),
        Pointer(kAttrAlgorithm, kAlgAes256Cbc, sizeof kAlgAes256Cbc),
        Pointer(kAttrValue, key.data(), key.size()),
    };
    TesselObject object = 0;
    EXPECT_EQ(cc::Tessel_InjectKey(context_, attributes, 6, &object), 0);
    return object;
  }

  // Finds the machine key; returns its key type.
  std::uint32_t MachineKey(TesselObject& object) {
    // Both attributes are needed to match the machine key; with the role alone the search succeeds
    // but finds nothing.
    const TesselAttribute search[2] = {Number(kAttrKeyRole, kMachineKeyRole), Number(kAttrPersistent, 1)};
    EXPECT_EQ(cc::Tessel_FindObjectsInit(context_, search, 2), 0);
    // In: room for one object. Out: the number found.
    std::uint32_t count = 1;
    EXPECT_EQ(cc::Tessel_FindObjects(context_, &object, &count), 0);
    EXPECT_EQ(count, 1u);
    // The 0 is a placeholder for the answer. hasValue is checked as well, since the library sets
    // it to 0 for an attribute it does not know.
    TesselAttribute type = Number(kAttrKeyType, 0);
    EXPECT_EQ(cc::Tessel_GetAttributeValue(context_, object, &type, 1), 0);
    EXPECT_EQ(type.u.number.hasValue, 1u);
    return type.u.number.value;
  }

  // Must be declared before root_, which is initialised from it.
  testsupport::PrivateRoot privateRoot_;
  std::string root_{privateRoot_.Root()};
  TesselContext context_ = 0;
};

TEST_F(TesselTest, Aes256CbcMatchesTheStandardVector) {
  // NIST SP 800-38A, F.2.5 (CBC-AES256.Encrypt), first block.
  const Bytes key = Hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = Hex("6bc1bee22e409f96e93d7e117393172a");
  TesselObject object = Inject(key, kKeyAes, kUseEncrypt | kUseDecrypt);
  // For the IV, the third field is the byte length at the pointer; for the other two it is the
  // number itself. AES with a 256-bit key runs 14 rounds.
  const TesselParameter parameters[3] = {
      {1, kParamIv, 16, iv.data()}, {1, kParamKeySize, 256, nullptr}, {1, kParamRounds, 14, nullptr}};
  const TesselAlgorithm algorithm{kAlgAes256Cbc, parameters, sizeof parameters};
  ASSERT_EQ(cc::Tessel_DataEncryptInit(context_, &algorithm, object), 0);
  std::uint32_t length = 0;
  // A null output only asks for the length and keeps the operation open, so the next call encrypts
  // without another Init. One 16-byte block gives 16 bytes because no padding is added.
  ASSERT_EQ(cc::Tessel_Encrypt(context_, plain.data(), 16, nullptr, &length), 0);
  ASSERT_EQ(length, 16u);
  Bytes out(length);
  ASSERT_EQ(cc::Tessel_Encrypt(context_, plain.data(), 16, out.data(), &length), 0);
  EXPECT_EQ(out, Hex("f58c4c04d6e5f1ba779eabfb5f7bfbd6"));

  // The encryption ended its operation, so decryption needs its own Init, which supplies the
  // starting IV again.
  ASSERT_EQ(cc::Tessel_DataDecryptInit(context_, &algorithm, object), 0);
  Bytes back(16);
  length = 16;
  ASSERT_EQ(cc::Tessel_Decrypt(context_, out.data(), 16, back.data(), &length), 0);
  EXPECT_EQ(back, plain);
}

TEST_F(TesselTest, CipherParametersMustFitTheKey) {
  const Bytes key(32, 1);
  TesselObject object = Inject(key, kKeyAes, kUseEncrypt);
  const std::uint8_t iv[16] = {};
  // The identifier and size fit the key, but 10 rounds belong to AES-128, so the parameter block
  // contradicts itself.
  const TesselParameter wrongRounds[3] = {
      {1, kParamIv, 16, iv}, {1, kParamKeySize, 256, nullptr}, {1, kParamRounds, 10, nullptr}};
  const TesselAlgorithm bad{kAlgAes256Cbc, wrongRounds, sizeof wrongRounds};
  EXPECT_EQ(cc::Tessel_DataEncryptInit(context_, &bad, object), kTesselAlgorithmUnsupported);
  // This block is consistent in itself (128 bits, 10 rounds); it is refused with a different code
  // because the key object holds 256 bits.
  const TesselParameter aes128[3] = {
      {1, kParamIv, 16, iv}, {1, kParamKeySize, 128, nullptr}, {1, kParamRounds, 10, nullptr}};
  const TesselAlgorithm shortKey{kAlgAes128Cbc, aes128, sizeof aes128};
  EXPECT_EQ(cc::Tessel_DataEncryptInit(context_, &shortKey, object), kTesselBadObject);  // a 256-bit key
  const TesselParameter good[3] = {
      {1, kParamIv, 16, iv}, {1, kParamKeySize, 256, nullptr}, {1, kParamRounds, 14, nullptr}};
  // Here algorithm and key agree, which leaves the missing decrypt use as the only reason to
  // refuse.
  const TesselAlgorithm decrypt{kAlgAes256Cbc, good, sizeof good};
  EXPECT_EQ(cc::Tessel_DataDecryptInit(context_, &decrypt, object), kTesselUseNotPermitted);
}

TEST_F(TesselTest, HmacSha1MatchesTheStandardVectorAndVerifies) {
  // RFC 2202, test case 2.
  const std::string keyText = "Jefe";
  const std::string dataText = "what do ya want for nothing?";
  const Bytes key(keyText.begin(), keyText.end());
  const Bytes data(dataText.begin(), dataText.end());
  const TesselAlgorithm hmac{kAlgHmacSha1, nullptr, 0};

  TesselObject signer = Inject(key, kKeySecret, kUseSign);
  ASSERT_EQ(cc::Tessel_SignInit(context_, &hmac, signer), 0);
  // The room is larger than the 20-byte HMAC-SHA1 result; Sign lowers length to the real size and
  // the buffer is cut to it.
  Bytes mac(32);
  std::uint32_t length = 32;
  ASSERT_EQ(
      cc::Tessel_Sign(context_, data.data(), static_cast<std::uint32_t>(data.size()), mac.data(), &length),
      0);
  mac.resize(length);
  EXPECT_EQ(mac, Hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));

  // Permitted uses belong to the object, so the same key bytes are injected a second time for
  // verifying.
  TesselObject verifier = Inject(key, kKeySecret, kUseVerify);
  auto verify = [&](const Bytes& candidate) {
    EXPECT_EQ(cc::Tessel_VerifyInit(context_, &hmac, verifier), 0);
    return cc::Tessel_Verify(context_, data.data(), static_cast<std::uint32_t>(data.size()), candidate.data(),
                             static_cast<std::uint32_t>(candidate.size()));
  };
  EXPECT_EQ(verify(mac), 0);
  Bytes flipped = mac;
  // One changed bit in the last of the 20 bytes must be noticed, and below, a correct prefix of 19
  // bytes must not count as a match.
  flipped[19] ^= 1;
  EXPECT_EQ(verify(flipped), kTesselSignatureInvalid);
  EXPECT_EQ(verify(Bytes(mac.begin(), mac.begin() + 19)), kTesselSignatureInvalid);
}

// Wraps a fresh 32-byte key under the machine key with the cipher of its type.
Bytes Wrap(TesselContext context, TesselObject machine, std::uint32_t keyType, TesselObject key) {
  const std::uint8_t iv[16] = {};
  TesselParameter parameters[3] = {
      {1, kParamIv, 16, iv}, {1, kParamKeySize, 256, nullptr}, {1, kParamRounds, 14, nullptr}};
  TesselAlgorithm algorithm{kAlgAes256Cbc, parameters, sizeof parameters};
  // DES and triple DES have 8-byte blocks, so the IV length drops from 16 to 8. The block length
  // of one TesselParameter hides the key size and rounds entries, which apply to AES alone.
  if (keyType != kKeyAes) {
    parameters[0].value = 8;
    algorithm = {keyType == kKeyDes ? kAlgDesCbc : kAlgTripleDesCbc, parameters, sizeof(TesselParameter)};
  }
  Bytes out(1024);
  std::uint32_t length = 1024;
  EXPECT_EQ(cc::Tessel_WrapKey(context, &algorithm, 0, nullptr, machine, key, out.data(), &length), 0);
  out.resize(length);
  return out;
}

// Extracts the unwrapped key so that callers can compare bytes. The record's length goes in as the
// room, 1024, and comes back as the key's length, for example 32.
Bytes Unwrap(TesselContext context, TesselObject machine, const Bytes& wrapped) {
  TesselObject key = 0;
  EXPECT_EQ(cc::Tessel_UnwrapKey(context, machine, wrapped.data(), static_cast<std::uint32_t>(wrapped.size()),
                                 &key),
            0);
  Bytes buffer(1024);
  TesselAttribute value = Pointer(kAttrValue, buffer.data(), buffer.size());
  EXPECT_EQ(cc::Tessel_ExtractKey(context, key, &value, 1), 0);
  buffer.resize(value.u.bytes.length);
  return buffer;
}

TEST_F(TesselTest, MachineKeyIsMadeByTheFirstWrapOnlyAndReadableByItsGroup) {
  TesselObject machine = 0;
  EXPECT_EQ(MachineKey(machine), kKeyAes);  // the type a new key will have
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
  // An unwrap finds no key to use, says which file it needed, and makes none.
  const Bytes someWrap(40, 1);
  TesselObject unwrapped = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(cc::Tessel_UnwrapKey(context_, machine, someWrap.data(),
                                 static_cast<std::uint32_t>(someWrap.size()), &unwrapped),
            kTesselMachineKeyError);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Machine key file " + KeyFile() + " cannot be read: No such file or directory\n");
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));

  const Bytes dataKey(32, 0x5a);
  // The machine handle was found before the file existed and is still good for the wrap that
  // creates it.
  const Bytes wrapped = Wrap(context_, machine, kKeyAes, Inject(dataKey, kKeyAes, kUseWrap));
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  struct stat dir {};
  ASSERT_EQ(::stat(std::filesystem::path(KeyFile()).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(dir.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, dir.st_gid);
  // It never leaves the library.
  Bytes buffer(1024);
  TesselAttribute value = Pointer(kAttrValue, buffer.data(), buffer.size());
  EXPECT_EQ(cc::Tessel_ExtractKey(context_, machine, &value, 1), kTesselUseNotPermitted);
  // Found again, unchanged, by a later search.
  const std::string before = testsupport::ReadFile(KeyFile());
  TesselObject again = 0;
  EXPECT_EQ(MachineKey(again), kKeyAes);
  EXPECT_EQ(Unwrap(context_, again, wrapped), dataKey);
  EXPECT_EQ(testsupport::ReadFile(KeyFile()), before);
}

TEST_F(TesselTest, KeyFileThatCannotBeReadIsNamedWithTheReason) {
  // Creates only the level above the key directory, because each case puts something different in
  // the directory's place.
  std::filesystem::create_directories(std::filesystem::path(KeyFile()).parent_path().parent_path());
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message;
  };
  const std::string dir = std::filesystem::path(KeyFile()).parent_path().string();
  const Case cases[] = {
      {"parent is a file", [&] { testsupport::WriteFile(dir, "x"); },
       "Machine key file " + KeyFile() + " cannot be read: Not a directory\n"},
      {"key is a directory", [&] { std::filesystem::create_directories(KeyFile()); },
       "Machine key file " + KeyFile() + " cannot be read: Invalid argument\n"},
      {"damaged",
       [&] {
         std::filesystem::create_directories(dir);
         testsupport::WriteFile(KeyFile(), "garbage\n");
       },
       "Machine key file " + KeyFile() + " is damaged\n"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left, whether dir was then a plain file or a directory.
    std::filesystem::remove_all(dir);
    c.make();
    const TesselAttribute search[2] = {Number(kAttrKeyRole, kMachineKeyRole), Number(kAttrPersistent, 1)};
    // Starting the search succeeds in every case; the unreadable file is reported by FindObjects,
    // so stderr is captured around that call alone.
    ASSERT_EQ(cc::Tessel_FindObjectsInit(context_, search, 2), 0);
    TesselObject machine = 0;
    std::uint32_t count = 1;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(cc::Tessel_FindObjects(context_, &machine, &count), kTesselMachineKeyError) << c.what;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message) << c.what;
  }
}

TEST_F(TesselTest, KeysWrappedUnderAnOlderMachineKeyStillUnwrapAfterTheTypeChanges) {
  const Bytes dataKey = Hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  ::setenv("QUELLIS_TESSEL_KEY_TYPE", "3DES", 1);
  TesselObject machine = 0;
  ASSERT_EQ(MachineKey(machine), kKeyTripleDes);
  Bytes oldWrap = Wrap(context_, machine, kKeyTripleDes, Inject(dataKey, kKeyAes, kUseWrap));
  EXPECT_EQ(Unwrap(context_, machine, oldWrap), dataKey);

  ::setenv("QUELLIS_TESSEL_KEY_TYPE", "AES", 1);
  TesselObject aes = 0;
  ASSERT_EQ(MachineKey(aes), kKeyAes);
  // At this point the file holds only the triple DES key, since the search for an AES key made
  // none. The old wrap must open even through a handle that reports AES.
  EXPECT_EQ(Unwrap(context_, aes, oldWrap), dataKey);
  // This wrap makes an AES key current beside the older one.
  Bytes newWrap = Wrap(context_, aes, kKeyAes, Inject(dataKey, kKeyAes, kUseWrap));
  EXPECT_NE(newWrap, oldWrap);
  EXPECT_EQ(Unwrap(context_, aes, newWrap), dataKey);

  // Without the variable the current (AES) key stays.
  ::unsetenv("QUELLIS_TESSEL_KEY_TYPE");
  TesselObject current = 0;
  EXPECT_EQ(MachineKey(current), kKeyAes);
}

TEST_F(TesselTest, WrappingAlgorithmMustMatchTheMachineKey) {
  TesselObject machine = 0;
  ASSERT_EQ(MachineKey(machine), kKeyAes);
  TesselObject key = Inject(Bytes(32, 3), kKeyAes, kUseWrap);
  const std::uint8_t iv[8] = {};
  // The IV length is right for triple DES, so the refusal comes from the machine key being AES.
  const TesselParameter parameters[1] = {{1, kParamIv, 8, iv}};
  const TesselAlgorithm des{kAlgTripleDesCbc, parameters, sizeof parameters};
  Bytes out(1024);
  std::uint32_t length = 1024;
  EXPECT_EQ(cc::Tessel_WrapKey(context_, &des, 0, nullptr, machine, key, out.data(), &length),
            kTesselAlgorithmUnsupported);
  // A key injected without the wrap use cannot be wrapped.
  TesselObject plain = Inject(Bytes(32, 3), kKeyAes, kUseEncrypt);
  // The same key wraps once the algorithm matches, which shows that the key was not the cause of
  // the refusal above.
  EXPECT_NE(Wrap(context_, machine, kKeyAes, key), Bytes());
  length = 1024;
  const std::uint8_t iv16[16] = {};
  const TesselParameter aesParameters[3] = {
      {1, kParamIv, 16, iv16}, {1, kParamKeySize, 256, nullptr}, {1, kParamRounds, 14, nullptr}};
  const TesselAlgorithm aes{kAlgAes256Cbc, aesParameters, sizeof aesParameters};
  EXPECT_EQ(cc::Tessel_WrapKey(context_, &aes, 0, nullptr, machine, plain, out.data(), &length),
            kTesselUseNotPermitted);
}

TEST_F(TesselTest, DamagedMachineKeyFileIsAnErrorNotReplaced) {
  TesselObject machine = 0;
  ASSERT_EQ(MachineKey(machine), kKeyAes);
  // Run for its side effect: a search alone would leave no file to damage.
  Wrap(context_, machine, kKeyAes, Inject(Bytes(32, 1), kKeyAes, kUseWrap));
  { std::ofstream(KeyFile(), std::ios::trunc) << "garbage\n"; }
  const TesselAttribute search[2] = {Number(kAttrKeyRole, kMachineKeyRole), Number(kAttrPersistent, 1)};
  ASSERT_EQ(cc::Tessel_FindObjectsInit(context_, search, 2), 0);
  std::uint32_t count = 1;
  EXPECT_EQ(cc::Tessel_FindObjects(context_, &machine, &count), kTesselMachineKeyError);
  std::ifstream in(KeyFile());
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "garbage");
}

TEST_F(TesselTest, OtherSearchesFindNothing) {
  const TesselAttribute search[1] = {Number(kAttrKeyRole, kMachineKeyRole)};
  ASSERT_EQ(cc::Tessel_FindObjectsInit(context_, search, 1), 0);
  TesselObject object = 0;
  // Starts at 1, so the 0 expected below has to be written by the library.
  std::uint32_t count = 1;
  EXPECT_EQ(cc::Tessel_FindObjects(context_, &object, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(std::filesystem::exists(KeyFile()));
}

TEST_F(TesselTest, DestroyedContextAndItsObjectsAreGone) {
  TesselObject key = Inject(Bytes(32, 9), kKeyAes, kUseEncrypt);
  ASSERT_EQ(cc::Tessel_DestroyContext(context_), 0);
  TesselAttribute type = Number(kAttrKeyType, 0);
  EXPECT_EQ(cc::Tessel_GetAttributeValue(context_, key, &type, 1), kTesselBadContext);
  // Opens a new context to show that the old key handle does not carry over: the error changes
  // from a bad context to a bad object.
  ASSERT_EQ(cc::Tessel_CreateContext(0, &context_), 0);
  EXPECT_EQ(cc::Tessel_GetAttributeValue(context_, key, &type, 1), kTesselBadObject);
}

}  // namespace
}  // namespace quellis::tessel
