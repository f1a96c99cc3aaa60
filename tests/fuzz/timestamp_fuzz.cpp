// RFC 3339 times from import records and the stored texts read back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/assert.hpp"
#include "common/timestamp.hpp"

namespace {

using namespace qb;

void check_one(std::string_view text) {
  auto t = parse_timestamp(text);
  QB_ASSERT(!(t && timestamp_beyond_utc_years(text)));
  if (!t) return;
  // What the system writes back reads as the same instant.
  for (UtcSuffix suffix : {UtcSuffix::z, UtcSuffix::zero_offset}) {
    auto written = format_timestamp(*t, suffix);
    QB_ASSERT(written.size() >= 20 && written[4] == '-');
    auto again = parse_timestamp(written);
    QB_ASSERT(again && *again == *t);
  }
  (void)format_timestamp_micros(*t);
}

}  // namespace

// One text, or two separated by a line feed: then their stored forms must sort as their instants do, as the
// time order compares them as text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  if (split == std::string_view::npos) {
    check_one(input);
    return 0;
  }
  const std::string_view first = input.substr(0, split), second = input.substr(split + 1);
  check_one(first);
  check_one(second);
  auto a = parse_timestamp(first), b = parse_timestamp(second);
  if (a && b) {
    QB_ASSERT((*a <=> *b) ==
              (format_timestamp(*a, UtcSuffix::zero_offset) <=> format_timestamp(*b, UtcSuffix::zero_offset)));
  }
  return 0;
}
