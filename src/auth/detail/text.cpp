/*
 * Trims white space and finds control characters in UTF-8 text, decoding one character at a time.
 * The helpers find and decode characters without validating them, so the text has to be checked
 * beforehand, as check_username does with is_valid_utf8.
 */
#include "auth/detail/text.hpp"

#include <cstdint>

namespace qb::auth::detail {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Goes by the lead byte alone: a continuation byte (0x80 to 0xBF) would count as 2, so callers
// must stand at a character's start.
std::size_t sequence_length(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Needs i + n within s. Strips the marker bits and joins the rest: C2 A0 gives (0x02 << 6) | 0x20
// = U+00A0.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t n) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  switch (n) {
    case 1:
      return b(0);
    case 2:
      return (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

// Start of the character that ends right before `end`.
std::size_t previous_start(std::string_view s, std::size_t end) {
  // Needs end > 0, or the subtraction wraps; the loop in trim_white_space ensures it.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n = sequence_length(static_cast<std::uint8_t>(text[begin]));
    if (begin + n > text.size() || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    if (!is_white_space(decode_at(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = sequence_length(static_cast<std::uint8_t>(text[i]));
    if (i + n > text.size()) return false;
    char32_t c = decode_at(text, i, n);
    // Tested on the decoded character, since bytes 0x80 to 0x9F also occur inside others: C3 89 is
    // U+00C9, no control.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += n;
  }
  return false;
}

}  // namespace qb::auth::detail
