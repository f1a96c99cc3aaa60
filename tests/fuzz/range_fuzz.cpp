// The Range header of a preview stream. The input is the file's length in decimal, then, after a line break, the
// header's value; without a line break the request has no Range header.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/assert.hpp"
#include "preview/range.hpp"

namespace {

using qb::preview::ByteRange;

// The range that `header` names in a file of `length` bytes; the header must be accepted.
ByteRange accepted(const std::string& header, std::uint64_t length) {
  auto parsed = qb::preview::parse_range(header, length);
  QB_ASSERT(std::holds_alternative<ByteRange>(parsed));
  return std::get<ByteRange>(parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::preview;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t line_break = text.find('\n');
  std::string_view length_text = text.substr(0, line_break);
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(length_text.data(), length_text.data() + length_text.size(), length);
  if (ec != std::errc() || end != length_text.data() + length_text.size()) return 0;
  std::optional<std::string_view> header;
  if (line_break != std::string_view::npos) header = text.substr(line_break + 1);

  auto parsed = parse_range(header, length);
  if (auto* range = std::get_if<ByteRange>(&parsed)) {
    QB_ASSERT(range->start <= range->end && range->end < length);
    QB_ASSERT(range->partial == header.has_value());
    if (!range->partial) {
      QB_ASSERT(range->start == 0 && range->end == length - 1);
      return 0;
    }
    // The range written back as the server's own content-range numbers names the same bytes; one that runs to the
    // end of the file reads the same as an open range and as a suffix.
    const std::string start = std::to_string(range->start);
    QB_ASSERT(accepted("bytes=" + start + "-" + std::to_string(range->end), length) == *range);
    if (range->end == length - 1) {
      QB_ASSERT(accepted("bytes=" + start + "-", length) == *range);
      QB_ASSERT(accepted("bytes=-" + std::to_string(length - range->start), length) == *range);
    }
    return 0;
  }
  const PreviewErrorReply& refused = std::get<PreviewErrorReply>(parsed);
  QB_ASSERT(!refused.retry_after && !refused.body.empty());
  // Only an empty file refuses a request without a Range header.
  QB_ASSERT(header || length == 0);
  if (length == 0) QB_ASSERT(refused.status == 400 && refused.body == "cannot stream an empty file");
  QB_ASSERT(refused.status == 400 ||
            (refused.status == 416 && refused.body == "range is outside file of " + std::to_string(length) + " bytes"));
  return 0;
}
