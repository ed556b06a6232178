// The crypto-service library stand-in: contexts holding key objects, AES/DES key wrap under the
// machine key, AES-CBC data encryption and HMAC-SHA1, over OpenSSL in a library context of its own
// (single DES needs the legacy provider, which the programs' own OpenSSL use should not see).
#include "platform/tessel/tessel.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <span>

#include "paths/paths.hpp"
#include "platform/tessel/machine_key.hpp"
#include "platform/tessel/secure_bytes.hpp"

namespace quellis::tessel {
namespace {

// Holds either a data key, with its bytes in value, or the machine key, whose value stays empty
// and whose bytes sit in generations. The machine flag keeps the two apart: a machine key may only
// wrap and unwrap, and is refused for encryption, signing and extraction.
struct KeyObject {
  bool machine = false;
  std::uint32_t keyType = 0;
  // Key length in bits, 8 for each key byte; for a machine key it follows from MachineKeyLength,
  // not from value.
  std::uint32_t bits = 0;
  std::uint32_t use = 0;
  SecureBytes value;
  std::vector<MachineKeyGeneration> generations;  // machine key only; the last one is current
  // Machine key only: the type of a key still to be made (none yet, or another type asked for). It is
  // made by the first wrap, never by a search or an unwrap: a key made for a read fits no store.
  std::uint32_t keyToMake = 0;
};

// The run calls compare this with their own kind, so an Encrypt after a DecryptInit answers
// kTesselNoOperation.
enum class OpKind { kNone, kEncrypt, kDecrypt, kSign, kVerify };

// An initialised operation waiting for its data. It has its own copy of the key, so it does not
// depend on the key object after the init call. cipher points to a name in kCiphers and is null
// for a MAC, which leaves iv unused too.
struct Operation {
  OpKind kind = OpKind::kNone;
  const char* cipher = nullptr;
  SecureBytes key;
  std::array<std::uint8_t, 16> iv{};
};

// One client session. Object handles mean something only inside their context, and there is room
// for one operation, so a second successful init replaces the first.
struct Context {
  std::map<TesselObject, KeyObject> objects;
  TesselObject nextObject = 1;
  // Stays true once a search has begun, so that asking again after the last result gives a count
  // of 0 and not kTesselNoOperation.
  bool searching = false;
  bool searchFindsMachineKey = false;
  Operation op;
};

// One registered client. The lock belongs to the client and is only borrowed, so it has to outlive
// the registration.
struct Module {
  TesselLock* lock = nullptr;
  std::map<TesselContext, Context> contexts;
  TesselContext nextContext = 1;
};

// Guards Modules() and everything reached from it. The mutex is not recursive and is held while a
// call's body runs, so a body, or the program's random source called from one, must not enter a
// TesselX function again.
std::mutex& StateMutex() {
  static std::mutex m;
  return m;
}

// Use only with StateMutex() held. Erasing an entry frees the module's contexts with their objects
// and pending operations.
std::map<TesselModule, Module>& Modules() {
  static std::map<TesselModule, Module> modules;
  return modules;
}

// Made once, on first use, and kept until the process ends. Load results are not looked at here: a
// cipher whose provider is absent shows up later, when Cbc cannot fetch it and answers
// kTesselAlgorithmUnsupported.
OSSL_LIB_CTX* LibContext() {
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr) {
      // Loading any provider explicitly turns off OpenSSL's automatic loading of the default one,
      // so it has to be named beside "legacy" or AES and HMAC would be gone.
      OSSL_PROVIDER_load(c, "default");
      OSSL_PROVIDER_load(c, "legacy");
    }
    return c;
  }();
  return ctx;
}

// The program's random source, found among its exported symbols.
int ProgramRandom(void* buffer, std::uint32_t length) {
  // The symbol is looked up at each call. When the program does not export it, the -1 below
  // reaches the client as kTesselRandomFailed.
  auto fn = reinterpret_cast<OsaGetRandom>(::dlsym(RTLD_DEFAULT, "OSA_GetRandom"));
  if (fn == nullptr) return -1;
  return fn(buffer, length);
}

// Runs body for a registered module under the library's state lock, then releases the client lock
// as the calling convention asks. Unknown modules answer kTesselNotStarted without touching any lock.
template <class F>
int CallModule(TesselModule module, F&& body) {
  // Declared outside the block because the client lock is released after the state lock. The
  // calling thread must hold the client lock on entry; once the module is found, each outcome,
  // errors included, gives it back.
  TesselLock* lock = nullptr;
  int rc = kTesselCryptoFailed;
  {
    std::lock_guard guard(StateMutex());
    auto it = Modules().find(module);
    if (it == Modules().end()) return kTesselNotStarted;
    lock = it->second.lock;
    try {
      rc = body(it->second);
    } catch (...) {
      // No exception, such as a failed allocation, may pass through the C entry points to the
      // client. Changes the body made before throwing stay.
      rc = kTesselCryptoFailed;
    }
  }
  ::pthread_mutex_unlock(lock);
  return rc;
}

