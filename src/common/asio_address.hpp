#pragma once

// Conversions between NetAddress and Asio endpoints, for the files that own sockets. Heavy: include from .cpp files.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/net_address.hpp"

namespace qb {

inline boost::asio::ip::address to_asio_address(const IpAddress& ip) {
  if (!ip.v6) return boost::asio::ip::address_v4({ip.bytes[0], ip.bytes[1], ip.bytes[2], ip.bytes[3]});
  return boost::asio::ip::address_v6(ip.bytes);
}

// IPv4-mapped IPv6 addresses (what a dual-stack socket reports for IPv4 senders) come back as IPv4.
inline NetAddress from_asio(const boost::asio::ip::address& a, unsigned short port) {
  NetAddress out;
  out.port = port;
  if (a.is_v4()) {
    out.ip = IpAddress::v4_from(a.to_v4().to_bytes());
  } else {
    out.ip = IpAddress::v6_from(a.to_v6().to_bytes()).unmapped();
  }
  return out;
}

inline NetAddress from_udp(const boost::asio::ip::udp::endpoint& e) { return from_asio(e.address(), e.port()); }
inline NetAddress from_tcp(const boost::asio::ip::tcp::endpoint& e) { return from_asio(e.address(), e.port()); }

inline boost::asio::ip::tcp::endpoint to_tcp(const NetAddress& a) { return {to_asio_address(a.ip), a.port}; }

// For sending from a socket of the given family: an IPv4 destination on an IPv6 socket becomes IPv4-mapped.
inline boost::asio::ip::udp::endpoint to_udp(const NetAddress& a, bool socket_v6) {
  if (socket_v6 && !a.ip.v6) {
    std::array<std::uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    for (int i = 0; i < 4; ++i) mapped[12 + i] = a.ip.bytes[i];
    return {boost::asio::ip::address_v6(mapped), a.port};
  }
  return {to_asio_address(a.ip), a.port};
}

}  // namespace qb
