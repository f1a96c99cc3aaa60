#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace qb::db_bencode {

struct Value;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<std::string_view, Value>>;  // in input order

// A decoded value; byte strings are views into the decoded input.
struct Value {
  std::variant<std::int64_t, std::string_view, List, Dict> data;

  const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&data); }
  const std::string_view* as_string() const { return std::get_if<std::string_view>(&data); }
  const List* as_list() const { return std::get_if<List>(&data); }
  const Dict* as_dict() const { return std::get_if<Dict>(&data); }
  // The first value under `key` in a dictionary; null for other values or a missing key.
  const Value* find(std::string_view key) const;
};

inline constexpr std::size_t max_depth = 64;

// Decodes exactly one value that spans all of `input`. Integers are canonical ("i0e", no leading zeros,
// no "-0") and fit 64 bits; string lengths are canonical; nesting is bounded by max_depth.
// Errors name the byte offset: "invalid bencode at byte N: ...".
Result<Value> decode(std::string_view input);

}  // namespace qb::db_bencode
