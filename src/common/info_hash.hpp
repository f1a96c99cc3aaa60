#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ascii.hpp"
#include "common/result.hpp"

namespace qb {

// A BitTorrent v1 info hash: the SHA-1 of the bencoded info dictionary.
struct InfoHash {
  std::array<std::uint8_t, 20> bytes{};

  // 40 lower-case hexadecimal digits.
  std::string to_hex() const;
  // The 20 raw bytes, as SQL binds them.
  std::string_view as_bytes() const { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

  auto operator<=>(const InfoHash&) const = default;
};

// Exactly 40 hexadecimal digits in any case; no trimming, prefix or separators.
Result<InfoHash> parse_info_hash(std::string_view text);

}  // namespace qb
