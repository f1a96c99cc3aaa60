#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// A UTC instant: whole seconds since 1970 in 64 bits and the nanoseconds within that second. Nanoseconds alone
// in 64 bits reach only the years 1677 to 2262, and imported times span every four-digit year.
class Timestamp {
 public:
  constexpr Timestamp() = default;

  // Implicit: clock readings and calendar values keep their whole range.
  template <class Duration>
  constexpr Timestamp(std::chrono::sys_time<Duration> t)
      : seconds_(std::chrono::floor<std::chrono::seconds>(t)),
        nanos_(static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds_).count())) {
  }

  // Time since 1970-01-01T00:00:00Z.
  template <class Rep, class Period>
  constexpr explicit Timestamp(std::chrono::duration<Rep, Period> since_epoch)
      : Timestamp(std::chrono::sys_time<std::chrono::duration<Rep, Period>>(since_epoch)) {}

  // `nanos` below 1,000,000,000.
  constexpr Timestamp(std::chrono::sys_seconds seconds, std::uint32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  constexpr std::chrono::sys_seconds seconds() const { return seconds_; }
  constexpr std::uint32_t subsecond_nanos() const { return nanos_; }

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;

 private:
  std::chrono::sys_seconds seconds_{};
  std::uint32_t nanos_ = 0;
};

// The JSON form, for test failure messages.
void PrintTo(const Timestamp& t, std::ostream* out);

Timestamp now_utc();

enum class UtcSuffix {
  zero_offset,  // "+00:00": how the database stores times
  z,            // "Z": how JSON documents write them
};

// RFC 3339 with the fewest of 0, 3, 6 or 9 fraction digits that hold the value exactly. Every time that
// parse_timestamp answers has a four-digit year, so the stored texts compare as their instants do.
std::string format_timestamp(Timestamp t, UtcSuffix suffix);

// RFC 3339 with exactly six fraction digits and "Z" (log lines).
std::string format_timestamp_micros(Timestamp t);

// Accepts RFC 3339 date-times with any fraction (digits past the ninth are dropped), any offset, "Z" or "z",
// and "T", "t" or a blank between date and time; a leap second reads as the second before it. The instant in
// UTC must fall in the years 0000 to 9999, the years four digits can write.
std::optional<Timestamp> parse_timestamp(std::string_view text);

// Whether parse_timestamp refuses `text` only because, moved to UTC by its offset, it leaves the years 0000 to
// 9999 (9999-12-31T23:30:00-01:00).
bool timestamp_beyond_utc_years(std::string_view text);

}  // namespace qb
