// Accept-Encoding negotiation against a reference written here from its rule, and the compression it chooses: a
// gzip body inflates to the original. The input is the request's Accept-Encoding values, one per line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/detail/compression.hpp"
#include "common/assert.hpp"
#include "fuzz/fuzz_text.hpp"
#include "support/gunzip.hpp"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view trim_blanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// An RFC 9110 qvalue after "q=" ("0", "0.5", "1.000"; the q in either case) in thousandths; none when malformed.
std::optional<int> reference_quality(std::string_view text) {
  if (text.size() < 3 || lower(text.substr(0, 2)) != "q=") return std::nullopt;
  text.remove_prefix(2);
  if (text[0] != '0' && text[0] != '1') return std::nullopt;
  std::string_view fraction = text.substr(1);
  if (!fraction.empty()) {
    if (fraction[0] != '.' || fraction.size() > 4) return std::nullopt;
    fraction.remove_prefix(1);
    if (fraction.find_first_not_of(text[0] == '1' ? "0" : "0123456789") != std::string_view::npos) return std::nullopt;
  }
  std::string thousandths(fraction);
  thousandths.resize(3, '0');
  return (text[0] - '0') * 1000 + std::stoi(thousandths);
}

// gzip (or x-gzip) is chosen when, of the gzip and identity entries with a quality above zero, the last of those
// with the highest quality is a gzip one. A value holding a byte outside visible ASCII and tab is ignored.
bool reference_accepts_gzip(const std::vector<std::string_view>& values) {
  struct Entry {
    int quality;
    bool gzip;
  };
  std::vector<Entry> usable;
  for (std::string_view value : values) {
    if (std::any_of(value.begin(), value.end(), [](unsigned char c) { return c != '\t' && (c < 32 || c > 126); }))
      continue;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = value.find(',', start);
      std::string_view entry =
          value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      std::size_t semicolon = entry.find(';');
      std::string coding = lower(trim_blanks(entry.substr(0, semicolon)));
      std::optional<int> quality = 1000;
      if (semicolon != std::string_view::npos) quality = reference_quality(trim_blanks(entry.substr(semicolon + 1)));
      bool gzip = coding == "gzip" || coding == "x-gzip";
      if ((gzip || coding == "identity") && quality && *quality > 0) usable.push_back({*quality, gzip});
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (usable.empty()) return false;
  int best = std::max_element(usable.begin(), usable.end(), [](const Entry& a, const Entry& b) {
               return a.quality < b.quality;
             })->quality;
  auto last_best = std::find_if(usable.rbegin(), usable.rend(), [&](const Entry& e) { return e.quality == best; });
  return last_best->gzip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::api;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> values = qb::fuzz::split_lines(text);
  HttpRequest request;
  for (std::string_view value : values)
    request.insert(http::field::accept_encoding, boost::beast::string_view(value.data(), value.size()));

  const bool gzip = detail::accepts_gzip(request);
  QB_ASSERT(gzip == reference_accepts_gzip(values));

  // A text reply large enough to compress: gzip when chosen, and what it inflates to is the reply; else untouched.
  std::string body = "reply body " + std::string(text) + std::string(300, 'x');
  Response response = detail::compress_response(request, text_response(http::status::ok, body));
  const auto& head = response.message;
  QB_ASSERT(head[http::field::vary] == "accept-encoding");
  if (gzip) {
    QB_ASSERT(head[http::field::content_encoding] == "gzip" && head.chunked());
    bool complete = false;
    QB_ASSERT(qb::test::gunzip(head.body(), &complete) == body && complete);
  } else {
    QB_ASSERT(head.find(http::field::content_encoding) == head.end() && head.body() == body);
  }
  return 0;
}
