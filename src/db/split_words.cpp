/*
 * Splits text into words and counts characters, both directly on UTF-8 bytes. The splitter decodes
 * one code point at a time with ICU and copies nothing, so the caller's text must outlive the
 * returned slices.
 */
#include "db/split_words.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qb {

namespace {

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string_view> split_words(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> words;
  if (limit == 0) return words;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t i = 0;
  std::int64_t word_start = -1;
  while (i < length) {
    const std::int64_t at = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);  // ill-formed sequences give a negative c and count as separators
    if (c >= 0 && is_alphanumeric(c)) {
      if (word_start < 0) word_start = at;
      continue;
    }
    if (word_start >= 0) {
      // Here at is the offset of the separator just read, so the slice ends before it.
      words.push_back(text.substr(static_cast<std::size_t>(word_start), static_cast<std::size_t>(at - word_start)));
      word_start = -1;
      if (words.size() == limit) return words;
    }
  }
  // Handles text that ends inside a word: "ab-c" gives "ab" in the loop and "c" here. The loop
  // returns on reaching the limit, so there is still room for one word.
  if (word_start >= 0) words.push_back(text.substr(static_cast<std::size_t>(word_start)));
  return words;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (char byte : text) {
    // Bytes of the form 10xxxxxx continue a character and are skipped; C3 A9 counts as one.
    if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++count;
  }
  return count;
}

}  // namespace qb
