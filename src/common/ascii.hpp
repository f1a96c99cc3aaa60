#pragma once

// ASCII letter case, hexadecimal digits and percent-encoding (RFC 3986), the same whatever the locale: only the
// bytes A-Z, a-z and 0-9 are ever treated as letters or digits; every other byte, non-ASCII ones included, is
// left as it is.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qb {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_ascii_lower(std::string_view text);
// The same into `out`, whose buffer is reused.
void assign_ascii_lower(std::string& out, std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// 0-15 for a hexadecimal digit of either case, else -1.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// The lower-case hexadecimal digit of 0-15.
constexpr char hex_digit_lower(unsigned value) { return "0123456789abcdef"[value & 0x0f]; }

// Lower-case hexadecimal text of any bytes, high digit first.
std::string hex_lower(std::string_view bytes);

// Exactly 2 * out.size() hexadecimal digits of either case into `out`, first digit high; false (with `out` in an
// unspecified state) on a wrong length or any other character.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out);

// Percent-decoding: "%" and two hexadecimal digits of either case become that byte; with `plus_as_space` a "+"
// becomes a space (form encoding), else it stays. The result is raw bytes, not necessarily UTF-8.
// nullopt at the first "%" not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text, bool plus_as_space);
// The same, but a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode_lenient(std::string_view text, bool plus_as_space);

// Whether every byte may stand in an HTTP field value as this server accepts one: visible ASCII, space or tab.
bool is_field_value_text(std::string_view text);

}  // namespace qb
