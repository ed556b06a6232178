#pragma once
// Interface of the crypto-service library libtessel2.so, as built here over OpenSSL.
//
// Calling convention: every call takes the module handle that the client registered with
// TesselX_Authenticate. Around every other call the caller holds the client lock it handed over at
// registration; the library releases that lock before it returns, except when it answers
// kTesselNotStarted (an unknown module: the library never saw that lock). TesselX_Authenticate and
// TesselX_Goodbye are called without the lock and leave it alone.
//
// The library draws its random bytes from the program: it looks up `OSA_GetRandom` (signature
// OsaGetRandom below) among the program's exported symbols, and fails a call that needs random bytes
// when the program does not export it or reports a failure.
//
// The machine key never leaves the library. It lives in paths::MachineKeyFile(), made (0640, group of
// its directory) by the first wrap that needs it, never by a search or an unwrap. Its key type is AES
// unless the environment variable QUELLIS_TESSEL_KEY_TYPE asks for another ("AES", "3DES", "DES" or a
// key-type number 1..12): when the current key is of another type, the next wrap makes a new key of the
// asked type current and the older ones stay in the file, so that data keys wrapped under them can
// still be unwrapped.
#include <pthread.h>

#include <cstdint>

#define TESSEL_EXPORT __attribute__((visibility("default")))

namespace quellis::tessel {

using TesselModule = std::uintptr_t;
using TesselContext = std::uint32_t;
using TesselObject = std::uint32_t;
using TesselLock = pthread_mutex_t;
using OsaGetRandom = int (*)(void* buffer, std::uint32_t length);

// Attribute record. Types with kAttrPointerBit set use `bytes`, the others `number`.
struct TesselAttribute {
  std::uint32_t type;
  union {
    struct {
      std::uint32_t hasValue;
      std::uint32_t value;
      std::uint32_t reserved;
    } number;
    struct {
      void* pointer;
      std::uint32_t length;
    } bytes;
  } u;
};

// One parameter of an algorithm's parameter block. Types with kAttrPointerBit set carry `length`
// bytes at `pointer`; the others carry `value`.
struct TesselParameter {
  std::uint32_t count;  // always 1
  std::uint32_t type;
  std::uint32_t value;  // the number, or the length of the bytes at pointer
  const void* pointer;
};

// Algorithm record: identifier (DER of an OBJECT IDENTIFIER, tag and length included), parameter
// block (an array of TesselParameter) and the block's length in bytes.
struct TesselAlgorithm {
  const std::uint8_t* identifier;
  const void* parameters;
  std::uint32_t parameterLength;
};

inline constexpr std::uint32_t kAttrPointerBit = 0x80000000u;

// Attribute types.
inline constexpr std::uint32_t kAttrClass = 7;
inline constexpr std::uint32_t kAttrKeyRole = 10;     // search template: 6 names the machine key
inline constexpr std::uint32_t kAttrPersistent = 12;  // search template: 1 = kept by the service
inline constexpr std::uint32_t kAttrKeySize = 20;     // bits
inline constexpr std::uint32_t kAttrKeyType = 21;
inline constexpr std::uint32_t kAttrUse = 22;
inline constexpr std::uint32_t kAttrAlgorithm = 0x80000010u;
inline constexpr std::uint32_t kAttrValue = 0x80000017u;

inline constexpr std::uint32_t kClassSecretKey = 3;
inline constexpr std::uint32_t kMachineKeyRole = 6;

// Permitted uses of a key.
inline constexpr std::uint32_t kUseSign = 4;
inline constexpr std::uint32_t kUseVerify = 16;
inline constexpr std::uint32_t kUseEncrypt = 0x10000;
inline constexpr std::uint32_t kUseDecrypt = 0x100000;
inline constexpr std::uint32_t kUseWrap = 0x1000000;

// Key types as the library reports them.
inline constexpr std::uint32_t kKeyDes = 1;
inline constexpr std::uint32_t kKeyTripleDes = 2;
inline constexpr std::uint32_t kKeyDh = 3;
inline constexpr std::uint32_t kKeyDsa = 4;
inline constexpr std::uint32_t kKeyRc2 = 5;
inline constexpr std::uint32_t kKeyRc4 = 6;
inline constexpr std::uint32_t kKeyRsa = 7;
inline constexpr std::uint32_t kKeySecret = 8;
inline constexpr std::uint32_t kKeyCast = 9;
inline constexpr std::uint32_t kKeyDes2x = 10;
inline constexpr std::uint32_t kKeyRc5 = 11;
inline constexpr std::uint32_t kKeyAes = 12;

// Parameter types of the cipher parameter blocks.
inline constexpr std::uint32_t kParamIv = 0x80000004u;
inline constexpr std::uint32_t kParamRounds = 11;
inline constexpr std::uint32_t kParamKeySize = 12;

// Algorithm identifiers.
inline constexpr std::uint8_t kAlgAes256Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                 0x65, 0x03, 0x04, 0x01, 0x2a};
inline constexpr std::uint8_t kAlgAes128Cbc[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                 0x65, 0x03, 0x04, 0x01, 0x02};
inline constexpr std::uint8_t kAlgDesCbc[] = {0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x07};
inline constexpr std::uint8_t kAlgTripleDesCbc[] = {0x06, 0x08, 0x2a, 0x86, 0x48,
                                                    0x86, 0xf7, 0x0d, 0x03, 0x07};