// Adds the context lookup to CallModule. As the lookup runs inside the body, kTesselBadContext
// also releases the client lock.
template <class F>
int CallContext(TesselModule module, TesselContext context, F&& body) {
  return CallModule(module, [&](Module& m) {
    auto it = m.contexts.find(context);
    if (it == m.contexts.end()) return kTesselBadContext;
    return body(it->second);
  });
}

// Null for an unknown handle. The pointer stays good while other objects are added, since map
// nodes do not move.
KeyObject* FindObject(Context& c, TesselObject object) {
  auto it = c.objects.find(object);
  return it == c.objects.end() ? nullptr : &it->second;
}

// Takes the key over and returns its handle. The counter steps over 0 when it wraps round, so 0 is
// never a handle.
TesselObject AddObject(Context& c, KeyObject key) {
  TesselObject handle = c.nextObject++;
  if (c.nextObject == 0) c.nextObject = 1;
  c.objects[handle] = std::move(key);
  return handle;
}

// Ties a client's algorithm identifier to the OpenSSL cipher name and to the parameter values that
// must come with it.
struct CipherSpec {
  const std::uint8_t* identifier;
  std::size_t identifierLength;
  const char* name;
  std::uint32_t keyType;  // key type of the key it is used with
  std::uint32_t keyBits;
  std::size_t ivLength;
  std::uint32_t rounds;  // 0 for the DES family (no rounds parameter)
};

// WrapKey compares pointers into this table, so a cipher must have one entry only. The DES entries
// serve key wrapping; data encryption takes the AES ones alone.
constexpr CipherSpec kCiphers[] = {
    {kAlgAes256Cbc, sizeof kAlgAes256Cbc, "AES-256-CBC", kKeyAes, 256, 16, 14},
    {kAlgAes128Cbc, sizeof kAlgAes128Cbc, "AES-128-CBC", kKeyAes, 128, 16, 10},
    {kAlgDesCbc, sizeof kAlgDesCbc, "DES-CBC", kKeyDes, 64, 8, 0},
    {kAlgTripleDesCbc, sizeof kAlgTripleDesCbc, "DES-EDE3-CBC", kKeyTripleDes, 192, 8, 0},
};

// The client passes no length for its identifier. The first two bytes are compared on their own,
// so one that differs there is turned away before memcmp reads knownLength bytes of it.
bool SameIdentifier(const std::uint8_t* identifier, const std::uint8_t* known, std::size_t knownLength) {
  return identifier != nullptr && identifier[0] == known[0] && identifier[1] == known[1] &&
         std::memcmp(identifier, known, knownLength) == 0;
}

// Finds the cipher of an algorithm record and checks its parameter block: the IV always, the key
// size and rounds for AES. iv receives the IV.
const CipherSpec* ParseCipher(const TesselAlgorithm* algorithm, std::array<std::uint8_t, 16>& iv) {
  if (algorithm == nullptr) return nullptr;
  const CipherSpec* spec = nullptr;
  for (const auto& c : kCiphers) {
    if (SameIdentifier(algorithm->identifier, c.identifier, c.identifierLength)) spec = &c;
  }
  if (spec == nullptr) return nullptr;
  // A length of 0 passes this test and fails later for want of an IV.
  if (algorithm->parameters == nullptr || algorithm->parameterLength % sizeof(TesselParameter) != 0) {
    return nullptr;
  }
  std::span params(static_cast<const TesselParameter*>(algorithm->parameters),
                   algorithm->parameterLength / sizeof(TesselParameter));
  bool haveIv = false;
  std::uint32_t keySize = 0;
  std::uint32_t rounds = 0;
  for (const auto& p : params) {
    // Each parameter carries a single value; arrays are refused.
    if (p.count != 1) return nullptr;
    if (p.type == kParamIv) {
      // For an IV, value is its length in bytes: 16 for AES, 8 for the DES family. With 8, the
      // rest of iv keeps what the caller put there, which is zeros in both callers.
      if (p.value != spec->ivLength || p.pointer == nullptr) return nullptr;
      std::memcpy(iv.data(), p.pointer, spec->ivLength);
      haveIv = true;
    } else if (p.type == kParamKeySize) {
      keySize = p.value;
    } else if (p.type == kParamRounds) {
      rounds = p.value;
    } else {
      // An unknown parameter is refused rather than ignored, since the client expects it to have
      // an effect.
      return nullptr;
    }
  }
  if (!haveIv) return nullptr;
  // Absent parameters are still 0 here, so AES needs both: AES-256-CBC passes only with key size
  // 256 and 14 rounds, AES-128-CBC with 128 and 10. For the DES family these two are accepted but
  // not compared.
  if (spec->rounds != 0 && (keySize != spec->keyBits || rounds != spec->rounds)) return nullptr;
  return spec;
}

