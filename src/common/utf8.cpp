/*
 * Checks UTF-8 and repairs it. One scanner judges the sequence at a given byte, and both the fault
 * search and the repair step through the text by the lengths it returns, so they agree on where a
 * bad sequence starts.
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace qb {

namespace {

// Length of the valid sequence at s[i], or 0 with `bad` set to the length of the maximal invalid subpart.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // The narrowed second byte rules out overlong forms (E0 80 80) and surrogates (ED A0 80); the
    // four-byte case likewise bars overlong forms and stops at U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = 0;  // the input ends inside the sequence
      return 0;
    }
    std::uint8_t x = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      // The offending byte is not counted: E2 82 41 fails at k = 2, so 41 is read again as a
      // character of its own.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes) {
  std::size_t bad;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return Utf8Fault{i, bad};
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) { return !first_utf8_fault(bytes); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // A cut-off end becomes one replacement for all the bytes left; stepping by its length of 0
      // would never end the loop.
      i += bad == 0 ? bytes.size() - i : bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qb
