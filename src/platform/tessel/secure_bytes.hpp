#pragma once
// Byte buffers that wipe their storage when they release it, for key material.
#include <cstdint>
#include <vector>

#include "wipe/wiping_allocator.hpp"

namespace quellis::tessel {

using SecureBytes = std::vector<std::uint8_t, wipe::WipingAllocator<std::uint8_t>>;

}  // namespace quellis::tessel
