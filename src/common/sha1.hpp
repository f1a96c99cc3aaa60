#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qb {

// The SHA-1 digest of `bytes` (OpenSSL EVP): info hashes, node ids, announce tokens.
std::array<std::uint8_t, 20> sha1_digest(std::string_view bytes);

}  // namespace qb
