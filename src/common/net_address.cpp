/*
 * Converts IP addresses and "host:port" texts to values and back, and hashes them for use as table
 * keys. NetAddress::parse splits the text first, parses the host as a literal address, and then
 * requires brackets for IPv6 and none for IPv4. Host names are not resolved: a host that is no
 * literal address is refused.
 */
#include "common/net_address.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "common/secure_random.hpp"

namespace qb {

IpAddress IpAddress::v4_from(std::array<std::uint8_t, 4> b) {
  IpAddress ip;
  // The other 12 bytes stay zero, which the defaulted equality relies on: it compares all 16 even
  // for IPv4.
  std::memcpy(ip.bytes.data(), b.data(), 4);
  return ip;
}

IpAddress IpAddress::v6_from(const std::array<std::uint8_t, 16>& b) { return IpAddress{b, true}; }

namespace {

// Four dotted decimals of 1 to 3 digits without leading zeros: nothing a C library could read as octal or hex.
bool plain_dotted_quad(std::string_view text) {
  int parts = 0;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // "0" passes as a part, "010" and "0001" do not, and a trailing dot leaves an empty last part
    // that is refused. Digits and the limit of 255 are left to inet_pton, which has already
    // accepted the text.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

std::optional<HostPort> split_host_port(std::string_view text) {
  HostPort out;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The colon must follow the bracket directly. In "[::1]:80" the bracket closes at index 4, so
    // the host is the 3 characters from index 1 and the port starts at index 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    out.host = text.substr(1, close - 1);
    out.bracketed = true;
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    out.host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Five digits give at most 99999, so the sum below cannot overflow before the range check.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  out.port = static_cast<std::uint16_t>(port);
  return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // The C parser stops at a NUL: text after one must not pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    if (!plain_dotted_quad(text)) return std::nullopt;
    return ip;
  }
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

IpAddress IpAddress::unmapped() const {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!v6 || std::memcmp(bytes.data(), prefix, 12) != 0) return *this;
  return v4_from({bytes[12], bytes[13], bytes[14], bytes[15]});
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<NetAddress> NetAddress::parse(std::string_view text) {
  auto parts = split_host_port(text);
  if (!parts) return std::nullopt;
  auto ip = IpAddress::parse(parts->host);
  if (!ip || ip->v6 != parts->bracketed) return std::nullopt;
  return NetAddress{*ip, parts->port};
}

std::string NetAddress::to_string() const {
  return ip.v6 ? fmt::format("[{}]:{}", ip.to_string(), port) : fmt::format("{}:{}", ip.to_string(), port);
}

// Mixes in what equality compares: the address bytes in use, both port bytes and the family. The
// basis is drawn once, on the first call, so hashes hold only within one process and must not be
// stored or sent.
std::size_t NetAddressHash::operator()(const NetAddress& a) const noexcept {
  // FNV-1a from a per-process random basis, so that addresses chosen from outside cannot aim at one bucket.
  static const std::uint64_t basis = secure_random_u64() | 1;
  std::uint64_t h = basis;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ULL; };
  for (char c : a.ip.wire()) mix(static_cast<std::uint8_t>(c));
  mix(static_cast<std::uint8_t>(a.port >> 8));
  mix(static_cast<std::uint8_t>(a.port));
  mix(a.ip.v6 ? 1 : 0);
  return static_cast<std::size_t>(h);
}

}  // namespace qb
