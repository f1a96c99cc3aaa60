/*
 * Turns bencoded input into a tree of values in one recursive pass. A cursor starts at byte 0, and
 * the character under it selects integer, string, list or dictionary; containers recurse for their
 * elements. Each successful read leaves the cursor just past what it consumed, where the next one
 * starts. A failure passes up through QB_TRY and ends the decoding, reporting the cursor's
 * position at that moment.
 */
#include "db/detail/bencode.hpp"

#include <fmt/format.h>

namespace qb::db_bencode {

// A linear scan. Repeated keys are kept by the decoder, so "d1:ai1e1:ai2ee" yields 1 for "a".
const Value* Value::find(std::string_view key) const {
  const Dict* dict = as_dict();
  if (dict == nullptr) return nullptr;
  for (const auto& [k, v] : *dict) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

class Decoder {
 public:
  explicit Decoder(std::string_view input) : in_(input) {}

  Result<Value> value(std::size_t depth) {
    if (pos_ >= in_.size()) return fail("unexpected end of input");
    char c = in_[pos_];
    if (c == 'i') {
      ++pos_;
      std::int64_t n = QB_TRY(integer('e'));
      return Value{n};
    }
    if (c >= '0' && c <= '9') {
      std::string_view s = QB_TRY(string());
      return Value{s};
    }
    if (c == 'l' || c == 'd') {
      // Only containers are limited: 64 may nest, and the 65th, met at depth 64, fails. This
      // bounds the recursion.
      if (depth >= max_depth) return fail("nesting too deep");
      ++pos_;
      if (c == 'l') {
        List list;
        while (true) {
          if (pos_ >= in_.size()) return fail("unexpected end of input");
          if (in_[pos_] == 'e') break;
          list.push_back(QB_TRY(value(depth + 1)));
        }
        ++pos_;
        return Value{std::move(list)};
      }
      Dict dict;
      while (true) {
        if (pos_ >= in_.size()) return fail("unexpected end of input");
        if (in_[pos_] == 'e') break;
        if (in_[pos_] < '0' || in_[pos_] > '9') return fail("dictionary key is not a byte string");
        std::string_view key = QB_TRY(string());
        Value v = QB_TRY(value(depth + 1));
        dict.emplace_back(key, std::move(v));
      }
      ++pos_;
      return Value{std::move(dict)};
    }
    return fail("unexpected character");
  }

  std::size_t position() const { return pos_; }
  Error fail(std::string_view what) const { return Error(fmt::format("invalid bencode at byte {}: {}", pos_, what)); }

 private:
  // Digits up to `end`, canonical: no leading zeros, no "-0", no empty run.
  Result<std::int64_t> integer(char end) {
    bool negative = false;
    if (pos_ < in_.size() && in_[pos_] == '-') {
      // Lengths end in ':', so they can't be negative and string() may cast them to unsigned.
      if (end != 'e') return fail("negative length");
      negative = true;
      ++pos_;
    }
    std::size_t start = pos_;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      auto digit = static_cast<std::uint64_t>(in_[pos_] - '0');
      // Tested before multiplying, so the product can't wrap: at limit 9223372036854775807 and
      // magnitude 922337203685477580, digit 7 passes and 8 fails.
      if (magnitude > (limit - digit) / 10) return fail("integer out of range");
      magnitude = magnitude * 10 + digit;
      ++pos_;
    }
    std::size_t digits = pos_ - start;
    if (digits == 0) return fail("expected a digit");
    if (digits > 1 && in_[start] == '0') return fail("leading zero");
    if (negative && magnitude == 0) return fail("negative zero");
    if (pos_ >= in_.size() || in_[pos_] != end) return fail(end == 'e' ? "expected 'e'" : "expected ':'");
    ++pos_;
    // 2^63 doesn't fit a positive int64_t, so INT64_MIN is returned without negating.
    if (negative) return magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
  }

  Result<std::string_view> string() {
    std::int64_t length = QB_TRY(integer(':'));
    // Compares with the bytes left, as adding to the cursor could overflow: "5:spam" has 4 left
    // and fails.
    if (static_cast<std::uint64_t>(length) > in_.size() - pos_) return fail("byte string runs past the end");
    std::string_view s = in_.substr(pos_, static_cast<std::size_t>(length));
    pos_ += static_cast<std::size_t>(length);
    return s;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<Value> decode(std::string_view input) {
  Decoder decoder(input);
  Value v = QB_TRY(decoder.value(0));
  // "i1ei2e" fails here at byte 3.
  if (decoder.position() != input.size()) return decoder.fail("trailing data");
  return v;
}

}  // namespace qb::db_bencode
