#pragma once
// What one client may hold of a bound that all clients share (sessions and logins on directory
// servers other than the configured one, the trees of such servers): a quarter of it, at least one,
// so that one client alone never fills it. 0 (no limit) stays 0.
#include <algorithm>
#include <cstddef>

namespace quellis::config {

inline constexpr std::size_t kClientShareDivisor = 4;

constexpr std::size_t OneClientsShare(std::size_t bound) {
  return bound == 0 ? 0 : std::max<std::size_t>(1, bound / kClientShareDivisor);
}

}  // namespace quellis::config
