/*
 * Declares a one-call digest: whole input in, 20 raw bytes out, not hex.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qb {

std::array<std::uint8_t, 20> sha1_digest(std::string_view bytes);

}  // namespace qb