// Chooses the cipher a machine key wraps with. AES has two table entries, and machine keys of that
// type are 32 bytes long, so the 256-bit one is taken. Null means that keys of this type cannot
// wrap.
const CipherSpec* CipherForKeyType(std::uint32_t keyType) {
  for (const auto& c : kCiphers) {
    if (c.keyType == keyType && (keyType != kKeyAes || c.keyBits == 256)) return &c;
  }
  return nullptr;
}

// Runs a whole CBC encryption or decryption in one go. Key wrapping asks for padding, so a 32-byte
// key becomes 48 bytes under AES; data encryption does not, so its length is unchanged and must be
// whole blocks. On failure out holds no partial result.
int Cbc(const char* cipherName, std::span<const std::uint8_t> key, const std::uint8_t* iv, bool encrypt,
        bool padding, std::span<const std::uint8_t> in, SecureBytes& out) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(LibContext(), cipherName, nullptr);
  if (cipher == nullptr) return kTesselAlgorithmUnsupported;
  int rc = kTesselCryptoFailed;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL takes the key as a bare pointer and reads as many bytes as the cipher needs, so the
  // length has to be compared first.
  if (ctx != nullptr && static_cast<std::size_t>(EVP_CIPHER_get_key_length(cipher)) == key.size()) {
    // Room for the input and the padding block; the buffer is cut to the real length once both
    // steps have reported theirs.
    out.assign(in.size() + 2 * EVP_MAX_BLOCK_LENGTH, 0);
    int n1 = 0;
    int n2 = 0;
    // With padding on, a decryption under the wrong key usually shows in the final step, where the
    // padding does not fit, and ends as kTesselCryptoFailed.
    if (EVP_CipherInit_ex2(ctx, cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1) {
      out.resize(static_cast<std::size_t>(n1 + n2));
      rc = kTesselOk;
    } else {
      out.clear();
    }
  }
  // Both frees accept null, so a failed context allocation needs no path of its own.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return rc;
}

int HmacSha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
             std::array<std::uint8_t, 20>& out) {
  std::size_t length = 0;
  // An empty span may carry a null pointer; OpenSSL is then given the address of a real byte with
  // length 0.
  static const std::uint8_t kNoData = 0;
  if (EVP_Q_mac(LibContext(), "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                data.empty() ? &kNoData : data.data(), data.size(), out.data(), out.size(),
                &length) == nullptr ||
      length != out.size()) {
    return kTesselCryptoFailed;
  }
  return kTesselOk;
}

// These two bytes open each wrapped key. WrapKey writes them and UnwrapKey refuses a blob that
// starts otherwise, before it reads the generation number.
constexpr std::uint8_t kWrapMagic0 = 'T';
constexpr std::uint8_t kWrapMagic1 = 'K';

// Checks key, algorithm and permitted use, then stores the operation for RunCipherOperation. The
// context changes only when all checks pass, so a failed init leaves an earlier operation pending.
int StartCipherOperation(Context& c, const TesselAlgorithm* algorithm, TesselObject key, OpKind kind) {
  KeyObject* k = FindObject(c, key);
  if (k == nullptr || k->machine) return kTesselBadObject;
  std::array<std::uint8_t, 16> iv{};
  const CipherSpec* spec = ParseCipher(algorithm, iv);
  if (spec == nullptr || spec->keyType != kKeyAes) return kTesselAlgorithmUnsupported;
  // The key must have exactly the cipher's size. A 192-bit AES key can be injected but has no
  // entry in kCiphers, so it is refused here.
  if (k->keyType != kKeyAes || k->bits != spec->keyBits || k->value.size() * 8 != spec->keyBits) {
    return kTesselBadObject;
  }
  std::uint32_t need = kind == OpKind::kEncrypt ? kUseEncrypt : kUseDecrypt;
  if ((k->use & need) == 0) return kTesselUseNotPermitted;
  c.op = Operation{kind, spec->name, k->value, iv};
  return kTesselOk;
}

