#pragma once
// Inside the http module only: who a client is for its share of the pre-session work.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quellis::http::detail {

// An IPv4 address whole (as an IPv4-mapped IPv6 address), an IPv6 address by its /64 network, which
// one client typically holds whole.
struct ClientKey {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const ClientKey&, const ClientKey&) = default;
  // "192.0.2.1" or "2001:db8:1:2::/64".
  std::string Text() const;
};
struct ClientKeyHash {
  std::size_t operator()(const ClientKey& k) const noexcept;
};

// The key of an address from its bytes.
ClientKey ClientKeyOfV4(const std::array<std::uint8_t, 4>& v4);
ClientKey ClientKeyOfV6(const std::array<std::uint8_t, 16>& v6);
// The key of a numeric address ("192.0.2.1", "2001:db8::1", "::ffff:192.0.2.9", "fe80::1%eth0"); none for
// other text.
std::optional<ClientKey> ClientKeyOfHost(std::string_view host);

}  // namespace quellis::http::detail
