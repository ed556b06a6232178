#pragma once
// Finds secrets left in freed memory. A test program that links quellis_freedblocks has its global
// operator new and delete replaced (plain malloc and free otherwise); while a FreedBlockWatch lives,
// every block that operator delete gives back is searched for the watch's texts before it is freed.
#include <cstddef>
#include <string>
#include <vector>

namespace quellis::testsupport {

class FreedBlockWatch {
 public:
  explicit FreedBlockWatch(std::vector<std::string> texts);
  ~FreedBlockWatch();
  FreedBlockWatch(const FreedBlockWatch&) = delete;
  FreedBlockWatch& operator=(const FreedBlockWatch&) = delete;

  // How many freed blocks held one of the texts so far.
  std::size_t Hits() const;
};

}  // namespace quellis::testsupport