inline constexpr std::uint8_t kAlgHmacSha1[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x07};

// Result codes of the library (0 is success).
inline constexpr int kTesselOk = 0;
inline constexpr int kTesselNotStarted = -1496;
inline constexpr int kTesselBadArgument = -1430;
inline constexpr int kTesselBadContext = -1431;
inline constexpr int kTesselBadObject = -1432;
inline constexpr int kTesselAlgorithmUnsupported = -1433;
inline constexpr int kTesselBufferTooSmall = -1434;
inline constexpr int kTesselSignatureInvalid = -1435;
inline constexpr int kTesselRandomFailed = -1436;
inline constexpr int kTesselNoOperation = -1437;
inline constexpr int kTesselUseNotPermitted = -1438;
inline constexpr int kTesselMachineKeyError = -1439;
inline constexpr int kTesselNotSupported = -1440;
inline constexpr int kTesselCryptoFailed = -1441;
// Start answers (the client translates them): -4 bad arguments, -2 module already registered.
inline constexpr int kTesselStartBadArgument = -4;
inline constexpr int kTesselStartAlreadyRegistered = -2;

extern "C" {

// Registers a module with the lock its client holds around every call. flags are accepted and unused.
TESSEL_EXPORT int TesselX_Authenticate(TesselModule module, TesselLock* lock, std::uint32_t flags);
// Forgets a module and every context it still has.
TESSEL_EXPORT int TesselX_Goodbye(TesselModule module);

TESSEL_EXPORT int TesselX_CreateContext(TesselModule module, std::uint32_t flags, TesselContext* context);
// Releases a context and every object made in it (key bytes are wiped).
TESSEL_EXPORT int TesselX_DestroyContext(TesselModule module, TesselContext context);
TESSEL_EXPORT int TesselX_GetRandom(TesselModule module, TesselContext context, void* buffer,
                                    std::uint32_t length);
// Makes a secret-key object from attribute records: class, key type, size, use, algorithm, value.
TESSEL_EXPORT int TesselX_InjectKey(TesselModule module, TesselContext context,
                                    const TesselAttribute* attributes, std::uint32_t count,
                                    TesselObject* key);
// Starts a search; the template {kAttrKeyRole = 6, kAttrPersistent = 1} matches the machine key.
TESSEL_EXPORT int TesselX_FindObjectsInit(TesselModule module, TesselContext context,
                                          const TesselAttribute* searchTemplate, std::uint32_t count);
// count: in the room at objects, out the number found.
TESSEL_EXPORT int TesselX_FindObjects(TesselModule module, TesselContext context, TesselObject* objects,
                                      std::uint32_t* count);
// Fills number attributes (class, key type, size, use); an attribute it does not know gets hasValue 0.
TESSEL_EXPORT int TesselX_GetAttributeValue(TesselModule module, TesselContext context, TesselObject object,
                                            TesselAttribute* attributes, std::uint32_t count);
// Wraps `key` under `wrappingKey` (the machine key) with the algorithm of the machine key's type.
// outLength: in the room at out, out the wrapped length.
TESSEL_EXPORT int TesselX_WrapKey(TesselModule module, TesselContext context,
                                  const TesselAlgorithm* algorithm, std::uint32_t keyInfoFlags,
                                  const void* keyInfo, TesselObject wrappingKey, TesselObject key,
                                  std::uint8_t* out, std::uint32_t* outLength);
TESSEL_EXPORT int TesselX_UnwrapKey(TesselModule module, TesselContext context, TesselObject unwrappingKey,
                                    const std::uint8_t* wrapped, std::uint32_t wrappedLength,
                                    TesselObject* key);
// Copies a key's bytes into the kAttrValue record (length: in the room, out the key's length). The
// machine key cannot be extracted.
TESSEL_EXPORT int TesselX_ExtractKey(TesselModule module, TesselContext context, TesselObject key,
                                     TesselAttribute* attributes, std::uint32_t count);
// AES-CBC without padding; parameters: IV (16 bytes), key size in bits, rounds.
TESSEL_EXPORT int TesselX_DataEncryptInit(TesselModule module, TesselContext context,
                                          const TesselAlgorithm* algorithm, TesselObject key);
// With out null: sets *outLength to the length needed and keeps the operation. Otherwise encrypts
// (inLength a multiple of 16, *outLength at least inLength) and ends the operation.
TESSEL_EXPORT int TesselX_Encrypt(TesselModule module, TesselContext context, const std::uint8_t* in,
                                  std::uint32_t inLength, std::uint8_t* out, std::uint32_t* outLength);
TESSEL_EXPORT int TesselX_DataDecryptInit(TesselModule module, TesselContext context,
                                          const TesselAlgorithm* algorithm, TesselObject key);
TESSEL_EXPORT int TesselX_Decrypt(TesselModule module, TesselContext context, const std::uint8_t* in,
                                  std::uint32_t inLength, std::uint8_t* out, std::uint32_t* outLength);
// HMAC-SHA1 with a secret key (key type 8).
TESSEL_EXPORT int TesselX_SignInit(TesselModule module, TesselContext context,
                                   const TesselAlgorithm* algorithm, TesselObject key);
TESSEL_EXPORT int TesselX_Sign(TesselModule module, TesselContext context, const std::uint8_t* data,
                               std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength);
TESSEL_EXPORT int TesselX_VerifyInit(TesselModule module, TesselContext context,
                                     const TesselAlgorithm* algorithm, TesselObject key);
// 0 when the HMAC matches, kTesselSignatureInvalid otherwise.
TESSEL_EXPORT int TesselX_Verify(TesselModule module, TesselContext context, const std::uint8_t* data,
                                 std::uint32_t length, const std::uint8_t* signature,
                                 std::uint32_t signatureLength);

// The calls that no program of the system makes answer kTesselNotSupported; their argument block
// is opaque.
#define QUELLIS_TESSEL_UNSUPPORTED(name) \
  TESSEL_EXPORT int TesselX_##name(TesselModule module, TesselContext context, void* arguments);
#define QUELLIS_SSL_UNSUPPORTED(name) \
  TESSEL_EXPORT int SSLX_##name(TesselModule module, TesselContext context, void* arguments);
#include "platform/tessel/unsupported_calls.def"
#undef QUELLIS_TESSEL_UNSUPPORTED
#undef QUELLIS_SSL_UNSUPPORTED

}  // extern "C"

}  // namespace quellis::tessel