// Does the work of Encrypt and Decrypt: one call handles all the data and ends the operation. Size
// queries and short buffers leave it pending, so the client can call again without another init.
int RunCipherOperation(Context& c, OpKind kind, const std::uint8_t* in, std::uint32_t inLength,
                       std::uint8_t* out, std::uint32_t* outLength) {
  if (c.op.kind != kind) return kTesselNoOperation;
  // There is no padding, so the input must be whole 16-byte blocks, and the output is as long as
  // the input.
  if (outLength == nullptr || (in == nullptr && inLength != 0) || inLength % 16 != 0) {
    return kTesselBadArgument;
  }
  if (out == nullptr) {
    *outLength = inLength;
    return kTesselOk;
  }
  // With 32 bytes of input and room for 16, the client gets 32 in *outLength and
  // kTesselBufferTooSmall, and may retry.
  if (*outLength < inLength) {
    *outLength = inLength;
    return kTesselBufferTooSmall;
  }
  SecureBytes result;
  static const std::uint8_t kNoData = 0;
  int rc = Cbc(c.op.cipher, c.op.key, c.op.iv.data(), kind == OpKind::kEncrypt, false,
               std::span(inLength == 0 ? &kNoData : in, inLength), result);
  // Ends the operation and drops its key copy whether or not the cipher succeeded.
  c.op = Operation{};
  if (rc != kTesselOk) return rc;
  std::memcpy(out, result.data(), result.size());
  *outLength = static_cast<std::uint32_t>(result.size());
  return kTesselOk;
}

// The counterpart of StartCipherOperation for Sign and Verify. HMAC-SHA1 takes no parameters, so a
// record that brings some is refused, and the key must be a non-empty secret, not an AES key.
int StartMacOperation(Context& c, const TesselAlgorithm* algorithm, TesselObject key, OpKind kind) {
  KeyObject* k = FindObject(c, key);
  if (k == nullptr || k->machine) return kTesselBadObject;
  if (algorithm == nullptr || !SameIdentifier(algorithm->identifier, kAlgHmacSha1, sizeof kAlgHmacSha1) ||
      algorithm->parameterLength != 0) {
    return kTesselAlgorithmUnsupported;
  }
  if (k->keyType != kKeySecret || k->value.empty()) return kTesselBadObject;
  std::uint32_t need = kind == OpKind::kSign ? kUseSign : kUseVerify;
  if ((k->use & need) == 0) return kTesselUseNotPermitted;
  c.op = Operation{kind, nullptr, k->value, {}};
  return kTesselOk;
}

}  // namespace

