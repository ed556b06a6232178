#include "utils/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace quellis::utils {
namespace {

// Below this a buffer's faults cost little; above the bound a size hint is not trusted with memory.
constexpr std::size_t kLarge = std::size_t{1} << 20;
constexpr std::size_t kPopulateBound = std::size_t{128} << 20;

}  // namespace

void ReserveLarge(std::string& s, std::size_t n) {
  s.reserve(n);
  if (n < kLarge) return;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto data = reinterpret_cast<std::uintptr_t>(s.data());
  const std::uintptr_t begin = (data + s.size() + page - 1) & ~(page - 1);
  const std::uintptr_t end = (data + std::min(s.capacity(), kPopulateBound)) & ~(page - 1);
  if (end <= begin) return;
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace quellis::utils
