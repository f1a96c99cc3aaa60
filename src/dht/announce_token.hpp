#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/net_address.hpp"

namespace qb {

using TokenSecret = std::array<std::uint8_t, 32>;
using AnnounceToken = std::array<std::uint8_t, 8>;

inline constexpr std::uint64_t token_window_seconds = 300;

// The first 8 bytes of SHA-1(secret · window as 64-bit big-endian · address bytes). The port is not part of it,
// so a peer may announce from another port than it asked from.
AnnounceToken make_announce_token(const TokenSecret& secret, const IpAddress& ip, std::uint64_t window);

// Whole seconds since the Unix epoch divided by 300; 0 before the epoch.
std::uint64_t token_window(std::chrono::system_clock::time_point now);
std::uint64_t current_token_window();

// A token is good in the window it was issued in and the next one.
bool announce_token_valid(const TokenSecret& secret, const IpAddress& ip, std::uint64_t window, std::string_view token);

}  // namespace qb
