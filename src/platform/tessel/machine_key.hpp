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

// Reads the machine key file (paths::MachineKeyFile()): 0 with no generations when there is none.
// A file that cannot be read or is damaged is said on standard error, naming the file and the
// system's reason, and gives kTesselMachineKeyError. Reading never makes a key.
int ReadMachineKeys(std::vector<MachineKeyGeneration>& generations);

// Makes a key of `keyType` the current one, for a data key about to be wrapped: creates the file when
// there is none (0640, in a 0750 directory, the file taking the directory's group) or adds a
// generation to it (keeping its mode and group), under a lock beside it so that writers take turns
// (two minutes at most). Under that lock, copies that a killed writer left ("machine.key.writing.XXXXXX")
// are removed; no other file is. When the current key already has that type (another process made it
// meanwhile) nothing is added.
// `generations` is the file's content afterwards. New key bytes come from `random`.
int AddMachineKey(int (*random)(void*, std::uint32_t), std::uint32_t keyType,
                  std::vector<MachineKeyGeneration>& generations);

// The key type named by QUELLIS_TESSEL_KEY_TYPE ("AES", "3DES", "DES" or 1..12), *set telling whether
// the variable is set; AES when unset;
// 0 when the value names nothing.
std::uint32_t RequestedKeyType(bool* set);

// Bytes of key material for a machine key of the given type.
std::size_t MachineKeyLength(std::uint32_t keyType);

}  // namespace quellis::tessel
