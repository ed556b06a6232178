#pragma once
// Buffers that wipe their storage when they release it, for secrets: keys, values, passwords.
#include <cstdint>
#include <vector>

#include "wipe/wiping_allocator.hpp"

namespace quellis::secretstore {

using SecureBytes = std::vector<std::uint8_t, wipe::WipingAllocator<std::uint8_t>>;
using SecureText = std::vector<char, wipe::WipingAllocator<char>>;

}  // namespace quellis::secretstore
