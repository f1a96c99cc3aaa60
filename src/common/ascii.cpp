/*
 * Implements locale-independent case folding, hexadecimal conversion and percent-decoding over raw
 * bytes. Both percent decoders share one loop and differ only in how they treat a malformed
 * escape.
 */
#include "common/ascii.hpp"

namespace qb {

namespace {

// Decodes into `out`; false at the first malformed escape when `strict`, which otherwise keeps it as text.
bool percent_decode_into(std::string& out, std::string_view text, bool plus_as_space, bool strict) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: in "%41" at i = 0, i + 2 = 2 is below the size 3,
      // while "%4" yields -1.
      const int hi = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        // Skipping the code below keeps a decoded "%2B" a plus sign even with `plus_as_space`.
        // Decoded output is not scanned again, so "%2541" becomes "%41".
        continue;
      }
      if (strict) return false;
    }
    // A malformed "%" is kept alone and scanning resumes right after it, so lenient decoding turns
    // "%%41" into "%A".
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return true;
}

}  // namespace

std::string to_ascii_lower(std::string_view text) {
  std::string out;
  assign_ascii_lower(out, text);
  return out;
}

void assign_ascii_lower(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) c = ascii_lower(c);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

bool decode_hex(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i]);
    const int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::optional<std::string> percent_decode_strict(std::string_view text, bool plus_as_space) {
  std::string out;
  // The partly filled `out` is discarded on failure.
  if (!percent_decode_into(out, text, plus_as_space, true)) return std::nullopt;
  return out;
}

std::string percent_decode_lenient(std::string_view text, bool plus_as_space) {
  std::string out;
  percent_decode_into(out, text, plus_as_space, false);
  return out;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Unsigned, so that the shift of a byte above 0x7f brings in no sign bits. The second digit
    // needs no mask here, as hex_digit_lower keeps only the low four bits: 0xaf gives "af".
    const auto b = static_cast<unsigned char>(c);
    out += hex_digit_lower(b >> 4);
    out += hex_digit_lower(b);
  }
  return out;
}

bool is_field_value_text(std::string_view text) {
  for (char c : text) {
    // As a signed char, a non-ASCII byte would be negative; unsigned, it fails the upper bound, as
    // DEL (0x7f) does. Empty text passes.
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

}  // namespace qb
