#pragma once
// The machine key file of the crypto-service stand-in (internal to the library).
//
// File format, text: a first line "tessel-machine-key 1", then one line per key generation,
// "<key type> <key bytes in hex>", the last line being the current key. Older generations stay so
// that data keys wrapped under them can still be unwrapped.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/tessel/secure_bytes.hpp"

namespace quellis::tessel {

struct MachineKeyGeneration {
  std::uint32_t keyType = 0;
  SecureBytes key;
};

// Reads the machine key file (paths::MachineKeyFile()), creating it on first use (0600, in a 0700
// directory) and adding a new current generation when QUELLIS_TESSEL_KEY_TYPE asks for a type other
// than the current one. New key bytes come from `random`. Returns 0 or a kTessel* code.
int LoadMachineKeys(int (*random)(void*, std::uint32_t), std::vector<MachineKeyGeneration>& generations);

// The key type named by QUELLIS_TESSEL_KEY_TYPE ("AES", "3DES", "DES" or 1..12), *set telling whether
// the variable is set; AES when unset;
// 0 when the value names nothing.
std::uint32_t RequestedKeyType(bool* set);

// Bytes of key material for a machine key of the given type.
std::size_t MachineKeyLength(std::uint32_t keyType);

}  // namespace quellis::tessel
