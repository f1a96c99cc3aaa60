// Bencode from the network: whole values and prefixes under the default and the KRPC limits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/assert.hpp"
#include "common/bencode.hpp"
#include "dht/krpc.hpp"

namespace {

using namespace qb;

// A decoded value survives encoding: the canonical form decodes again to the same canonical form.
void check_round_trip(const bencode::Value& value) {
  std::string canonical = bencode::encode(value);
  auto again = bencode::decode(canonical, bencode::Limits{});
  QB_ASSERT(again.has_value());
  QB_ASSERT(bencode::encode(*again) == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const bencode::Limits& limits : {bencode::Limits{}, krpc_limits, bencode::Limits{4, 64, 1024}}) {
    if (auto whole = bencode::decode(input, limits)) {
      QB_ASSERT(whole->offset() == 0 && whole->length() == input.size());
      check_round_trip(*whole);
    }
    if (auto prefix = bencode::decode_prefix(input, limits)) {
      QB_ASSERT(prefix->value.span_in(input).size() + prefix->rest.size() == input.size());
      check_round_trip(prefix->value);
    }
  }
  return 0;
}
