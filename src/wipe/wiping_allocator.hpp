#pragma once
// An allocator that wipes storage before giving it back, for containers of secrets: keys, values,
// passwords. Containers of it are std::vector rather than std::string: no short-string storage inside
// the object escapes wiping.
#include <openssl/crypto.h>

#include <cstddef>
#include <memory>

namespace quellis::wipe {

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

}  // namespace quellis::wipe
