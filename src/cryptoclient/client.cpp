/*
 * Runs one process-wide client of the Tessel library, shared by counted holders. The first start
 * makes a module id, sets up the OSA layer and the client lock and then calls the library's start;
 * later starts only raise the count, and the release that brings it to zero takes everything down
 * again. Library calls pass through one template, which refuses them while the client is stopped
 * and otherwise takes the client lock for the library to release. A caller must hold a start from
 * before its first call until its last one returns. Starts and releases are serialised by a
 * separate spin flag.
 */
#include <pthread.h>
#include <sched.h>

#include "cryptoclient/client_testing.hpp"
#include "cryptoclient/osa.hpp"
#include "cryptoclient/tessel_client.hpp"

namespace quellis::cryptoclient {
namespace {

using tessel::TesselModule;

// Process-wide client state. stateLock (1 free, 0 taken) guards the other three during start and
// shutdown; forwarders read tesselInitialized without it, hence the atomic accesses.
TesselModule hModule = 0;
int tesselInitialized = 0;
// Drops below zero when releases outnumber starts, so tests of it compare with "greater than 0"
// rather than with 0 itself.
int InitCounter = 0;
int stateLock = 1;
pthread_mutex_t tesselLock;
testing::LibraryStart libraryStart = nullptr;

// Spins until the exchange reports the old value 1, which means this thread is the one that turned
// it to 0. The flag does not nest: a thread taking it twice would wait for itself. Every return
// after this call has to pass through GiveStartFlag first.
void TakeStartFlag(int yieldMode) {
  while (OSA_test_and_set(&stateLock, 0) != 1) OSA_YieldExecution(yieldMode);
}

void GiveStartFlag() { OSA_clear_set(&stateLock); }

// The acquire load pairs with the release store in Start: a thread that reads 1 also sees the lock
// and the module id that were set up before it.
bool Started() { return __atomic_load_n(&tesselInitialized, __ATOMIC_ACQUIRE) != 0; }

std::uint32_t Low32(std::uintptr_t v) { return static_cast<std::uint32_t>(v); }

// Only has to differ between processes and runs.
TesselModule generateModuleID(const void* token) {
  long seconds = 0;
  long secondValue = 0;
  OSA_GetSecMsec(&seconds, &secondValue);
  int local = 0;
  // Mixes the token's address, the time, a stack address and a code address. The shift keeps the
  // low ten bits free for the second value, which stays apart from the seconds while it is below
  // 1024: 2 and 5 give 2048 | 5 = 2053.
  std::uint32_t id = Low32(reinterpret_cast<std::uintptr_t>(token)) ^
                     (static_cast<std::uint32_t>(seconds << 10) | static_cast<std::uint32_t>(secondValue)) ^
                     Low32(reinterpret_cast<std::uintptr_t>(&local)) ^
                     Low32(reinterpret_cast<std::uintptr_t>(&generateModuleID));
  return id == 0 ? 1 : id;  // 0 means "not started"
}

// Applies to every failure inside Start, not just the library's: a lock that cannot be made is
// recorded as -1 and so leaves as -1497. Codes without a case, such as 0 or -3, pass unchanged.
int TranslateStartResult(int rc) {
  switch (rc) {
    case -6:
      return -1409;
    case -5:
    case -4:
      return -1422;
    case -2:
      return -1499;
    case -1:
      return -1497;
    default:
      return rc;
  }
}

int Start(const void* token, std::uint32_t flag) {
  if (token == nullptr) return kClientNullToken;
  TakeStartFlag(2);
  int rc = 0;
  if (Started()) {
    // rc is still 0, so a further start succeeds whatever its flag; token and flag matter only to
    // the start that finds the client stopped.
    ++InitCounter;
  } else {
    // Set before anything has succeeded because the calls below take it as an argument; a failure
    // puts it back to 0 further down.
    hModule = generateModuleID(token);
    rc = OSA_Initialize(hModule);
    if (rc == 0) {
      // The lock must exist before the library's start, which is given its address.
      rc = OSA_mutex_init(&tesselLock) == 0 ? 0 : -1;
      if (rc == 0) {
        rc = (libraryStart != nullptr ? libraryStart : tessel::TesselX_Authenticate)(hModule, &tesselLock,
                                                                                     flag);
        if (rc == 0) {
          // Comes after the library has accepted the start, because from here on Forward lets
          // calls through to the lock and the module id.
          __atomic_store_n(&tesselInitialized, 1, __ATOMIC_RELEASE);
          // A fresh start owns exactly one count, even after stray releases drove it below zero,
          // so that the first release of a still-held start cannot stop the client.
          InitCounter = 1;
        } else {
          OSA_mutex_destroy(&tesselLock);
        }
      }
      // Unwinds in reverse order: the lock has already been destroyed if it was made, and the OSA
      // layer is released only if its own initialisation succeeded.
      if (rc != 0) OSA_Deinitialize(hModule);
    }
    if (rc != 0) hModule = 0;
  }
  GiveStartFlag();
  return TranslateStartResult(rc);
}

// Gives back one start, or all of them at once. With a count of 2, the first release leaves 1 and
// returns early, and the second reaches 0 and stops the client. Without any start the count goes
// to -1, nothing is torn down and the answer is still 0.
int DoShutdown(bool all) {
  TakeStartFlag(1);
  if (all) {
    InitCounter = 0;
  } else if (--InitCounter > 0) {
    GiveStartFlag();
    return 0;
  }
  if (Started()) {
    // The library is told first, while the module id and the OSA layer still exist; the lock goes
    // last, after the flag that Forward tests has been lowered.
    tessel::TesselX_Goodbye(hModule);
    OSA_Deinitialize(hModule);
    hModule = 0;
    __atomic_store_n(&tesselInitialized, 0, __ATOMIC_RELEASE);
    OSA_mutex_destroy(&tesselLock);
  }
  GiveStartFlag();
  return 0;
}

// The library releases the client lock before it returns, except when it answers -1496.
template <class Call>
int Forward(Call&& call) {
  // Tested before the lock is touched, since tesselLock is an initialised mutex only while the
  // client is started.
  if (!Started()) return kClientNotStarted;
  OSA_mutex_lock(&tesselLock);
  int rc = call();
  // With any other answer the library has already released the lock, and a second unlock here
  // would act on a mutex this thread no longer holds.
  if (rc == kClientNotStarted) OSA_mutex_unlock(&tesselLock);
  return rc;
}

}  // namespace

extern "C" {

int Tessel_Init(const void* token) { return Start(token, 0); }
int Tessel_Init2(const void* token, std::uint32_t flag) { return Start(token, flag); }
int Tessel_Shutdown() { return DoShutdown(false); }
int Tessel_ShutdownAll() { return DoShutdown(true); }
// Only 0 is accepted; any other value gets the code of a null token, and nothing is stored either
// way.
int Tessel_SetInitFlags(std::uint32_t flags) { return flags == 0 ? 0 : kClientNullToken; }
int Tessel_GetModuleInfo() { return kClientNoModuleInfo; }

int Tessel_CreateContext(std::uint32_t flags, TesselContext* context) {
  if ((flags & 1) != 0) {
    // Only the address is used: it satisfies the null check in Start and feeds the module id if
    // this start is the first.
    static int ownToken;
    // Counts like any other start and is not given back by Tessel_DestroyContext, so it needs a
    // Tessel_Shutdown of its own.
    if (int rc = Tessel_Init(&ownToken); rc != 0) return rc;
  }
  // The lambda runs inside Forward, so hModule is read with the client lock held. Bit 0 is passed
  // on to the library with the other flags.
  return Forward([&] { return tessel::TesselX_CreateContext(hModule, flags, context); });
}

// Like the other forwarders, adds no argument checks: an unknown context comes back as the
// library's own error code.
int Tessel_DestroyContext(TesselContext context) {
  return Forward([&] { return tessel::TesselX_DestroyContext(hModule, context); });
}

int Tessel_GetRandom(TesselContext context, void* buffer, std::uint32_t length) {
  return Forward([&] { return tessel::TesselX_GetRandom(hModule, context, buffer, length); });
}

int Tessel_InjectKey(TesselContext context, const TesselAttribute* attributes, std::uint32_t count,
                     TesselObject* key) {
  return Forward([&] { return tessel::TesselX_InjectKey(hModule, context, attributes, count, key); });
}

int Tessel_FindObjectsInit(TesselContext context, const TesselAttribute* searchTemplate,
                           std::uint32_t count) {
  return Forward([&] { return tessel::TesselX_FindObjectsInit(hModule, context, searchTemplate, count); });
}

int Tessel_FindObjects(TesselContext context, TesselObject* objects, std::uint32_t* count) {
  return Forward([&] { return tessel::TesselX_FindObjects(hModule, context, objects, count); });
}

int Tessel_GetAttributeValue(TesselContext context, TesselObject object, TesselAttribute* attributes,
                             std::uint32_t count) {
  return Forward(
      [&] { return tessel::TesselX_GetAttributeValue(hModule, context, object, attributes, count); });
}

int Tessel_WrapKey(TesselContext context, const TesselAlgorithm* algorithm, std::uint32_t keyInfoFlags,
                   const void* keyInfo, TesselObject wrappingKey, TesselObject key, std::uint8_t* out,
                   std::uint32_t* outLength) {
  return Forward([&] {
    return tessel::TesselX_WrapKey(hModule, context, algorithm, keyInfoFlags, keyInfo, wrappingKey, key, out,
                                   outLength);
  });
}

int Tessel_UnwrapKey(TesselContext context, TesselObject unwrappingKey, const std::uint8_t* wrapped,
                     std::uint32_t wrappedLength, TesselObject* key) {
  return Forward([&] {
    return tessel::TesselX_UnwrapKey(hModule, context, unwrappingKey, wrapped, wrappedLength, key);
  });
}

int Tessel_ExtractKey(TesselContext context, TesselObject key, TesselAttribute* attributes,
                      std::uint32_t count) {
  return Forward([&] { return tessel::TesselX_ExtractKey(hModule, context, key, attributes, count); });
}

// The client lock covers this call alone, not the Tessel_Encrypt that follows, so calls of other
// threads can run in between. The same holds for the decrypt, sign and verify pairs.
int Tessel_DataEncryptInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key) {
  return Forward([&] { return tessel::TesselX_DataEncryptInit(hModule, context, algorithm, key); });
}

int Tessel_Encrypt(TesselContext context, const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                   std::uint32_t* outLength) {
  return Forward([&] { return tessel::TesselX_Encrypt(hModule, context, in, inLength, out, outLength); });
}

int Tessel_DataDecryptInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key) {
  return Forward([&] { return tessel::TesselX_DataDecryptInit(hModule, context, algorithm, key); });
}

