/*
 * Splits a magnet link into parameters while it is still percent-encoded and decodes only the
 * values it keeps, so an encoded "&" or "=" inside a value cannot split a parameter. Keys are
 * compared undecoded and with case. The first malformed parameter, escape or v1 hash ends the
 * parse with an error, never a partial link.
 */
#include "db/magnet.hpp"

#include <cstdint>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace qb {

namespace {

Result<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  auto decoded = percent_decode_strict(text, plus_as_space);
  if (!decoded) return Error("invalid percent-encoding in magnet URI");
  return std::move(*decoded);
}

int base32_digit(char c) {
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

Result<InfoHash> parse_btih(std::string_view text) {
  InfoHash hash;
  if (text.size() == 40) {
    if (!decode_hex(text, hash.bytes)) return Error("invalid btih info hash");
    return hash;
  }
  if (text.size() == 32) {
    // 32 characters of 5 bits are exactly the 160 bits of the hash (RFC 4648 base32).
    std::uint64_t buffer = 0;
    int bits = 0;
    std::size_t out = 0;
    for (char c : text) {
      int v = base32_digit(c);
      if (v < 0) return Error("invalid btih info hash");
      // The buffer is never masked: bits already written out stay above the low `bits` ones, and
      // the cast to one byte drops them. For "mz" (12, 25) it holds 409 with 10 bits; 409 >> 2
      // gives the byte 102, and 2 bits wait for the next character.
      buffer = (buffer << 5) | static_cast<std::uint64_t>(v);
      bits += 5;
      if (bits >= 8) {
        bits -= 8;
        hash.bytes[out++] = static_cast<std::uint8_t>(buffer >> bits);
      }
    }
    return hash;
  }
  return Error("invalid btih info hash");
}

// "xt", or "xt.1", "xt.2", ... for several topics; the same numbering for "tr".
bool is_numbered_key(std::string_view key, std::string_view base) {
  if (key == base) return true;
  // The length check comes first, so the index stays in range and at least one digit must follow
  // the dot: "xt." fails.
  if (key.size() < base.size() + 2 || key.substr(0, base.size()) != base || key[base.size()] != '.') return false;
  for (char c : key.substr(base.size() + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<MagnetLink> parse_magnet(std::string_view uri) {
  if (!starts_with_ignoring_ascii_case(uri, "magnet:?")) return Error("not a magnet URI");
  std::string_view query = uri.substr(8);
  MagnetLink link;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    // Without the npos case, `amp + 1` would wrap to 0 and the last parameter would be read
    // forever.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (param.empty()) continue;
    std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0) return Error("malformed magnet parameter");
    std::string_view key = param.substr(0, eq);
    std::string_view value = param.substr(eq + 1);
    if (is_numbered_key(key, "xt")) {
      std::string topic = QB_TRY(percent_decode(value, false));
      if (starts_with_ignoring_ascii_case(topic, "urn:btih:")) {
        link.info_hashes.push_back(QB_TRY(parse_btih(std::string_view(topic).substr(9))));
      }
    } else if (is_numbered_key(key, "tr")) {
      link.trackers.push_back(to_valid_utf8(QB_TRY(percent_decode(value, false))));
    } else if (key == "dn") {
      // A later "dn" is still decoded, so a bad escape in it fails the link though its name is
      // dropped.
      std::string name = QB_TRY(percent_decode(value, true));
      if (!link.display_name) link.display_name = to_valid_utf8(name);
    }
  }
  // The hash list may be empty here; `ingest_magnet` turns that into its own error.
  return link;
}

}  // namespace qb
