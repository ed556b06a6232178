#pragma once
// Interface of the PKI toolkit library libbrimmel.so, as built here over OpenSSL: a cache context
// and one export, a PEM file of certificates and a private key turned into PKCS#12 bytes.
#include <cstdint>

#define BRIMMEL_EXPORT __attribute__((visibility("default")))

namespace quellis::brimmel {

struct BrimmelCache;
using BrimmelContext = BrimmelCache*;

// Source kinds of BRIMMEL_CacheExportToPKCS12.
inline constexpr std::uint32_t kBrimmelSourcePemFile = 1;

inline constexpr int kBrimmelOk = 0;
inline constexpr int kBrimmelBadArgument = -1;
inline constexpr int kBrimmelCannotRead = -2;  // the file does not open or holds no PEM
inline constexpr int kBrimmelNoPrivateKey = -3;
inline constexpr int kBrimmelNoCertificate = -4;  // no certificate belongs to the private key
inline constexpr int kBrimmelExportFailed = -5;
inline constexpr int kBrimmelBadPassword = -6;  // not valid UTF-16
inline constexpr int kBrimmelNoMemory = -7;

extern "C" {

// Makes an empty cache context.
BRIMMEL_EXPORT int BRIMMEL_CacheCreateContext(BrimmelContext* context);

// Reads the PEM file `source` (kind kBrimmelSourcePemFile; flags 0): its private key, the
// certificate of that key and every other certificate, which follow it as the chain in file order.
// Encrypted PEM keys are not read. Returns them as PKCS#12 (the library's default modern ciphers)
// under `password`, a zero-terminated UTF-16 text in host byte order. The reserved arguments must be
// null.
//
// The bytes at *pkcs12 belong to the context: they stay valid until the next export on the same
// context or BRIMMEL_CacheFreeContext, which releases them. The caller never frees them.
BRIMMEL_EXPORT int BRIMMEL_CacheExportToPKCS12(BrimmelContext context, std::uint32_t sourceKind,
                                               std::uint32_t flags, const char* source,
                                               const std::uint16_t* password, std::uint8_t** pkcs12,
                                               std::uint32_t* pkcs12Length, const void* reserved1,
                                               const void* reserved2, const void* reserved3,
                                               const void* reserved4);

// Releases the context and the bytes of its exports (wiped first).
BRIMMEL_EXPORT int BRIMMEL_CacheFreeContext(BrimmelContext context);

}  // extern "C"

}  // namespace quellis::brimmel
