// Query strings and URL-encoded forms: the form decoder against a small reference decoder written here, a
// percent-encoding round trip, the unsigned number reader against std::from_chars, and the search query read from
// the same pairs. The input is the query string.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/detail/form.hpp"
#include "api/form.hpp"
#include "api/handlers.hpp"
#include "common/assert.hpp"
#include "common/utf8.hpp"
#include "fuzz/fuzz_text.hpp"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Decoding as RFC 3986 and the form encoding describe it, written plainly: "%" and two hexadecimal digits is that
// byte, "+" a space (in forms), anything else itself; then invalid UTF-8 replaced.
std::string reference_decode(std::string_view text, bool plus_as_space) {
  constexpr std::string_view hex = "0123456789abcdef";
  auto digit = [&](char c) { return hex.find(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c)); };
  std::string out;
  while (!text.empty()) {
    if (text.size() >= 3 && text[0] == '%' && digit(text[1]) != std::string_view::npos &&
        digit(text[2]) != std::string_view::npos) {
      out += static_cast<char>(digit(text[1]) * 16 + digit(text[2]));
      text.remove_prefix(3);
      continue;
    }
    out += plus_as_space && text[0] == '+' ? ' ' : text[0];
    text.remove_prefix(1);
  }
  return qb::to_valid_utf8(out);
}

Pairs reference_form(std::string_view query) {
  Pairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    std::size_t equals = std::min(piece.find('='), piece.size());
    std::string_view value = equals < piece.size() ? piece.substr(equals + 1) : std::string_view();
    pairs.emplace_back(reference_decode(piece.substr(0, equals), true), reference_decode(value, true));
  }
  return pairs;
}

// The unsigned decimal reader, by std::from_chars: an optional "+", then digits; the first fault in reading order
// is the one reported.
std::optional<std::uint64_t> check_number(std::string_view text) {
  auto read = qb::api::detail::parse_u64_field(text);
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  std::size_t first_other = std::min(digits.find_first_not_of("0123456789"), digits.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + first_other, value);
  if (text.empty()) {
    QB_ASSERT(!read && read.error().message() == "cannot parse integer from empty string");
  } else if (first_other > 0 && ec == std::errc::result_out_of_range) {
    QB_ASSERT(!read && read.error().message() == "number too large to fit in target type");
  } else if (first_other < digits.size() || digits.empty()) {
    QB_ASSERT(!read && read.error().message() == "invalid digit found in string");
  } else {
    QB_ASSERT(read && *read == value);
  }
  return read ? std::optional<std::uint64_t>(*read) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::api;
  std::string text(reinterpret_cast<const char*>(data), size);

  Pairs pairs = detail::parse_form(text);
  QB_ASSERT(pairs == reference_form(text));
  QB_ASSERT(parse_form(text) == pairs);
  for (bool plus_as_space : {true, false}) {
    std::string decoded = detail::percent_decode(text, plus_as_space);
    QB_ASSERT(decoded == reference_decode(text, plus_as_space));
    // Percent-encoding what was decoded, then decoding it, gives it back.
    QB_ASSERT(detail::percent_decode(qb::fuzz::percent_encode(decoded), plus_as_space) == decoded);
  }
  std::string encoded;
  for (const auto& [key, value] : pairs) {
    QB_ASSERT(qb::is_valid_utf8(key) && qb::is_valid_utf8(value));
    encoded += (encoded.empty() ? "" : "&") + qb::fuzz::percent_encode(key) + "=" + qb::fuzz::percent_encode(value);
  }
  QB_ASSERT(detail::parse_form(encoded) == pairs);

  (void)check_number(text);
  for (const auto& pair : pairs) (void)check_number(pair.second);

  // The search query: refused exactly for a key given twice or a limit or offset that is not a number; else each
  // key read as decoded.
  auto search = read_search_query(text);
  bool refused = false;
  for (std::string_view key : {"q", "category", "sort", "limit", "offset"}) {
    auto use = qb::fuzz::key_use(pairs, key);
    if (use.count > 1) refused = true;
    if (use.count == 1 && (key == "limit" || key == "offset") && !check_number(*use.value)) refused = true;
  }
  QB_ASSERT(!search == refused);
  if (search) {
    QB_ASSERT(search->q == qb::fuzz::key_use(pairs, "q").value.value_or(""));
    QB_ASSERT(search->category == qb::fuzz::key_use(pairs, "category").value);
    QB_ASSERT(search->sort == qb::fuzz::key_use(pairs, "sort").value);
    auto limit = qb::fuzz::key_use(pairs, "limit").value;
    auto offset = qb::fuzz::key_use(pairs, "offset").value;
    QB_ASSERT(search->limit == (limit ? *check_number(*limit) : 20));
    QB_ASSERT(search->offset == (offset ? *check_number(*offset) : 0));
  } else {
    QB_ASSERT(search.error().message().starts_with("Failed to deserialize query string: "));
  }
  return 0;
}
