// The content type and disposition of a streamed file, made from its path in a torrent (a name any peer may have
// chosen). The input is the path.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>

#include "common/assert.hpp"
#include "preview/range.hpp"

namespace {

namespace http = boost::beast::http;

// Visible ASCII and spaces only: no CR, LF, NUL or other control byte that could end or split a header.
bool safe_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return !value.empty() && value.front() != ' ' && value.back() != ' ';
}

bool kept_in_names(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '_';
}

// Whether `part` can be read from `whole` by leaving characters out.
bool is_subsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : whole) {
    if (at < part.size() && part[at] == c) ++at;
  }
  return at == part.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::preview;
  std::string_view path(reinterpret_cast<const char*>(data), size);
  ContentHeaders headers = content_headers(path);
  QB_ASSERT(safe_header_value(headers.content_type));
  auto guessed = guess_media_type(path);

  if (!headers.disposition) {
    // Served inline: the guessed media type itself, of a kind a browser shows without running it.
    QB_ASSERT(guessed && *guessed == headers.content_type);
    std::string_view type = headers.content_type;
    QB_ASSERT(type == "application/pdf" || type.starts_with("video/") || type.starts_with("audio/") ||
              type.starts_with("image/"));
    QB_ASSERT(type.find("svg") == std::string_view::npos && !type.ends_with("+xml"));
  } else {
    QB_ASSERT(headers.content_type == "application/octet-stream");
    const std::string& disposition = *headers.disposition;
    QB_ASSERT(safe_header_value(disposition));
    // attachment; filename="<name>", the name made of letters, digits, space, "-", "." and "_" (so no quote or
    // backslash to escape), trimmed of spaces and then of dots.
    constexpr std::string_view prefix = "attachment; filename=\"";
    QB_ASSERT(disposition.starts_with(prefix) && disposition.ends_with('"'));
    std::string_view name = std::string_view(disposition).substr(prefix.size());
    name.remove_suffix(1);
    QB_ASSERT(!name.empty() && name.size() <= 100);
    for (char c : name) QB_ASSERT(kept_in_names(c));
    QB_ASSERT(name.front() != '.' && name.back() != '.');
    // The name is the file's own where the format allows it, else what is left of it, else "download".
    std::size_t slash = path.rfind('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    bool representable = !file.empty() && file.size() <= 100 && file.front() != ' ' && file.front() != '.' &&
                         file.back() != ' ' && file.back() != '.';
    for (char c : file) representable = representable && kept_in_names(c);
    if (representable) QB_ASSERT(name == file);
    QB_ASSERT(name == "download" || is_subsequence(name, file));
  }

  // On the wire: the headers written into a response read back unchanged.
  http::response<http::empty_body> response{http::status::ok, 11};
  response.set(http::field::content_type, headers.content_type);
  if (headers.disposition) response.set(http::field::content_disposition, *headers.disposition);
  response.content_length(0);
  std::ostringstream wire;
  wire << response;
  std::string bytes = wire.str();
  http::response_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  QB_ASSERT(!ec && parser.is_done());
  const auto& read = parser.get();
  QB_ASSERT(read[http::field::content_type] == headers.content_type);
  if (headers.disposition) {
    QB_ASSERT(read[http::field::content_disposition] == *headers.disposition);
  } else {
    QB_ASSERT(read.find(http::field::content_disposition) == read.end());
  }
  QB_ASSERT(std::distance(read.begin(), read.end()) == (headers.disposition ? 3 : 2));
  return 0;
}
