#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// An IPv4 or IPv6 address held by value, so that protocol code needs no socket headers.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool v6 = false;

  static IpAddress v4_from(std::array<std::uint8_t, 4> b);
  static IpAddress v6_from(const std::array<std::uint8_t, 16>& b);
  static std::optional<IpAddress> parse(std::string_view text);  // literal address, no brackets

  // The address bytes in network order: 4 or 16 of them.
  std::string_view wire() const {
    return {reinterpret_cast<const char*>(bytes.data()), v6 ? std::size_t{16} : std::size_t{4}};
  }
  // ::ffff:a.b.c.d as a.b.c.d; any other address unchanged.
  IpAddress unmapped() const;
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// An IP address with a port: a DHT node's UDP address or a peer's TCP address.
struct NetAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  static std::optional<NetAddress> parse(std::string_view text);  // "1.2.3.4:5" or "[::1]:5"
  std::string to_string() const;
  bool operator==(const NetAddress&) const = default;
};

struct NetAddressHash {
  std::size_t operator()(const NetAddress& a) const noexcept;
};

}  // namespace qb
