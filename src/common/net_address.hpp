#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// "host:port" split at the port's colon: "[host]:port" when the text opens with a bracket (the bracket closes
// right before the colon), else at the last colon. The port is 1 to 5 decimal digits, at most 65535 (0 passes:
// callers that need a real port check it). The host is not checked and may be empty.
struct HostPort {
  std::string_view host;  // without the brackets
  std::uint16_t port = 0;
  bool bracketed = false;
};
std::optional<HostPort> split_host_port(std::string_view text);

// An IPv4 or IPv6 address held by value, so that protocol code needs no socket headers.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
  bool v6 = false;

  static IpAddress v4_from(std::array<std::uint8_t, 4> b);
  static IpAddress v6_from(const std::array<std::uint8_t, 16>& b);
  // A literal address without brackets; IPv4 only as four dotted decimals without leading zeros.
  static std::optional<IpAddress> parse(std::string_view text);

  // The address bytes in network order: 4 or 16 of them.
  std::string_view wire() const {
    return {reinterpret_cast<const char*>(bytes.data()), v6 ? std::size_t{16} : std::size_t{4}};
  }
  // ::ffff:a.b.c.d as a.b.c.d; any other address unchanged.
  IpAddress unmapped() const;
  std::string to_string() const;
  bool operator==(const IpAddress&) const = default;
};

// An IP address with a port: a listener's address from the configuration, a DHT node's UDP address or a
// peer's TCP address.
struct NetAddress {
  IpAddress ip;
  std::uint16_t port = 0;

  // "1.2.3.4:5" or "[::1]:5": IPv6 in brackets, IPv4 without.
  static std::optional<NetAddress> parse(std::string_view text);
  std::string to_string() const;  // the same forms, the address in its canonical text
  bool operator==(const NetAddress&) const = default;
};

struct NetAddressHash {
  std::size_t operator()(const NetAddress& a) const noexcept;
};

}  // namespace qb
