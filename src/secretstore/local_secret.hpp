#pragma once
// The local secret store: named secrets in one encrypted file per user id, "<D>/<uid>/tarnsec.cfg",
// where D is the last ":"-separated field of the first line of the Sorbel configuration file
// (paths::SorbelConfigFile()); an absolute D is placed under QUELLIS_ROOT like every fixed path.
//
// Plain exported functions returning 0 or a negative code (k* below; crypto-service codes such as
// -1496 pass through unchanged). Messages go to standard error. The library keeps no state between
// calls; the crypto-service client must be started (initializeLocalSecret) before any operation.
#include <cstdint>

namespace quellis::secretstore {

inline constexpr int kStoreOk = 0;
inline constexpr int kStoreError = -1;  // BER, corrupt list, cannot write, machine key unusable
inline constexpr int kStoreNoMemory = -3;
inline constexpr int kStoreShortIo = -4;
inline constexpr int kStoreCannotOpen = -5;  // configuration file or store file
inline constexpr int kStoreEmpty = -6;       // get on an empty file
inline constexpr int kStoreTooLarge = -7;    // the record would be 65536 bytes or more
inline constexpr int kStoreBadType = -8;
inline constexpr int kStoreNotFound = -9;

// A value handed back by getLocalSecret. The caller creates it with len 0 and value null, and frees
// value with free() afterwards; a failed get leaves it untouched.
struct data {
  std::int32_t len;
  char* value;
};

extern "C" {

// Starts the crypto-service client for the store (a counted start); its result.
int initializeLocalSecret();
// Stores value under name (nameLen and valueLen exact, no terminator): replaces the value of an
// existing entry in place, else appends the entry; creates the store when there is none. The file is
// created 0600 and replaced atomically, so a failed put leaves the previous store as it was.
int putLocalSecret(int nameLen, const char* name, int valueLen, const char* value);
// Finds the entry whose name has exactly these bytes and fills out with a malloc'ed copy of its
// value (value null when the length is 0). kStoreNotFound when there is none.
int getLocalSecret(int nameLen, const char* name, data* out);
// Accept no work; 0.
int iterate();
int deleteLocalSecret();
// Releases one start of the crypto-service client; 0.
int shutdownLocalSecret();

}  // extern "C"

}  // namespace quellis::secretstore
