// The store's crypto steps. Each opens a crypto-service context of its own, stops at its first
// failing call (printing that call's message with the service's code) and destroys the context on
// every path.
#include <array>

#include "cryptoclient/tessel_client.hpp"
#include "secretstore/local_secret.hpp"
#include "secretstore/store_steps.hpp"

namespace quellis::secretstore::detail {
namespace {

namespace cc = quellis::cryptoclient;
namespace ts = quellis::tessel;

// Owns one service context for the length of a function. open_ is set only after a successful
// create, so a failed Open leaves the destructor nothing to destroy. Call Open once per object: a
// second success would overwrite context_ and leak the first context.
class CryptoContext {
 public:
  CryptoContext() = default;
  ~CryptoContext() {
    if (open_) cc::Tessel_DestroyContext(context_);
  }
  CryptoContext(const CryptoContext&) = delete;
  CryptoContext& operator=(const CryptoContext&) = delete;

  // failureFormat takes the service's code.
  int Open(const char* failureFormat) {
    int rc = cc::Tessel_CreateContext(0, &context_);
    if (rc != 0) {
      Say(failureFormat, rc);
      return rc;
    }
    open_ = true;
    return 0;
  }
  ts::TesselContext get() const { return context_; }

 private:
  ts::TesselContext context_ = 0;
  bool open_ = false;
};

constexpr const char* kCreateContextFailed = "SORBEL Create Context Failed with error = %d\n";
// Shared by all service calls in the checksum functions, so the printed code alone does not tell
// which call failed.
constexpr const char* kChecksumCallFailed = "\nError = %d\n";

// Builds an attribute that carries a number. hasValue is set to 1, so a caller that wants to query
// a number must reset it, as FindMachineKey does.
ts::TesselAttribute Number(std::uint32_t type, std::uint32_t value) {
  ts::TesselAttribute a{};
  a.type = type;
  a.u.number.hasValue = 1;
  a.u.number.value = value;
  return a;
}

// Stores the address, not the bytes, so the memory must stay alive while the attribute is in use.
// The const_cast is there because the same field also serves for output, as in
// decrypt_with_machine_key.
ts::TesselAttribute Pointer(std::uint32_t type, const void* p, std::size_t length) {
  ts::TesselAttribute a{};
  a.type = type;
  a.u.bytes.pointer = const_cast<void*>(p);
  a.u.bytes.length = static_cast<std::uint32_t>(length);
  return a;
}

// Turns raw key bytes into a key object in the given context. The caller picks the key type, the
// single use and the algorithm; size and value come from the view. The attributes point into key
// and algorithm, so both must last until the call returns.
int InjectSecret(ts::TesselContext context, ByteView key, std::uint32_t keyType, std::uint32_t use,
                 const std::uint8_t* algorithm, ts::TesselObject& object) {
  const ts::TesselAttribute attributes[6] = {
      Number(ts::kAttrClass, ts::kClassSecretKey),
      Number(ts::kAttrKeyType, keyType),
      Number(ts::kAttrKeySize, static_cast<std::uint32_t>(8 * key.size())),
      Number(ts::kAttrUse, use),
      Pointer(ts::kAttrAlgorithm, algorithm, static_cast<std::size_t>(algorithm[1]) + 2),
      Pointer(ts::kAttrValue, key.data(), key.size()),
  };
  return cc::Tessel_InjectKey(context, attributes, 6, &object);
}

// The parameter block of a CBC cipher; keep it where it was built (the records point into it).
struct CipherParameters {
  std::array<std::uint8_t, 16> iv{};
  ts::TesselParameter parameters[3]{};
  ts::TesselAlgorithm algorithm{};
};

// Fills c in place, because the records point to its iv and the algorithm to its parameters. Key
// size and rounds go together: 256 bits with 14 rounds, 128 bits with 10.
void MakeAes(bool aes256, CipherParameters& c) {
  c.parameters[0] = {1, ts::kParamIv, 16, c.iv.data()};
  c.parameters[1] = {1, ts::kParamKeySize, aes256 ? 256u : 128u, nullptr};
  c.parameters[2] = {1, ts::kParamRounds, aes256 ? 14u : 10u, nullptr};
  c.algorithm = {aes256 ? ts::kAlgAes256Cbc : ts::kAlgAes128Cbc, c.parameters, sizeof c.parameters};
}

// DES and triple DES both have 8-byte blocks, so only the first 8 of the 16 iv bytes are used. The
// algorithm's length covers one parameter, which keeps the two unfilled slots out of the call.
void MakeDes(bool triple, CipherParameters& c) {
  c.parameters[0] = {1, ts::kParamIv, 8, c.iv.data()};
  c.algorithm = {triple ? ts::kAlgTripleDesCbc : ts::kAlgDesCbc, c.parameters, sizeof(ts::TesselParameter)};
}

// Finds the machine key and reads its key type.
int FindMachineKey(ts::TesselContext context, ts::TesselObject& machineKey, std::uint32_t& keyType) {
  // Both attributes form the search: the machine key's role and persistence. Callers compare this
  // function's result with 0, so kStoreOk has to be 0.
  const ts::TesselAttribute searchTemplate[2] = {Number(ts::kAttrKeyRole, ts::kMachineKeyRole),
                                                 Number(ts::kAttrPersistent, 1)};
  if (int rc = cc::Tessel_FindObjectsInit(context, searchTemplate, 2); rc != 0) {
    Say("SORBEL FindObjectsInit Failed with error = %d\n", rc);
    return rc;
  }
  // count goes in as the room for one handle and comes back as the number found; anything but 1 is
  // reported as an unavailable key, even though the call itself succeeded.
  std::uint32_t count = 1;
  if (int rc = cc::Tessel_FindObjects(context, &machineKey, &count); rc != 0) {
    Say("SORBEL FindObjects Failed with error = %d\n", rc);
    return rc;
  }
  if (count != 1) {
    Say("SORBEL Machine Key Unavailable\n");
    return kStoreError;
  }
  // Number marks the attribute as filled, so the flag is cleared before the query. If it is still
  // 0 afterwards, the service supplied no key type and the value must not be used.
  ts::TesselAttribute type = Number(ts::kAttrKeyType, 0);
  type.u.number.hasValue = 0;
  if (int rc = cc::Tessel_GetAttributeValue(context, machineKey, &type, 1); rc != 0) {
    Say("SORBEL GetAttributeValue Failed with error = %d\n", rc);
    return rc;
  }
  if (type.u.number.hasValue == 0) {
    Say("Unable to extract encryption types supported by SORBEL machine key\n");
    return kStoreError;
  }
  keyType = type.u.number.value;
  return kStoreOk;
}

// Returns null for a type without a message of its own. encrypt_with_machine_key then prints
// nothing but fails all the same.
const char* UnsupportedKeyTypeMessage(std::uint32_t keyType) {
  switch (keyType) {
    case ts::kKeyDh:
      return "SORBEL_K_DH: Algorithm currently not supported\n";
    case ts::kKeyDsa:
      return "SORBEL_K_DSA: Algorithm currently not supported\n";
    case ts::kKeyRc2:
      return "SORBEL_K_RC2: Algorithm currently not supported\n";
    case ts::kKeyRc4:
      return "SORBEL_K_RC4: Algorithm currently not supported\n";
    case ts::kKeyRsa:
      return "SORBEL_K_RSA: Algorithm currently not supported\n";
    case ts::kKeySecret:
      return "SORBEL_K_SECRET: Algorithm currently not supported\n";
    case ts::kKeyCast:
      return "SORBEL_K_CAST: Algorithm currently not supported\n";
    case ts::kKeyDes2x:
      return "SORBEL_K_DES2X: Algorithm currently not supported\n";
    case ts::kKeyRc5:
      return "SORBEL_K_RC5: Algorithm currently not supported\n";
    default:
      return nullptr;
  }
}

// The part of the data key that a store type encrypts with.
int CipherKey(int storeType, const SecureBytes& dataKey, ByteView& key) {
  std::size_t length = storeType == kTypeAes256 ? 32 : 16;
  if (dataKey.size() < length) return kStoreError;
  key = ByteView(dataKey.data(), length);
  return kStoreOk;
}

// The checksum is itself a field of the record it covers, so it cannot be part of its own input.
// Signing and verifying both replace it with the same number of zero bytes and thereby encode
// identical DER. The record passed in stays as it is.
Stash WithZeroChecksum(const Stash& record) {
  Stash copy = record;
  copy.checksum.assign(kChecksumLength, 0);
  return copy;
}

}  // namespace

// Replaces out with n random bytes. If the random call fails, out is left empty, so zero bytes
// cannot be taken for random ones; if the context cannot be opened, out is not touched.
int getRandom(std::size_t n, SecureBytes& out) {
  CryptoContext context;
  if (int rc = context.Open(kCreateContextFailed); rc != 0) return rc;
  out.assign(n, 0);
  if (int rc = cc::Tessel_GetRandom(context.get(), out.data(), static_cast<std::uint32_t>(n)); rc != 0) {
    Say("SORBEL GetRandom failed with error = %d\n", rc);
    out.clear();
    return rc;
  }
  return kStoreOk;
}

// The key handle is needed only for the lookup and is dropped; just the type reaches the caller.
int get_key_type(std::uint32_t& keyType) {
  CryptoContext context;
  if (int rc = context.Open(kCreateContextFailed); rc != 0) return rc;
  ts::TesselObject machineKey = 0;
  return FindMachineKey(context.get(), machineKey, keyType);
}

// Injects the data key as an object, since the wrap call takes handles for both keys, and lets the
// machine key's type choose the wrapping cipher. wrapped is written only on success.
int encrypt_with_machine_key(const SecureBytes& dataKey, Bytes& wrapped) {
  CryptoContext context;
  if (int rc = context.Open(kCreateContextFailed); rc != 0) return rc;
  ts::TesselObject key = 0;
  if (int rc = InjectSecret(context.get(), dataKey, ts::kKeyAes, ts::kUseWrap, ts::kAlgAes256Cbc, key);
      rc != 0) {
    Say("SORBEL InjectKey Failed with error = %d\n", rc);
    return rc;
  }
  // The lookup uses the same context as the injected key, because the wrap call below receives one
  // context along with both handles.
  ts::TesselObject machineKey = 0;
  std::uint32_t keyType = 0;
  if (int rc = FindMachineKey(context.get(), machineKey, keyType); rc != 0) return rc;
  CipherParameters cipher;
  if (keyType == ts::kKeyDes || keyType == ts::kKeyTripleDes) {
    MakeDes(keyType == ts::kKeyTripleDes, cipher);
  } else if (keyType == ts::kKeyAes) {
    MakeAes(true, cipher);
  } else {
    if (const char* message = UnsupportedKeyTypeMessage(keyType)) Say("%s", message);
    return kStoreError;
  }
  std::array<std::uint8_t, 1024> out{};
  // length enters as the buffer's capacity and returns as the size of the wrapped key. The min
  // below keeps the copy inside the buffer whatever size is reported.
  std::uint32_t length = out.size();
  if (int rc = cc::Tessel_WrapKey(context.get(), &cipher.algorithm, 0, nullptr, machineKey, key, out.data(),
                                  &length);
      rc != 0) {
    Say("SORBEL WrapKey Failed with error = %d\n", rc);
    return rc;
  }
  wrapped.assign(out.begin(), out.begin() + std::min<std::size_t>(length, out.size()));
  return kStoreOk;
}

// Reverses encrypt_with_machine_key in two steps: the unwrap yields only a key handle, and the
// extract then fetches the key's bytes. dataKey changes only if both succeed.
int decrypt_with_machine_key(ByteView wrapped, SecureBytes& dataKey) {
  CryptoContext context;
  if (int rc = context.Open(kCreateContextFailed); rc != 0) return rc;
  ts::TesselObject machineKey = 0;
  std::uint32_t keyType = 0;
  if (int rc = FindMachineKey(context.get(), machineKey, keyType); rc != 0) return rc;
  ts::TesselObject key = 0;
  if (int rc = cc::Tessel_UnwrapKey(context.get(), machineKey, wrapped.data(),
                                    static_cast<std::uint32_t>(wrapped.size()), &key);
      rc != 0) {
    Say("SORBEL UnwrapKey Failed with error = %d\n", rc);
    return rc;
  }
  // The plain key lands here first, hence the wiping buffer. The attribute points into it and
  // carries its capacity of 1024; after the call its length field is read back as the key's size.
  SecureBytes buffer(1024, 0);
  ts::TesselAttribute value = Pointer(ts::kAttrValue, buffer.data(), buffer.size());
  if (int rc = cc::Tessel_ExtractKey(context.get(), key, &value, 1); rc != 0) {
    Say("SORBEL ExtractKey Failed with error = %d\n", rc);
    return rc;
  }
  dataKey.assign(buffer.begin(), buffer.begin() + std::min<std::size_t>(value.u.bytes.length, buffer.size()));
  return kStoreOk;
}

// Encrypts the encoded entry list with the front part of the data key. The 0xFFFF limit comes from
// the two-byte length header: a longer list could not be described by it.
int encrypt_2(int storeType, const SecureBytes& dataKey, ByteView list, Bytes& encrypted) {
  ByteView cipherKey;
  if (CipherKey(storeType, dataKey, cipherKey) != kStoreOk || list.size() > 0xFFFF) return kStoreError;
  CryptoContext context;
  if (int rc = context.Open(kCreateContextFailed); rc != 0) return rc;
  ts::TesselObject key = 0;
  if (int rc = InjectSecret(context.get(), cipherKey, ts::kKeyAes, ts::kUseEncrypt, ts::kAlgAes256Cbc, key);
      rc != 0) {
    Say("SORBEL InjectKey Failed with error = %d\n", rc);
    return rc;
  }
  // Block: two length bytes (big-endian), the list, then 1 to 16 zero bytes up to a multiple of 16.
  const std::size_t length = list.size();
  // A list of 20 bytes gives 22 % 16 = 6, so 10 bytes of padding and a block of 32. A list of 14
  // gives 16 % 16 = 0 and a full 16 bytes of padding, again 32.
  const std::size_t padding = 16 - ((length + 2) % 16);
  SecureBytes block(length + 2 + padding, 0);
  // The receiver needs the true length because zero padding cannot be told from zero bytes in the
  // list. A length of 300 is stored as 0x01, 0x2C.
  block[0] = static_cast<std::uint8_t>(length >> 8);
  block[1] = static_cast<std::uint8_t>(length & 0xFF);
  std::copy(list.begin(), list.end(), block.begin() + 2);

  CipherParameters cipher;
  MakeAes(storeType == kTypeAes256, cipher);
  if (int rc = cc::Tessel_DataEncryptInit(context.get(), &cipher.algorithm, key); rc != 0) {
    Say("SORBEL DataEncryptInit Failed with error = %d\n", rc);
    return rc;
  }
  // The first call has no output buffer and only fetches the needed size; the second encrypts into
  // a buffer of that size. The final resize takes over the length the second call reports.
  std::uint32_t outLength = 0;
  const auto blockLength = static_cast<std::uint32_t>(block.size());
  if (int rc = cc::Tessel_Encrypt(context.get(), block.data(), blockLength, nullptr, &outLength); rc != 0) {
    Say("SORBEL Encrypt Failed with error = %d\n", rc);
    return rc;
  }
  encrypted.assign(outLength, 0);
  if (int rc = cc::Tessel_Encrypt(context.get(), block.data(), blockLength, encrypted.data(), &outLength);
      rc != 0) {
    Say("SORBEL Encrypt Failed with error = %d\n", rc);
    encrypted.clear();
    return rc;
  }
  encrypted.resize(outLength);
  return kStoreOk;
}

// Mirrors encrypt_2: same key part, same cipher parameters, then the length header tells where the
// list ends. list is assigned only after the header has been checked.
int decrypt_2(int storeType, const SecureBytes& dataKey, ByteView encrypted, SecureBytes& list) {
  ByteView cipherKey;
  if (CipherKey(storeType, dataKey, cipherKey) != kStoreOk) return kStoreError;
  CryptoContext context;
  if (int rc = context.Open(kCreateContextFailed); rc != 0) return rc;
  ts::TesselObject key = 0;
  if (int rc = InjectSecret(context.get(), cipherKey, ts::kKeyAes, ts::kUseDecrypt, ts::kAlgAes256Cbc, key);
      rc != 0) {
    Say("SORBEL InjectKey Failed with error = %d\n", rc);
    return rc;
  }
  // CBC plaintext is no longer than its ciphertext, so a buffer of the input's size is enough. It
  // wipes itself, as it holds the decrypted entries.
  SecureBytes block(encrypted.size(), 0);
  CipherParameters cipher;
  MakeAes(storeType == kTypeAes256, cipher);
  if (int rc = cc::Tessel_DataDecryptInit(context.get(), &cipher.algorithm, key); rc != 0) {
    Say("SORBEL DataDecrypt Failed with error = %d\n", rc);
    return rc;
  }
  auto outLength = static_cast<std::uint32_t>(block.size());
  if (int rc = cc::Tessel_Decrypt(context.get(), encrypted.data(),
                                  static_cast<std::uint32_t>(encrypted.size()), block.data(), &outLength);
      rc != 0) {
    Say("SORBEL Decrypt Failed with error = %d\n", rc);
    return rc;
  }
  std::size_t decrypted = std::min<std::size_t>(outLength, block.size());
  // Fewer than two bytes cannot hold the header, which is read next.
  if (decrypted < 2) {
    Say("The encrypted passworded is corrupted\n");
    return kStoreError;
  }
  std::size_t length = (static_cast<std::size_t>(block[0]) << 8) | block[1];
  // The header must fit what was really decrypted. With 32 bytes, a length of 20 needs 22 and
  // passes, and bytes 2 to 21 become the list; a length of 31 would need 33 and is refused.
  if (length + 2 > decrypted) {
    Say("The encrypted passworded is corrupted\n");
    return kStoreError;
  }
  list.assign(block.begin() + 2, block.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  return kStoreOk;
}

// Computes an HMAC-SHA1 over der. Unlike the cipher steps, it uses the whole data key, not the
// part CipherKey selects, so the key must be passed uncut here and in verify_checksum.
int generate_checksum(const SecureBytes& dataKey, ByteView der, Bytes& checksum) {
  CryptoContext context;
  if (int rc = context.Open(kChecksumCallFailed); rc != 0) return rc;
  ts::TesselObject key = 0;
  if (int rc = InjectSecret(context.get(), dataKey, ts::kKeySecret, ts::kUseSign, ts::kAlgHmacSha1, key);
      rc != 0) {
    Say(kChecksumCallFailed, rc);
    return rc;
  }
  const ts::TesselAlgorithm hmac{ts::kAlgHmacSha1, nullptr, 0};
  if (int rc = cc::Tessel_SignInit(context.get(), &hmac, key); rc != 0) {
    Say(kChecksumCallFailed, rc);
    return rc;
  }
  // An HMAC-SHA1 is 20 bytes, so 32 leave room to spare; length reports how many were written, and
  // only those are copied.
  std::array<std::uint8_t, 32> out{};
  std::uint32_t length = out.size();
  if (int rc = cc::Tessel_Sign(context.get(), der.data(), static_cast<std::uint32_t>(der.size()), out.data(),
                               &length);
      rc != 0) {
    Say(kChecksumCallFailed, rc);
    return rc;
  }
  checksum.assign(out.begin(), out.begin() + std::min<std::size_t>(length, out.size()));
  return kStoreOk;
}

// Ignores whatever checksum the record holds and returns the new one separately; storing it in the
// record is up to the caller. Every other field must be final by then, as a later change would no
// longer match the checksum.
int generate_checksum_wrapper(const Stash& record, const SecureBytes& dataKey, Bytes& checksum) {
  Bytes der;
  if (encode_ber(WithZeroChecksum(record), der) != kStoreOk) {
    Say("\nencode_ber failed");
    return kStoreError;
  }
  if (int rc = generate_checksum(dataKey, der, checksum); rc != kStoreOk) {
    Say("\ngenerate_checksum failed");
    return rc;
  }
  return kStoreOk;
}

// Rebuilds the same DER as generate_checksum_wrapper and hands it to the service together with the
// record's stored checksum. The service does the comparison, so a mismatch arrives as a nonzero
// code from the verify call, is printed and returned like any other failure.
int verify_checksum(const Stash& record, const SecureBytes& dataKey) {
  Bytes der;
  if (encode_ber(WithZeroChecksum(record), der) != kStoreOk) {
    Say("\nencode_ber failed");
    return kStoreError;
  }
  CryptoContext context;
  if (int rc = context.Open(kChecksumCallFailed); rc != 0) return rc;
  ts::TesselObject key = 0;
  // The key is injected for verifying instead of signing; key bytes, key type and algorithm must
  // equal those in generate_checksum.
  if (int rc = InjectSecret(context.get(), dataKey, ts::kKeySecret, ts::kUseVerify, ts::kAlgHmacSha1, key);
      rc != 0) {
    Say(kChecksumCallFailed, rc);
    return rc;
  }
  const ts::TesselAlgorithm hmac{ts::kAlgHmacSha1, nullptr, 0};
  if (int rc = cc::Tessel_VerifyInit(context.get(), &hmac, key); rc != 0) {
    Say(kChecksumCallFailed, rc);
    return rc;
  }
  if (int rc = cc::Tessel_Verify(context.get(), der.data(), static_cast<std::uint32_t>(der.size()),
                                 record.checksum.data(), static_cast<std::uint32_t>(record.checksum.size()));
      rc != 0) {
    Say(kChecksumCallFailed, rc);
    return rc;
  }
  return kStoreOk;
}

}  // namespace quellis::secretstore::detail