extern "C" {

// Registers a module and must come before its other calls, which answer kTesselNotStarted until
// then. It does not go through CallModule, so the client lock is only noted, not released.
int TesselX_Authenticate(TesselModule module, TesselLock* lock, std::uint32_t /*flags*/) {
  if (module == 0 || lock == nullptr) return kTesselStartBadArgument;
  std::lock_guard guard(StateMutex());
  auto [it, inserted] = Modules().try_emplace(module);
  // A second registration is refused and the lock given first stays in force.
  if (!inserted) return kTesselStartAlreadyRegistered;
  it->second.lock = lock;
  return kTesselOk;
}

// Forgets the module with all its contexts and keys. Unlike the calls that go through CallModule,
// it leaves the client lock as it is. The module can be registered again afterwards.
int TesselX_Goodbye(TesselModule module) {
  std::lock_guard guard(StateMutex());
  return Modules().erase(module) == 1 ? kTesselOk : kTesselNotStarted;
}

int TesselX_CreateContext(TesselModule module, std::uint32_t /*flags*/, TesselContext* context) {
  return CallModule(module, [&](Module& m) {
    // Checked inside the body, so that a bad argument still releases the client lock; the other
    // calls do the same.
    if (context == nullptr) return kTesselBadArgument;
    TesselContext id = m.nextContext++;
    if (m.nextContext == 0) m.nextContext = 1;
    m.contexts[id] = Context{};
    *context = id;
    return kTesselOk;
  });
}

// Objects, search state and any pending operation go with the context, so its handles are void
// from here on.
int TesselX_DestroyContext(TesselModule module, TesselContext context) {
  return CallModule(
      module, [&](Module& m) { return m.contexts.erase(context) == 1 ? kTesselOk : kTesselBadContext; });
}

int TesselX_GetRandom(TesselModule module, TesselContext context, void* buffer, std::uint32_t length) {
  return CallContext(module, context, [&](Context&) {
    // Nothing to fill is a success, even with a null buffer, and the random source is not asked.
    if (length == 0) return kTesselOk;
    if (buffer == nullptr) return kTesselBadArgument;
    return ProgramRandom(buffer, length) == 0 ? kTesselOk : kTesselRandomFailed;
  });
}

// Builds a data key from attributes in any order; a repeated one overrides the earlier. The
// permitted uses are stored as given and enforced when an operation starts.
int TesselX_InjectKey(TesselModule module, TesselContext context, const TesselAttribute* attributes,
                      std::uint32_t count, TesselObject* key) {
  return CallContext(module, context, [&](Context& c) {
    if (attributes == nullptr || key == nullptr || count > 16) return kTesselBadArgument;
    KeyObject k;
    bool haveValue = false;
    std::uint32_t keyClass = 0;
    for (const auto& a : std::span(attributes, count)) {
      switch (a.type) {
        case kAttrClass:
          keyClass = a.u.number.value;
          break;
        case kAttrKeyType:
          k.keyType = a.u.number.value;
          break;
        case kAttrKeySize:
          k.bits = a.u.number.value;
          break;
        case kAttrUse:
          k.use = a.u.number.value;
          break;
        case kAttrAlgorithm:
          break;  // the key's family; the operations check what they need
        case kAttrValue:
          // Null with length 0 passes as an empty value, which the checks after the loop refuse.
          if (a.u.bytes.pointer == nullptr && a.u.bytes.length != 0) return kTesselBadArgument;
          k.value.assign(static_cast<const std::uint8_t*>(a.u.bytes.pointer),
                         static_cast<const std::uint8_t*>(a.u.bytes.pointer) + a.u.bytes.length);
          haveValue = true;
          break;
        default:
          return kTesselBadArgument;
      }
    }
    // The stated size must match the bytes: a 32-byte value needs 256. A missing size stays 0 and
    // so fails for any real key.
    if (!haveValue || keyClass != kClassSecretKey || k.bits != 8 * k.value.size()) return kTesselBadArgument;
    if (k.keyType == kKeyAes) {
      if (k.bits != 128 && k.bits != 192 && k.bits != 256) return kTesselBadArgument;
    } else if (k.keyType != kKeySecret || k.value.empty()) {
      return kTesselBadArgument;
    }
    *key = AddObject(c, std::move(k));
    return kTesselOk;
  });
}

// Only the machine key can be found. The template must ask for the machine key role and for
// persistence and nothing else; any other template starts a valid search that finds nothing.
int TesselX_FindObjectsInit(TesselModule module, TesselContext context, const TesselAttribute* searchTemplate,
                            std::uint32_t count) {
  return CallContext(module, context, [&](Context& c) {
    if (searchTemplate == nullptr && count != 0) return kTesselBadArgument;
    bool role = false;
    bool persistent = false;
    bool other = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto& a = searchTemplate[i];
      if (a.type == kAttrKeyRole && a.u.number.hasValue == 1 && a.u.number.value == kMachineKeyRole) {
        role = true;
      } else if (a.type == kAttrPersistent && a.u.number.hasValue == 1 && a.u.number.value == 1) {
        persistent = true;
      } else {
        other = true;
      }
    }
    c.searching = true;
    c.searchFindsMachineKey = role && persistent && !other;
    return kTesselOk;
  });
}

// Returns the machine key once per search. Each search that succeeds adds a new object with the
// generations as the file holds them now.
int TesselX_FindObjects(TesselModule module, TesselContext context, TesselObject* objects,
                        std::uint32_t* count) {
  return CallContext(module, context, [&](Context& c) {
    if (!c.searching) return kTesselNoOperation;
    if (count == nullptr || (objects == nullptr && *count != 0)) return kTesselBadArgument;
    if (!c.searchFindsMachineKey || *count == 0) {
      *count = 0;
      return kTesselOk;
    }
    KeyObject k;
    k.machine = true;
    bool explicitType = false;
    const std::uint32_t requested = RequestedKeyType(&explicitType);
    // The environment variable holds a value that names no key type; this is reported rather than
    // replaced by a default.
    if (requested == 0) return kTesselMachineKeyError;
    if (int rc = ReadMachineKeys(k.generations); rc != kTesselOk) return rc;
    // No key exists yet, or the variable asks for another type than the current key's. With an AES
    // key on file and "3DES" set, the object describes itself as triple DES at once, while its
    // generations still unwrap older blobs.
    if (k.generations.empty() || (explicitType && k.generations.back().keyType != requested)) {
      k.keyToMake = requested;
      k.keyType = requested;
    } else {
      k.keyType = k.generations.back().keyType;
    }
    k.bits = static_cast<std::uint32_t>(8 * MachineKeyLength(k.keyType));
    k.use = kUseWrap;
    objects[0] = AddObject(c, std::move(k));
    *count = 1;
    // Reached only on success, so a search that failed to read the key file can be tried again.
    c.searchFindsMachineKey = false;  // the search is exhausted
    return kTesselOk;
  });
}

