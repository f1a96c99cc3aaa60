/*
 * Reads JSON in one forward pass over text_, with pos_ as the only cursor, and stops at the first
 * fault with its line and column. peek() skips whitespace and shows the next byte, by which
 * callers choose a reader; read_string() and read_number() skip none themselves. The typed readers
 * turn a value of the wrong kind into an error that names what was found. finish() belongs after
 * the last value, to refuse leftover text.
 */
#include "common/strict_json.hpp"

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/json_text.hpp"

namespace qb::detail {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Writes a code point in the shortest UTF-8 form, 1 to 4 bytes: U+00E9 becomes C3 A9. Surrogates
// must be refused or paired by the caller, since nothing here checks for them.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Moves past whitespace but leaves the byte it returns unread. The unsigned cast keeps byte 0xFF
// from looking like the -1 that marks the end.
int JsonReader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

Error JsonReader::error_at(std::size_t offset, std::string_view message) const {
  std::string_view before = text_.substr(0, offset);
  std::size_t line = 1;
  for (char c : before)
    if (c == '\n') ++line;
  std::size_t line_start = before.rfind('\n');
  // Columns count bytes from 1: with a newline at offset 3, offset 5 is column 2.
  std::size_t column = line_start == std::string_view::npos ? offset + 1 : offset - line_start;
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

Result<unsigned> JsonReader::read_hex4() {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return error_here("EOF while parsing a string");
    int h = hex_digit_value(text_[pos_]);
    if (h < 0) return error_here("invalid escape");
    v = v * 16 + static_cast<unsigned>(h);
    ++pos_;
  }
  return v;
}

Result<std::string> JsonReader::read_string() {
  // The caller must have seen the opening quote, usually through peek().
  QB_ASSERT(pos_ < text_.size() && text_[pos_] == '"');
  ++pos_;
  std::string out;
  while (true) {
    // Copy the run of plain bytes at once.
    std::size_t start = pos_;
    while (pos_ < text_.size()) {
      // Without the unsigned cast, a platform with signed char would take bytes from 0x80 up for
      // control characters. They are copied as they are, with no UTF-8 check here.
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_.data() + start, pos_ - start);
    if (at_end()) return error_here("EOF while parsing a string");
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    ++pos_;
    if (at_end()) return error_here("EOF while parsing a string");
    // Steps past the escape letter before acting on it, so the default case points back one byte
    // to report it.
    switch (text_[pos_++]) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        // The backslash's offset, two bytes back past the 'u', so that surrogate errors point at
        // the start of the escape.
        std::size_t escape_at = pos_ - 2;
        unsigned cp = QB_TRY(read_hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error_at(escape_at, "lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") return error_at(escape_at, "lone leading surrogate in hex escape");
          pos_ += 2;
          unsigned low = QB_TRY(read_hex4());
          if (low < 0xDC00 || low > 0xDFFF) return error_at(escape_at, "lone leading surrogate in hex escape");
          // Each half gives 10 bits: D83D and DE00 make 0x10000 + 0xF400 + 0x200 = U+1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return error_at(pos_ - 1, "invalid escape");
    }
  }
}

// Checks the number's grammar without converting it. The text returned is a view into the input,
// so it lives only as long as the input does.
Result<JsonReader::Number> JsonReader::read_number() {
  std::size_t start = pos_;
  auto next_is_digit = [&] { return pos_ < text_.size() && is_digit(text_[pos_]); };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (!next_is_digit()) return error_here("invalid number");
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (next_is_digit()) return error_here("invalid number");
  } else {
    while (next_is_digit()) ++pos_;
  }
  // Judged by spelling, not value: "1.0" and "1e2" both count as floating point.
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (!next_is_digit()) return error_here("invalid number");
    while (next_is_digit()) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!next_is_digit()) return error_here("invalid number");
    while (next_is_digit()) ++pos_;
  }
  return Number{text_.substr(start, pos_ - start), integer};
}

// Counts the container before comparing, so depth_limit_ nested containers pass and the next is
// refused. Each success needs a leave() when the container closes; this bounds the recursion in
// skip_value().
Status JsonReader::enter() {
  if (++depth_ > depth_limit_) return error_here("recursion limit exceeded");
  return {};
}

