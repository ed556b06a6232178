#pragma once
// Test seams of the crypto-service client; production code does not call these.
#include <cstdint>
#include <string>

#include "platform/tessel/tessel.hpp"

namespace quellis::cryptoclient::testing {

using LibraryStart = int (*)(tessel::TesselModule, tessel::TesselLock*, std::uint32_t);

// Replaces the library's start call (nullptr restores TesselX_Authenticate).
void SetLibraryStart(LibraryStart start);
// The current module handle (0 while stopped) and count of unreleased starts.
tessel::TesselModule ModuleHandle();
int StartCount();
// Whether the client lock exists and no thread holds it.
bool ClientLockIsFree();
// Reads random bytes from another device ("" restores /dev/urandom).
void SetRandomDevice(const std::string& path);

}  // namespace quellis::cryptoclient::testing