// Fills in the attributes one by one. A bad type stops the call, with the entries before it
// already filled.
int TesselX_GetAttributeValue(TesselModule module, TesselContext context, TesselObject object,
                              TesselAttribute* attributes, std::uint32_t count) {
  return CallContext(module, context, [&](Context& c) {
    KeyObject* k = FindObject(c, object);
    if (k == nullptr) return kTesselBadObject;
    if (attributes == nullptr && count != 0) return kTesselBadArgument;
    for (std::uint32_t i = 0; i < count; ++i) {
      auto& a = attributes[i];
      if ((a.type & kAttrPointerBit) != 0) return kTesselBadArgument;  // key bytes leave only by ExtractKey
      a.u.number.hasValue = 1;
      a.u.number.reserved = 0;
      switch (a.type) {
        case kAttrClass:
          a.u.number.value = kClassSecretKey;
          break;
        case kAttrKeyType:
          a.u.number.value = k->keyType;
          break;
        case kAttrKeySize:
          a.u.number.value = k->bits;
          break;
        case kAttrUse:
          a.u.number.value = k->use;
          break;
        // An attribute this library does not know is marked as having no value; the call still
        // succeeds.
        default:
          a.u.number.hasValue = 0;
          a.u.number.value = 0;
      }
    }
    return kTesselOk;
  });
}

int TesselX_WrapKey(TesselModule module, TesselContext context, const TesselAlgorithm* algorithm,
                    std::uint32_t /*keyInfoFlags*/, const void* /*keyInfo*/, TesselObject wrappingKey,
                    TesselObject key, std::uint8_t* out, std::uint32_t* outLength) {
  return CallContext(module, context, [&](Context& c) {
    KeyObject* wrapper = FindObject(c, wrappingKey);
    KeyObject* k = FindObject(c, key);
    if (wrapper == nullptr || !wrapper->machine || k == nullptr || k->machine) return kTesselBadObject;
    if ((k->use & kUseWrap) == 0) return kTesselUseNotPermitted;
    if (outLength == nullptr) return kTesselBadArgument;
    std::array<std::uint8_t, 16> iv{};
    const CipherSpec* spec = ParseCipher(algorithm, iv);
    const CipherSpec* wanted = CipherForKeyType(wrapper->keyType);
    // Both pointers lead into kCiphers, so this asks whether the client named the very cipher that
    // belongs to the machine key's type.
    if (spec == nullptr || wanted == nullptr || spec != wanted) return kTesselAlgorithmUnsupported;
    // Comes after the checks above, so a refused wrap never creates a key. A size query does get
    // this far and makes it.
    if (wrapper->keyToMake != 0) {
      // AddMachineKey reads the file again under its lock, so generations may also gain keys from
      // other processes. On failure the list comes back empty and keyToMake stays set, so the next
      // wrap tries again.
      if (int rc = AddMachineKey(ProgramRandom, wrapper->keyToMake, wrapper->generations); rc != kTesselOk) {
        return rc;
      }
      wrapper->keyToMake = 0;
    }
    // Never empty here: either the search found a generation or AddMachineKey has just succeeded.
    const auto& current = wrapper->generations.back();
    SecureBytes cipherText;
    if (int rc = Cbc(spec->name, current.key, iv.data(), true, true, k->value, cipherText); rc != kTesselOk) {
      return rc;
    }
    // Self-describing blob: magic, generation, key type, IV, ciphertext; unwrapping needs no algorithm.
    std::size_t generation = wrapper->generations.size() - 1;
    // Six header bytes, then IV and ciphertext. A 32-byte key under AES needs 6 + 16 + 48 = 70
    // bytes.
    std::size_t need = 6 + spec->ivLength + cipherText.size();
    if (out == nullptr || *outLength < need) {
      *outLength = static_cast<std::uint32_t>(need);
      return out == nullptr ? kTesselOk : kTesselBufferTooSmall;
    }
    out[0] = kWrapMagic0;
    out[1] = kWrapMagic1;
    // High byte first: generation 258 is stored as 1, 2. The number is the key's position in the
    // file, so existing lines must keep their order.
    out[2] = static_cast<std::uint8_t>(generation >> 8);
    out[3] = static_cast<std::uint8_t>(generation);
    out[4] = static_cast<std::uint8_t>(wrapper->keyType);
    out[5] = static_cast<std::uint8_t>(spec->ivLength);
    std::memcpy(out + 6, iv.data(), spec->ivLength);
    std::memcpy(out + 6 + spec->ivLength, cipherText.data(), cipherText.size());
    *outLength = static_cast<std::uint32_t>(need);
    return kTesselOk;
  });
}

