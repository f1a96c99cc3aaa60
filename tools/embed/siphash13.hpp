#pragma once

// SipHash-1-3 (one compression round, three finalization rounds), the hash behind the fixed entity tags of
// embedded files. Header-only so the build-time generator and the tests share it.

#include <cstdint>
#include <string>
#include <string_view>

namespace qb::embed {

inline std::uint64_t siphash13(std::string_view data, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto load = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t(static_cast<unsigned char>(data[at + i])) << (8 * i);
    return m;
  };

  const std::size_t full = data.size() - data.size() % 8;
  for (std::size_t at = 0; at < full; at += 8) {
    std::uint64_t m = load(at, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = (std::uint64_t(data.size()) << 56) | load(full, data.size() - full);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// The hash as 16 lower-case hexadecimal digits, most significant first.
inline std::string siphash13_hex(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint64_t h = siphash13(data);
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) out[i] = digits[h & 0xf];
  return out;
}

}  // namespace qb::embed
