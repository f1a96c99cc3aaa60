#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::detail {

// A strict, pull-style reader of one JSON text, for records that need what a DOM reader cannot give:
// duplicate keys seen, typed values checked in document order, and every error placed at
// "line L column C" (1-based, in bytes; the end of the text is the column after its last byte).
// Nesting is bounded, so hostile input cannot exhaust the stack.
class JsonReader {
 public:
  static constexpr std::size_t default_depth_limit = 128;

  explicit JsonReader(std::string_view text, std::size_t depth_limit = default_depth_limit)
      : text_(text), depth_limit_(depth_limit) {}

  // Skips JSON white space; the next byte, or -1 at the end of the text.
  int peek();
  void advance() { ++pos_; }
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }

  Error error_at(std::size_t offset, std::string_view message) const;
  Error error_here(std::string_view message) const { return error_at(pos_, message); }

  // Reads a string; the cursor must be on its opening quote.
  Result<std::string> read_string();

  // Skips one value of any kind, checking its syntax; nested values count against the depth limit.
  Status skip_value();

  // An error for the value at the cursor, which is not what `expected` names:
  // "invalid type: string \"x\", expected u64". A syntax error in that value wins.
  Error invalid_type(std::string_view expected);

  // Typed values at the cursor (after peek()).
  Result<std::string> string_value(std::string_view expected = "a string");
  Result<std::uint64_t> unsigned_value(std::uint64_t max, std::string_view expected);

  // Nesting of objects and arrays, bounded by the depth limit.
  Status enter();
  void leave() { --depth_; }

  // Only white space may follow the value.
  Status finish();

  // A number's text, its syntax checked; the cursor must be on its first byte.
  struct Number {
    std::string_view text;
    bool integer;  // no fraction and no exponent
  };
  Result<Number> read_number();

 private:
  Result<unsigned> read_hex4();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t depth_limit_;
};

// `text` as the reader's error texts quote a string: in double quotes, with \" \\ and control escapes.
std::string quote_for_error(std::string_view text);

}  // namespace qb::detail
