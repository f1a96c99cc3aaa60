#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace qb {

// The words of a search text: maximal runs of alphanumeric characters (ASCII letters and digits, or Unicode
// Alphabetic or a number of category Nd, Nl or No), in order, at most `limit` of them. Every other
// character, and every byte that is not part of well-formed UTF-8, separates words; empty pieces are
// skipped. Words are slices of `text` and keep their case and diacritics.
std::vector<std::string_view> split_words(std::string_view text, std::size_t limit);

// The number of Unicode scalar values in well-formed UTF-8 text.
std::size_t utf8_char_count(std::string_view text);

}  // namespace qb
