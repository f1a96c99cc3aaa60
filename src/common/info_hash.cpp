#include "common/info_hash.hpp"

namespace qb {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<std::uint8_t>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string InfoHash::to_hex() const { return hex_lower(as_bytes()); }

Result<InfoHash> parse_info_hash(std::string_view text) {
  // The order of the checks decides the message: odd length and bad digits first, then the length.
  if (text.size() % 2 != 0) return Error("info hash must be hexadecimal");
  for (char c : text) {
    if (hex_value(c) < 0) return Error("info hash must be hexadecimal");
  }
  if (text.size() != 40) return Error("info hash must be exactly 40 hexadecimal characters");
  InfoHash hash;
  for (std::size_t i = 0; i < 20; ++i) {
    hash.bytes[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  }
  return hash;
}

}  // namespace qb
