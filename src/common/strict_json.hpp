#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/assert.hpp"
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

// A record written either as an object (fields by key, unknown keys skipped with their values) or as an
// array (fields by position).
struct RecordShape {
  std::string_view name;                     // as error texts name it: "struct <name>"
  std::span<const std::string_view> fields;  // at most 8
  std::size_t required_in_object;            // leading fields an object must hold
  std::size_t required_in_array;             // leading values an array must hold
  // An array longer than `fields` is refused at its first extra value; otherwise the extra values are
  // read past and the array is refused at its end.
  bool refuse_extra_at_once = false;
};

// Reads one record at the cursor, handing each field present to read_field(index, by_key), which reads
// its value. Errors: duplicate and missing fields, wrong array lengths, syntax, and a value that is no
// object or array.
template <class ReadField>
Status read_record(JsonReader& r, const RecordShape& shape, ReadField&& read_field) {
  std::string_view struct_name = shape.name;
  auto wrong_length = [&](std::size_t at, std::size_t count) {
    return r.error_at(at, fmt::format("invalid length {}, expected struct {} with {} elements", count, struct_name,
                                      shape.fields.size()));
  };
  QB_ASSERT(shape.fields.size() <= 8 && "record shapes fit the seen-field set");
  int c = r.peek();
  if (c == '{') {
    QB_TRY(r.enter());
    r.advance();
    std::bitset<8> seen;
    if (r.peek() != '}') {
      while (true) {
        int k = r.peek();
        if (k == -1) return r.error_here("EOF while parsing an object");
        if (k != '"') return r.error_here("key must be a string");
        std::size_t key_at = r.offset();
        std::string key = QB_TRY(r.read_string());
        int colon = r.peek();
        if (colon == -1) return r.error_here("EOF while parsing an object");
        if (colon != ':') return r.error_here("expected `:`");
        r.advance();
        std::size_t index = 0;
        while (index < shape.fields.size() && shape.fields[index] != key) ++index;
        if (index == shape.fields.size()) {
          QB_TRY(r.skip_value());
        } else {
          if (seen[index]) return r.error_at(key_at, fmt::format("duplicate field `{}`", key));
          seen[index] = true;
          QB_TRY(read_field(index, true));
        }
        int sep = r.peek();
        if (sep == '}') break;
        if (sep == -1) return r.error_here("EOF while parsing an object");
        if (sep != ',') return r.error_here("expected `,` or `}`");
        r.advance();
        if (r.peek() == '}') return r.error_here("trailing comma");
      }
    }
    std::size_t close_at = r.offset();
    r.advance();
    r.leave();
    for (std::size_t i = 0; i < shape.required_in_object; ++i)
      if (!seen[i]) return r.error_at(close_at, fmt::format("missing field `{}`", shape.fields[i]));
    return {};
  }
  if (c == '[') {
    QB_TRY(r.enter());
    r.advance();
    std::size_t count = 0;
    if (r.peek() != ']') {
      while (true) {
        if (count < shape.fields.size()) {
          QB_TRY(read_field(count, false));
        } else if (shape.refuse_extra_at_once) {
          return wrong_length(r.offset(), count + 1);
        } else {
          QB_TRY(r.skip_value());
        }
        ++count;
        int sep = r.peek();
        if (sep == ']') break;
        if (sep == -1) return r.error_here("EOF while parsing a list");
        if (sep != ',') return r.error_here("expected `,` or `]`");
        r.advance();
        if (r.peek() == ']') return r.error_here("trailing comma");
      }
    }
    std::size_t close_at = r.offset();
    r.advance();
    r.leave();
    if (count < shape.required_in_array || count > shape.fields.size()) return wrong_length(close_at, count);
    return {};
  }
  return r.invalid_type(fmt::format("struct {}", struct_name));
}

}  // namespace qb::detail
