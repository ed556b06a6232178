#pragma once
// Buffers that wipe their storage when they release it, for secrets: keys, values, passwords.
// (std::vector rather than std::string: no short-string storage inside the object escapes wiping.)
#include <openssl/crypto.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace quellis::secretstore {

template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};

using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;
using SecureText = std::vector<char, WipingAllocator<char>>;

}  // namespace quellis::secretstore
