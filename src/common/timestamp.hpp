#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc();

enum class UtcSuffix {
  zero_offset,  // "+00:00": how the database stores times
  z,            // "Z": how JSON documents write them
};

// RFC 3339 with the fewest of 0, 3, 6 or 9 fraction digits that hold the value exactly.
std::string format_timestamp(Timestamp t, UtcSuffix suffix);

// RFC 3339 with exactly six fraction digits and "Z" (log lines).
std::string format_timestamp_micros(Timestamp t);

// Accepts RFC 3339 date-times with any fraction (up to nine digits) and any offset, "Z" or "z".
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace qb
