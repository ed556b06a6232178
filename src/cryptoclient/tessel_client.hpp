#pragma once
// Client layer of the crypto service: a counted start and shutdown, one process-wide lock around
// every call into libtessel2.so, and one forwarder per library call that adds the module handle.
//
// Every forwarder answers -1496 (kTesselNotStarted) at once while the client is not started, and
// otherwise returns the library's answer unchanged. All functions are plain exported functions.
#include <cstdint>

#include "platform/tessel/tessel.hpp"

namespace quellis::cryptoclient {

using tessel::TesselAlgorithm;
using tessel::TesselAttribute;
using tessel::TesselContext;
using tessel::TesselObject;

inline constexpr int kClientNullToken = -1422;   // also -5 and -4 of the library's start
inline constexpr int kClientNotStarted = -1496;  // a forwarder called while the client is stopped
inline constexpr int kClientNoModuleInfo = -1400;

extern "C" {

// Starts the client, or counts one more start. token must not be null; its value only seeds the
// module handle. 0 or a negative code; a failed start leaves the client stopped.
int Tessel_Init(const void* token);
// Tessel_Init with a flag handed to the library's start call.
int Tessel_Init2(const void* token, std::uint32_t flag);
// Releases one start; the last release shuts the client down. The result means nothing.
int Tessel_Shutdown();
// Releases every start at once and shuts the client down.
int Tessel_ShutdownAll();
// 0 when flags is 0, else -1422.
int Tessel_SetInitFlags(std::uint32_t flags);
// Always -1400.
int Tessel_GetModuleInfo();

// When bit 0 of flags is set the client is first started with a token of its own, a start that is
// never released.
int Tessel_CreateContext(std::uint32_t flags, TesselContext* context);
int Tessel_DestroyContext(TesselContext context);
int Tessel_GetRandom(TesselContext context, void* buffer, std::uint32_t length);
int Tessel_InjectKey(TesselContext context, const TesselAttribute* attributes, std::uint32_t count,
                     TesselObject* key);
int Tessel_FindObjectsInit(TesselContext context, const TesselAttribute* searchTemplate, std::uint32_t count);
int Tessel_FindObjects(TesselContext context, TesselObject* objects, std::uint32_t* count);
int Tessel_GetAttributeValue(TesselContext context, TesselObject object, TesselAttribute* attributes,
                             std::uint32_t count);
int Tessel_WrapKey(TesselContext context, const TesselAlgorithm* algorithm, std::uint32_t keyInfoFlags,
                   const void* keyInfo, TesselObject wrappingKey, TesselObject key, std::uint8_t* out,
                   std::uint32_t* outLength);
int Tessel_UnwrapKey(TesselContext context, TesselObject unwrappingKey, const std::uint8_t* wrapped,
                     std::uint32_t wrappedLength, TesselObject* key);
int Tessel_ExtractKey(TesselContext context, TesselObject key, TesselAttribute* attributes,
                      std::uint32_t count);
int Tessel_DataEncryptInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key);
int Tessel_Encrypt(TesselContext context, const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                   std::uint32_t* outLength);
int Tessel_DataDecryptInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key);
int Tessel_Decrypt(TesselContext context, const std::uint8_t* in, std::uint32_t inLength, std::uint8_t* out,
                   std::uint32_t* outLength);
int Tessel_SignInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key);
int Tessel_Sign(TesselContext context, const std::uint8_t* data, std::uint32_t length, std::uint8_t* out,
                std::uint32_t* outLength);
int Tessel_VerifyInit(TesselContext context, const TesselAlgorithm* algorithm, TesselObject key);
int Tessel_Verify(TesselContext context, const std::uint8_t* data, std::uint32_t length,
                  const std::uint8_t* signature, std::uint32_t signatureLength);

#define QUELLIS_TESSEL_UNSUPPORTED(name) int Tessel_##name(TesselContext context, void* arguments);
#define QUELLIS_SSL_UNSUPPORTED(name) int SSL_##name(TesselContext context, void* arguments);
#include "platform/tessel/unsupported_calls.def"
#undef QUELLIS_TESSEL_UNSUPPORTED
#undef QUELLIS_SSL_UNSUPPORTED

}  // extern "C"

}  // namespace quellis::cryptoclient
