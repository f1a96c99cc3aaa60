/*
 * Cleans a text in a fixed order: repair, trim, cut, then replace control characters. The repair
 * must come first, because the decoder and the boundary searches trust lead and continuation bytes
 * without checking them.
 */
#include "db/truncate_utf8.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace qb {

namespace {

// The White_Space property of Unicode.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Continuation bytes have the bit form 10xxxxxx, so in valid text every other byte starts a
// character.
bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

// Decodes the character starting at `i` of valid UTF-8.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(s[i + k])); };
  char32_t c = b(0);
  if (c < 0x80) {
    length = 1;
    return c;
  }
  // The lead byte gives the length. For E3 80 80 the last two bytes add nothing and 0x3 shifted by
  // 12 gives 0x3000, a white space.
  if (c < 0xE0) {
    length = 2;
    return ((c & 0x1F) << 6) | (b(1) & 0x3F);
  }
  if (c < 0xF0) {
    length = 3;
    return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  }
  length = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

}  // namespace

std::string truncate_utf8(std::string_view text, std::size_t limit) {
  std::string valid = to_valid_utf8(text);
  std::string_view s = valid;

  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t length;
    if (!is_white_space(decode_at(s, begin, length))) break;
    begin += length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start])) --start;
    std::size_t length;
    if (!is_white_space(decode_at(s, start, length))) break;
    end = start;
  }
  s = s.substr(begin, end - begin);

  if (s.size() > limit) {
    // `s[cut]` is the first byte dropped. With limit 4 and "abcé" (5 bytes) it is the second byte
    // of "é", so the cut moves back to 3 and leaves "abc".
    std::size_t cut = limit;
    while (cut > 0 && is_continuation(s[cut])) --cut;
    s = s.substr(0, cut);
  }

  std::string out(s);
  // One byte replaces one byte, so the result stays within the limit.
  for (char& c : out) {
    if (c == '\0' || c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace qb
