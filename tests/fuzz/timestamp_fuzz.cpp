// RFC 3339 times from import records and API requests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/assert.hpp"
#include "common/timestamp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = parse_timestamp(text)) {
    // What the system writes back reads as the same instant.
    for (UtcSuffix suffix : {UtcSuffix::z, UtcSuffix::zero_offset}) {
      auto again = parse_timestamp(format_timestamp(*t, suffix));
      QB_ASSERT(again && *again == *t);
    }
    (void)format_timestamp_micros(*t);
  }
  return 0;
}
