/*
 * Decodes form-style queries into name and value pairs, and parses unsigned integers with a
 * distinct error for empty, malformed and too large text.
 */
#include "api/detail/form.hpp"

#include <cstdint>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace qb::api::detail {

std::string percent_decode(std::string_view text, bool plus_as_space) {
  // UTF-8 is repaired after decoding, since the escapes themselves can produce invalid bytes.
  return to_valid_utf8(percent_decode_lenient(text, plus_as_space));
}

std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after splitting, so an escaped "&" or "=" stays part of its name or value.
    // "a=1&&b" gives ("a", "1") and ("b", "").
    pairs.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }
  return pairs;
}

Result<std::uint64_t> parse_u64_field(std::string_view text) {
  if (text.empty()) return Error("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return Error("invalid digit found in string");
  // Digits are checked in order, so the first fault found is the one reported.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Error("invalid digit found in string");
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the value cannot wrap: after 1844674407370955161 a final 5
    // still fits, a 6 does not.
    if (value > (UINT64_MAX - d) / 10) return Error("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

}  // namespace qb::api::detail