// Reads the blob WrapKey wrote and adds the key inside as a new object. The generations are those
// loaded by the search or by this object's last wrap.
int TesselX_UnwrapKey(TesselModule module, TesselContext context, TesselObject unwrappingKey,
                      const std::uint8_t* wrapped, std::uint32_t wrappedLength, TesselObject* key) {
  return CallContext(module, context, [&](Context& c) {
    KeyObject* unwrapper = FindObject(c, unwrappingKey);
    if (unwrapper == nullptr || !unwrapper->machine) return kTesselBadObject;
    if (wrapped == nullptr || key == nullptr || wrappedLength < 6) return kTesselBadArgument;
    if (unwrapper->generations.empty()) {
      // Whatever wrapped this key, it was not a key that is here now: say which file is missing.
      std::fprintf(stderr, "Machine key file %s cannot be read: %s\n", paths::MachineKeyFile().c_str(),
                   std::strerror(ENOENT));
      return kTesselMachineKeyError;
    }
    if (wrapped[0] != kWrapMagic0 || wrapped[1] != kWrapMagic1) return kTesselCryptoFailed;
    std::size_t generation = (static_cast<std::size_t>(wrapped[2]) << 8) | wrapped[3];
    if (generation >= unwrapper->generations.size()) return kTesselCryptoFailed;
    const auto& g = unwrapper->generations[generation];
    const CipherSpec* spec = CipherForKeyType(g.keyType);
    // Type and IV length must agree with the generation named, and at least one byte of ciphertext
    // must follow; otherwise the length computed below would wrap round.
    if (spec == nullptr || wrapped[4] != g.keyType || wrapped[5] != spec->ivLength ||
        wrappedLength <= 6 + spec->ivLength) {
      return kTesselCryptoFailed;
    }
    KeyObject k;
    std::span cipherText(wrapped + 6 + spec->ivLength, wrappedLength - 6 - spec->ivLength);
    if (int rc = Cbc(spec->name, g.key, wrapped + 6, false, true, cipherText, k.value); rc != kTesselOk) {
      return rc;
    }
    std::size_t n = k.value.size();
    // The blob does not record the wrapped key's type, so it is told from the length: 16, 24 or 32
    // bytes make an AES key, and 20 bytes, for example, a secret.
    k.keyType = (n == 16 || n == 24 || n == 32) ? kKeyAes : kKeySecret;
    k.bits = static_cast<std::uint32_t>(8 * n);
    // The original uses are not in the blob either, so all of them are allowed, including wrapping
    // the key again.
    k.use = kUseEncrypt | kUseDecrypt | kUseSign | kUseVerify | kUseWrap;
    *key = AddObject(c, std::move(k));
    return kTesselOk;
  });
}

// Copies a data key's bytes out to the client. It accepts exactly one attribute, the value, with a
// buffer that is not null.
int TesselX_ExtractKey(TesselModule module, TesselContext context, TesselObject key,
                       TesselAttribute* attributes, std::uint32_t count) {
  return CallContext(module, context, [&](Context& c) {
    KeyObject* k = FindObject(c, key);
    if (k == nullptr) return kTesselBadObject;
    if (k->machine) return kTesselUseNotPermitted;
    if (attributes == nullptr || count != 1 || attributes[0].type != kAttrValue ||
        attributes[0].u.bytes.pointer == nullptr) {
      return kTesselBadArgument;
    }
    auto& bytes = attributes[0].u.bytes;
    std::uint32_t room = bytes.length;
    // Set before the room is checked, so the client learns the size: with room for 16 and a
    // 32-byte key, length becomes 32 and nothing is copied.
    bytes.length = static_cast<std::uint32_t>(k->value.size());
    if (room < k->value.size()) return kTesselBufferTooSmall;
    std::memcpy(bytes.pointer, k->value.data(), k->value.size());
    return kTesselOk;
  });
}

int TesselX_DataEncryptInit(TesselModule module, TesselContext context, const TesselAlgorithm* algorithm,
                            TesselObject key) {
  return CallContext(module, context,
                     [&](Context& c) { return StartCipherOperation(c, algorithm, key, OpKind::kEncrypt); });
}

