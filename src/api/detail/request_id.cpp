/*
 * Builds random request ids: a generator seeded once per thread from secure_random_bytes supplies
 * two 64-bit words per id, which are stamped with the UUID bits and printed as hex.
 */
#include "api/detail/request_id.hpp"

#include <array>
#include <cstdint>
#include <random>

#include "common/ascii.hpp"
#include "common/secure_random.hpp"

namespace qb::api::detail {

namespace {

std::mt19937_64 seeded_generator() {
  std::array<std::uint32_t, 8> seed{};
  secure_random_bytes({reinterpret_cast<std::uint8_t*>(seed.data()), sizeof seed});
  std::seed_seq sequence(seed.begin(), seed.end());
  return std::mt19937_64(sequence);
}

}  // namespace

std::string new_request_id() {
  // One generator per thread, so that concurrent calls need no lock and the seeding cost is paid
  // once.
  thread_local std::mt19937_64 generator = seeded_generator();
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    std::uint64_t word = generator();
    for (std::size_t j = 0; j < 8; ++j) b[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  // Only the high bits are fixed: 0xab here becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex_digit_lower(b[i] >> 4);
    out += hex_digit_lower(b[i]);
  }
  return out;
}

}  // namespace qb::api::detail