int Tessel_Decrypt(TesselContext context, const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                   std::uint32_t* outLength) {
  return Forward([&] { return tessel::TesselX_Decrypt(hModule, context, in, inLength, out, outLength); });
}

int Tessel_SignInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key) {
  return Forward([&] { return tessel::TesselX_SignInit(hModule, context, algorithm, key); });
}

int Tessel_Sign(TesselContext context, const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                std::uint32_t* outLength) {
  return Forward([&] { return tessel::TesselX_Sign(hModule, context, data, length, out, outLength); });
}

int Tessel_VerifyInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key) {
  return Forward([&] { return tessel::TesselX_VerifyInit(hModule, context, algorithm, key); });
}

int Tessel_Verify(TesselContext context, const std::uint8_t* data, std::uint32_t length,
                  const std::uint8_t* signature, std::uint32_t signatureLength) {
  return Forward(
      [&] { return tessel::TesselX_Verify(hModule, context, data, length, signature, signatureLength); });
}

// Expands to one forwarder per matching entry of the included list, with a single opaque argument
// pointer. These also pass through Forward, so a stopped client answers -1496 before the library
// is asked.
#define QUELLIS_TESSEL_UNSUPPORTED(name)                                                 \
  int Tessel_##name(TesselContext context, void* arguments) {                            \
    return Forward([&] { return tessel::TesselX_##name(hModule, context, arguments); }); \
  }
#define QUELLIS_SSL_UNSUPPORTED(name)                                                 \
  int SSL_##name(TesselContext context, void* arguments) {                            \
    return Forward([&] { return tessel::SSLX_##name(hModule, context, arguments); }); \
  }
#include "platform/tessel/unsupported_calls.def"
#undef QUELLIS_TESSEL_UNSUPPORTED
#undef QUELLIS_SSL_UNSUPPORTED

}  // extern "C"

namespace testing {

// Leaves a running client alone: the pointer is read only by a start that finds the client
// stopped, so it has to be set before that start.
void SetLibraryStart(LibraryStart start) { libraryStart = start; }
tessel::TesselModule ModuleHandle() { return hModule; }
int StartCount() { return InitCounter; }

bool ClientLockIsFree() {
  // The order matters: while the client is stopped there is no initialised mutex to try. Trying
  // instead of locking lets a test report a held lock without waiting for it.
  if (!Started() || ::pthread_mutex_trylock(&tesselLock) != 0) return false;
  ::pthread_mutex_unlock(&tesselLock);
  return true;
}

}  // namespace testing

}  // namespace quellis::cryptoclient
