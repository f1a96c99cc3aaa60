/*
 * Turns UTC instants into RFC 3339 text and back. Both writers share one routine for the date and
 * time to the second, then add their own fraction and ending. Reading has two steps: the text is
 * parsed and moved to UTC, and only then is its year checked. The two public questions about a
 * text share the first step, so they agree on what is well formed.
 */
#include "common/timestamp.hpp"

#include <charconv>
#include <ostream>

#include <fmt/format.h>

namespace qb {

using namespace std::chrono;

Timestamp now_utc() { return system_clock::now(); }

void PrintTo(const Timestamp& t, std::ostream* out) { *out << format_timestamp(t, UtcSuffix::z); }

namespace {

std::string format_seconds(sys_seconds s) {
  // Rounds down, not toward zero, so an instant before 1970 still has a time of day from 0 up:
  // second -1 becomes day 1969-12-31 and 23:59:59.
  auto day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss hms{s - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

}  // namespace

std::string format_timestamp(Timestamp t, UtcSuffix suffix) {
  const std::uint32_t nanos = t.subsecond_nanos();
  std::string out = format_seconds(t.seconds());
  if (nanos != 0) {
    // The coarsest unit is tried first, since a multiple of 1000000 is also one of 1000: 120000000
    // gives .120, 120500000 gives .120500 and 1 gives .000000001.
    if (nanos % 1000000 == 0)
      out += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      out += fmt::format(".{:06}", nanos / 1000);
    else
      out += fmt::format(".{:09}", nanos);
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

std::string format_timestamp_micros(Timestamp t) {
  // Integer division drops the last three digits instead of rounding, so 999999999 gives .999999
  // and never carries into the next second.
  return fmt::format("{}.{:06}Z", format_seconds(t.seconds()), t.subsecond_nanos() / 1000);
}

namespace {

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The first and last second whose UTC date has a four-digit year.
constexpr sys_seconds earliest_second = sys_days{year{0} / January / 1};
constexpr sys_seconds latest_second = sys_days{year{9999} / December / 31} + days{1} - seconds{1};

// The text's instant in UTC, before any check of its year.
std::optional<Timestamp> read_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // The size test stands before the first direct index, so the fixed positions from s[4] on are
  // read only when 19 bytes exist.
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth move the cursor but add nothing, which keeps nanos below 1000000000.
      if (pos - start < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0');
      ++pos;
    }
    std::size_t n = pos - start;
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .5 reads as 5 with n = 1, and eight more tens make
    // 500000000.
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second reads as the last second of its minute.
  if (se == 60) se = 59;
  // Local time minus its offset is UTC: 12:00:00+02:00 has offset_minutes 120 and gives 10:00:00.
  return Timestamp{sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - minutes{offset_minutes}, nanos};
}

bool within_utc_years(Timestamp t) { return t.seconds() >= earliest_second && t.seconds() <= latest_second; }

}  // namespace

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  auto t = read_rfc3339(text);
  // A five-digit or negative year could not be written back in four digits, nor sort as text.
  if (!t || !within_utc_years(*t)) return std::nullopt;
  return t;
}

bool timestamp_beyond_utc_years(std::string_view text) {
  auto t = read_rfc3339(text);
  return t && !within_utc_years(*t);
}

}  // namespace qb