int TesselX_Encrypt(TesselModule module, TesselContext context, const std::uint8_t* in,
                    std::uint32_t inLength, std::uint8_t* out, std::uint32_t* outLength) {
  return CallContext(module, context, [&](Context& c) {
    return RunCipherOperation(c, OpKind::kEncrypt, in, inLength, out, outLength);
  });
}

int TesselX_DataDecryptInit(TesselModule module, TesselContext context, const TesselAlgorithm* algorithm,
                            TesselObject key) {
  return CallContext(module, context,
                     [&](Context& c) { return StartCipherOperation(c, algorithm, key, OpKind::kDecrypt); });
}

int TesselX_Decrypt(TesselModule module, TesselContext context, const std::uint8_t* in,
                    std::uint32_t inLength, std::uint8_t* out, std::uint32_t* outLength) {
  return CallContext(module, context, [&](Context& c) {
    return RunCipherOperation(c, OpKind::kDecrypt, in, inLength, out, outLength);
  });
}

int TesselX_SignInit(TesselModule module, TesselContext context, const TesselAlgorithm* algorithm,
                     TesselObject key) {
  return CallContext(module, context,
                     [&](Context& c) { return StartMacOperation(c, algorithm, key, OpKind::kSign); });
}

// Signs all the data in one call. As in RunCipherOperation, asking for the size or giving too
// little room keeps the operation pending.
int TesselX_Sign(TesselModule module, TesselContext context, const std::uint8_t* data, std::uint32_t length,
                 std::uint8_t* out, std::uint32_t* outLength) {
  return CallContext(module, context, [&](Context& c) {
    if (c.op.kind != OpKind::kSign) return kTesselNoOperation;
    if (outLength == nullptr || (data == nullptr && length != 0)) return kTesselBadArgument;
    if (out == nullptr || *outLength < 20) {
      *outLength = 20;
      return out == nullptr ? kTesselOk : kTesselBufferTooSmall;
    }
    std::array<std::uint8_t, 20> mac{};
    int rc = HmacSha1(c.op.key, std::span(data, length), mac);
    // One signature per SignInit, even when the MAC failed.
    c.op = Operation{};
    if (rc != kTesselOk) return rc;
    std::memcpy(out, mac.data(), mac.size());
    *outLength = 20;
    return kTesselOk;
  });
}

int TesselX_VerifyInit(TesselModule module, TesselContext context, const TesselAlgorithm* algorithm,
                       TesselObject key) {
  return CallContext(module, context,
                     [&](Context& c) { return StartMacOperation(c, algorithm, key, OpKind::kVerify); });
}

int TesselX_Verify(TesselModule module, TesselContext context, const std::uint8_t* data, std::uint32_t length,
                   const std::uint8_t* signature, std::uint32_t signatureLength) {
  return CallContext(module, context, [&](Context& c) {
    if (c.op.kind != OpKind::kVerify) return kTesselNoOperation;
    if ((data == nullptr && length != 0) || (signature == nullptr && signatureLength != 0)) {
      return kTesselBadArgument;
    }
    std::array<std::uint8_t, 20> mac{};
    int rc = HmacSha1(c.op.key, std::span(data, length), mac);
    // Cleared before the comparison, so a wrong signature uses up the operation too.
    c.op = Operation{};
    if (rc != kTesselOk) return rc;
    // The length test comes first, so the comparison never reads past the client's signature.
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a signature was right.
    if (signatureLength != mac.size() || CRYPTO_memcmp(mac.data(), signature, mac.size()) != 0) {
      return kTesselSignatureInvalid;
    }
    return kTesselOk;
  });
}

// Defines an entry point that answers kTesselNotSupported. It still goes through CallModule, so
// the client lock is released and an unregistered module gets kTesselNotStarted. Both macros must
// be defined before the list of calls is included below.
#define QUELLIS_TESSEL_UNSUPPORTED(name)                                    \
  int TesselX_##name(TesselModule module, TesselContext, void*) {           \
    return CallModule(module, [](Module&) { return kTesselNotSupported; }); \
  }
// The same for the calls whose names begin with SSLX_.
#define QUELLIS_SSL_UNSUPPORTED(name)                                       \
  int SSLX_##name(TesselModule module, TesselContext, void*) {              \
    return CallModule(module, [](Module&) { return kTesselNotSupported; }); \
  }
#include "platform/tessel/unsupported_calls.def"
#undef QUELLIS_TESSEL_UNSUPPORTED
#undef QUELLIS_SSL_UNSUPPORTED

}  // extern "C"

}  // namespace quellis::tessel
