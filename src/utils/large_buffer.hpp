#pragma once
// Large answer buffers. A buffer of megabytes gets fresh pages from the system, and touching them one
// by one costs a page fault per 4 KiB (dear under virtualisation: a large answer spent most of its
// time there). Reserving through here asks the kernel to map the pages in one call instead.
#include <cstddef>
#include <string>

namespace quellis::utils {

// s.reserve(n); when the reserved room is large, its pages are mapped at once (up to a bound, since
// `n` may be only a hint). Failures of the mapping request are harmless: the pages then fault in as
// they are written.
void ReserveLarge(std::string& s, std::size_t n);

}  // namespace quellis::utils
