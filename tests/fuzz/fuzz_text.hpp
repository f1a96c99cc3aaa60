#pragma once

// Helpers shared by the fuzz targets that read text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::fuzz {

// The input read as lines separated by "\n"; without one, a single line.
inline std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// RFC 3986 percent-encoding: every byte but the unreserved characters (ALPHA, DIGIT, "-", ".", "_", "~") becomes
// "%" and two upper-case hexadecimal digits.
inline std::string percent_encode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// How often a decoded form names `key`, and the value it gave last.
struct KeyUse {
  std::size_t count = 0;
  std::optional<std::string> value;
};
inline KeyUse key_use(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  KeyUse use;
  for (const auto& [k, v] : pairs) {
    if (k != key) continue;
    ++use.count;
    use.value = v;
  }
  return use;
}

}  // namespace qb::fuzz
