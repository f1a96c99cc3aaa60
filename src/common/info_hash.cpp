#include "common/info_hash.hpp"

#include "common/ascii.hpp"

namespace qb {

std::string InfoHash::to_hex() const { return hex_lower(as_bytes()); }

Result<InfoHash> parse_info_hash(std::string_view text) {
  // The order of the checks decides the message: odd length and bad digits first, then the length.
  if (text.size() % 2 != 0) return Error("info hash must be hexadecimal");
  for (char c : text) {
    if (!is_hex_digit(c)) return Error("info hash must be hexadecimal");
  }
  if (text.size() != 40) return Error("info hash must be exactly 40 hexadecimal characters");
  InfoHash hash;
  const bool decoded = decode_hex(text, hash.bytes);  // length and digits were checked above
  QB_ASSERT(decoded);
  return hash;
}

}  // namespace qb
