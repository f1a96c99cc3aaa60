// Magnet links (the ingest body's "magnet") and info-hash text (API paths, import records).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/assert.hpp"
#include "common/info_hash.hpp"
#include "common/utf8.hpp"
#include "db/magnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto link = parse_magnet(text)) {
    if (link->display_name) QB_ASSERT(is_valid_utf8(*link->display_name));
  }
  if (auto hash = parse_info_hash(text)) {
    // Hex text names one hash: its lower-case form reads back as the same hash.
    auto again = parse_info_hash(hash->to_hex());
    QB_ASSERT(again.has_value() && *again == *hash);
  }
  return 0;
}
