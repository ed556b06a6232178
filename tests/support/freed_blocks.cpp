#include "support/freed_blocks.hpp"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>

namespace quellis::testsupport {
namespace {

// One watch at a time; the texts are owned here while it lives and are never freed while armed.
std::mutex mu;
std::atomic<bool> armed{false};
std::vector<std::string>* watched = nullptr;
std::size_t hits = 0;

void Inspect(void* p) {
  if (p == nullptr || !armed.load(std::memory_order_acquire)) return;
  const std::size_t size = malloc_usable_size(p);
  std::lock_guard lock(mu);
  if (watched == nullptr) return;
  for (const std::string& t : *watched) {
    if (!t.empty() && memmem(p, size, t.data(), t.size()) != nullptr) {
      ++hits;
      return;
    }
  }
}

}  // namespace

FreedBlockWatch::FreedBlockWatch(std::vector<std::string> texts) {
  auto* owned = new std::vector<std::string>(std::move(texts));
  std::lock_guard lock(mu);
  watched = owned;
  hits = 0;
  armed.store(true, std::memory_order_release);
}

FreedBlockWatch::~FreedBlockWatch() {
  std::vector<std::string>* owned = nullptr;
  {
    std::lock_guard lock(mu);
    armed.store(false, std::memory_order_release);
    owned = watched;
    watched = nullptr;
  }
  delete owned;
}

std::size_t FreedBlockWatch::Hits() const {
  std::lock_guard lock(mu);
  return hits;
}

}  // namespace quellis::testsupport

void* operator new(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  quellis::testsupport::Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  quellis::testsupport::Inspect(p);
  std::free(p);
}
// Every other form that pairs with the ones above, so that no block is made by one allocator and freed by
// another (the standard library's temporary buffers use the nothrow form).
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
