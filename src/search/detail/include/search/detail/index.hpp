#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "search/index.hpp"

namespace qb {

// Functions over the index that only this library and its tests call.

SortKey sort_key(const Document& document, std::size_t order);

// Less, equal or greater (negative, 0, positive): less means `a` comes first in `order` (above 4 counts as 4).
int compare_documents(const Document& a, const Document& b, std::size_t order);

SearchIndex finish_index(Snapshot snapshot);

std::optional<std::uint32_t> document_position(const SearchIndex& index, std::uint32_t id);

// How many base documents rank before `document` in `order`: a binary search of the precomputed order.
std::uint32_t base_rank(const SearchIndex& index, const Document& document, std::size_t order);

// The memory estimate over the base of the index (the overlay is not counted).
std::uint64_t estimate_memory(const SearchIndex& index);

// The first character, and the first two characters, of a term (Unicode scalar values of UTF-8 text).
std::string_view first_chars(std::string_view term, std::size_t chars);
std::size_t char_count(std::string_view term);

}  // namespace qb
