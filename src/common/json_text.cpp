/*
 * Renders a JSON tree as text by appending to one output string. json_text starts a recursive walk
 * at depth 0; the walk passes strings and object keys to the string escaper and floats to the
 * number formatter. Both can also be used without a tree, directly or through the wrappers that
 * return a new string. Values that JSON cannot express, such as infinities and binary data, come
 * out as null.
 */
#include "common/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/ascii.hpp"
#include "common/utf8.hpp"

namespace qb {

void append_json_string(std::string& out, std::string_view raw) {
  std::string cleaned;
  std::string_view text = raw;
  // Only invalid input is copied. `cleaned` is declared outside the branch because `text` views it
  // until the loop ends.
  if (!is_valid_utf8(raw)) {
    cleaned = to_valid_utf8(raw);
    text = cleaned;
  }
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // The byte is compared as unsigned, so the bytes of multi-byte UTF-8 sequences (0x80 and
        // above) pass through unchanged instead of looking negative where char is signed.
        if (c < 0x20) {
          out += "\\u00";
          out += hex_digit_lower(c >> 4);
          out += hex_digit_lower(c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote_json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Shortest round-trip digits, laid out as Ryū's formatter does: plain decimals for decimal exponents
// from -5 to 16 (with ".0" on whole numbers), scientific otherwise.
void append_json_f64(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Negative zero also equals 0, so only the sign bit can tell the two apart.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back as the same double:
  // 1234.5 becomes "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and exp10 is 3, so k is -1 and kk is 4: the point goes after
  // the fourth digit.
  int k = exp10 - (length - 1);  // value = digits * 10^k
  int kk = length + k;           // 10^(kk-1) <= value < 10^kk
  if (negative) out += '-';
  // 1e15 has k 15 and kk 16 and is written out with its zeros and ".0"; 1e16 has kk 17 and falls
  // through to "1e16".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001 has kk -4, which puts four zeros between the point and the digit; 0.000001 has kk -5
    // and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

std::string format_f64(double value) {
  std::string out;
  append_json_f64(out, value);
  return out;
}

namespace {

// The caller has already written the separator and indentation before `v`; `depth` is the level of
// `v` itself, so its children sit at depth + 1 and its closing bracket at depth.
void write(std::string& out, const Json& v, JsonStyle style, int depth) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  bool pretty = style == JsonStyle::pretty;
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      append_json_f64(out, v.get<double>());
      break;
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      break;
    case Json::value_t::binary:
      out += "null";
      break;
    case Json::value_t::array: {
      // Empty containers return early so that the pretty layout does not put a line break between
      // the brackets.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        write(out, item, style, depth + 1);
      }
      if (pretty) newline(depth);
      out += ']';
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(depth + 1);
        append_json_string(out, key);
        out += pretty ? ": " : ":";
        write(out, item, style, depth + 1);
      }
      if (pretty) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string json_text(const Json& value, JsonStyle style) {
  std::string out;
  write(out, value, style, 0);
  return out;
}

}  // namespace qb