// Checks and passes over one whole value of any kind, calling itself for nested ones. Strings and
// numbers go through the same readers as wanted values, so ignored parts of the input must be
// valid JSON too.
Status JsonReader::skip_value() {
  int c = peek();
  switch (c) {
    case -1:
      return error_here("EOF while parsing a value");
    case '"':
      QB_TRY(read_string());
      return {};
    case 't':
    case 'f':
    case 'n': {
      std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      for (char w : word) {
        if (at_end()) return error_here("EOF while parsing a value");
        // Only the word's own letters are matched: in "truex" the 'x' is left for whoever reads
        // next.
        if (text_[pos_] != w) return error_here("expected ident");
        ++pos_;
      }
      return {};
    }
    case '{':
    case '[': {
      const bool object = c == '{';
      const char close = object ? '}' : ']';
      const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
      QB_TRY(enter());
      ++pos_;
      if (peek() == close) {
        ++pos_;
        leave();
        return {};
      }
      while (true) {
        if (object) {
          int k = peek();
          if (k == -1) return error_here(eof);
          if (k != '"') return error_here("key must be a string");
          QB_TRY(read_string());
          int colon = peek();
          if (colon == -1) return error_here(eof);
          if (colon != ':') return error_here("expected `:`");
          ++pos_;
        }
        QB_TRY(skip_value());
        int sep = peek();
        if (sep == -1) return error_here(eof);
        if (sep == close) {
          ++pos_;
          leave();
          return {};
        }
        if (sep != ',') return error_here(object ? "expected `,` or `}`" : "expected `,` or `]`");
        ++pos_;
        // Looked for here so that "[1,]" gets its own message instead of "expected value" from the
        // next round.
        if (peek() == close) return error_here("trailing comma");
      }
    }
    default:
      if (c == '-' || is_digit(c)) {
        QB_TRY(read_number());
        return {};
      }
      return error_here("expected value");
  }
}

// Builds the error for a value of the wrong type. Scalars are read in full so the message can
// quote them, and a malformed one yields its own syntax error instead. Maps and sequences are
// named by their first byte, without being read.
Error JsonReader::invalid_type(std::string_view expected) {
  int c = peek();
  std::size_t start = pos_;
  std::string found;
  if (c == -1) return error_here("EOF while parsing a value");
  if (c == '"') {
    auto s = read_string();
    if (!s) return std::move(s).error();
    found = "string " + quote_json_string(*s);
  } else if (c == '-' || is_digit(c)) {
    auto n = read_number();
    if (!n) return std::move(n).error();
    found = fmt::format("{} `{}`", n->integer ? "integer" : "floating point", n->text);
  } else if (c == 't' || c == 'f' || c == 'n') {
    if (auto st = skip_value(); !st) return std::move(st).error();
    found = c == 'n' ? "null" : fmt::format("boolean `{}`", c == 't' ? "true" : "false");
  } else if (c == '{') {
    found = "map";
  } else if (c == '[') {
    found = "sequence";
  } else {
    return error_here("expected value");
  }
  // Reading the value moved pos_, so the error uses the saved start.
  return error_at(start, fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::string> JsonReader::string_value(std::string_view expected) {
  if (peek() != '"') return invalid_type(expected);
  return read_string();
}

Result<std::uint64_t> JsonReader::unsigned_value(std::uint64_t max, std::string_view expected) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return invalid_type(expected);
  std::size_t start = pos_;
  Number n = QB_TRY(read_number());
  if (!n.integer)
    return error_at(start, fmt::format("invalid type: floating point `{}`, expected {}", n.text, expected));
  auto out_of_range = [&] {
    return error_at(start, fmt::format("invalid value: integer `{}`, expected {}", n.text, expected));
  };
  // Minus zero is still zero and is accepted; other integers with a minus sign are refused as out
  // of range, not as a wrong type.
  if (n.text == "-0") return std::uint64_t{0};
  if (n.text.front() == '-') return out_of_range();
  std::uint64_t v = 0;
  for (char d : n.text) {
    auto digit = static_cast<std::uint64_t>(d - '0');
    if (v > (max - digit) / 10) return out_of_range();
    v = v * 10 + digit;
  }
  return v;
}

// Whitespace after the last value is fine, anything else is an error.
Status JsonReader::finish() {
  if (peek() != -1) return error_here("trailing characters");
  return {};
}

}  // namespace qb::detail
