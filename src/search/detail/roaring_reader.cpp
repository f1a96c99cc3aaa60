/*
 * Walks a byte string once from front to back and checks it as a serialized bitmap: cookie, run
 * flags, headers, offsets, then the containers in header order. Reads go through a bounds-checked
 * cursor, and the first failed check returns its message. The bitmap is never built; the header
 * cardinalities are kept to hold each container against them.
 */
#include "search/detail/roaring_reader.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qb::detail {

namespace {

constexpr std::uint32_t cookie_no_runs = 12346;
constexpr std::uint32_t cookie_runs = 12347;
constexpr std::uint32_t no_offset_threshold = 4;
constexpr std::uint32_t array_max = 4096;
constexpr std::size_t bitset_bytes = 8192;

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool take(std::size_t n, const char*& at) {
    // `pos_` never exceeds the size, so this subtraction cannot wrap, while `pos_ + n` could for a
    // huge `n`.
    if (bytes_.size() - pos_ < n) return false;
    at = bytes_.data() + pos_;
    pos_ += n;
    return true;
  }
  bool u16(std::uint16_t& v) {
    const char* at;
    if (!take(2, at)) return false;
    v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(at[0]) | (static_cast<std::uint8_t>(at[1]) << 8));
    return true;
  }
  bool u32(std::uint32_t& v) {
    const char* at;
    if (!take(4, at)) return false;
    v = 0;
    // Little-endian whatever the host: the highest byte goes in first and is shifted up by the
    // later ones.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(at[i]);
    return true;
  }
  std::size_t pos() const { return pos_; }
  bool done() const { return pos_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> portable_bitmap_fault(std::string_view bytes) {
  Cursor in(bytes);
  std::uint32_t cookie = 0;
  if (!in.u32(cookie)) return "truncated";
  std::uint32_t count = 0;
  const bool has_runs = (cookie & 0xFFFF) == cookie_runs;
  if (has_runs) {
    // The upper half holds the container count less one: 0x0002303B means 3 containers. The result
    // is at most 65536, so this branch needs no limit check.
    count = (cookie >> 16) + 1;
  } else if (cookie == cookie_no_runs) {
    if (!in.u32(count)) return "truncated";
    // Tested before `headers` is sized by it, so a hostile count cannot force a huge allocation.
    if (count > 65536) return "too many containers";
  } else {
    return "unknown cookie";
  }

  const char* run_flags = nullptr;
  if (has_runs && !in.take((count + 7) / 8, run_flags)) return "truncated";
  struct Header {
    std::uint16_t key;
    std::uint32_t cardinality;
  };
  std::vector<Header> headers(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    std::uint16_t key = 0, card = 0;
    if (!in.u16(key) || !in.u16(card)) return "truncated";
    if (k > 0 && key <= headers[k - 1].key) return "container keys not ascending";
    // Stored less one, so that a full container of 65536 values fits 16 bits; an empty container
    // cannot be expressed.
    headers[k] = {key, static_cast<std::uint32_t>(card) + 1};
  }
  std::vector<std::uint32_t> offsets;
  // With run flags and fewer than four containers there is no offset table; `offsets` stays empty
  // and the loop below skips its check.
  if (!has_runs || count >= no_offset_threshold) {
    offsets.resize(count);
    for (auto& offset : offsets) {
      if (!in.u32(offset)) return "truncated";
    }
  }

  for (std::uint32_t k = 0; k < count; ++k) {
    if (!offsets.empty() && offsets[k] != in.pos()) return "wrong container offset";
    const std::uint32_t card = headers[k].cardinality;
    // One bit per container, lowest bit first: container 10 is bit 2 of byte 1.
    const bool is_run = has_runs && (static_cast<std::uint8_t>(run_flags[k / 8]) & (1u << (k % 8))) != 0;
    const char* at = nullptr;
    if (is_run) {
      std::uint16_t runs = 0;
      if (!in.u16(runs)) return "truncated";
      if (runs == 0) return "run container without runs";
      std::uint64_t total = 0;
      std::int64_t previous_end = -1;
      for (std::uint16_t r = 0; r < runs; ++r) {
        std::uint16_t start = 0, length = 0;
        if (!in.u16(start) || !in.u16(length)) return "truncated";
        // `length` is the count of values less one: start 10 with length 4 covers 10 to 14 and
        // adds 5 to the total.
        if (static_cast<std::uint32_t>(start) + length > 0xFFFF) return "run exceeds 16 bits";
        if (static_cast<std::int64_t>(start) <= previous_end) return "runs overlap or are out of order";
        previous_end = static_cast<std::int64_t>(start) + length;
        total += static_cast<std::uint64_t>(length) + 1;
      }
      if (total != card) return "run cardinality mismatch";
    } else if (card > array_max) {
      if (!in.take(bitset_bytes, at)) return "truncated";
      std::uint64_t popcount = 0;
      // Copying avoids an unaligned read, and the byte order of the word does not change its
      // popcount.
      for (std::size_t i = 0; i < bitset_bytes; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, at + i, 8);
        popcount += static_cast<std::uint64_t>(std::popcount(word));
      }
      if (popcount != card) return "bitset cardinality mismatch";
    } else {
      // Starts below zero so that 0 passes as a first value.
      std::int32_t previous = -1;
      for (std::uint32_t i = 0; i < card; ++i) {
        std::uint16_t value = 0;
        if (!in.u16(value)) return "truncated";
        if (static_cast<std::int32_t>(value) <= previous) return "array values not ascending";
        previous = value;
      }
    }
  }
  if (!in.done()) return "trailing bytes";
  return std::nullopt;
}

}  // namespace qb::detail
