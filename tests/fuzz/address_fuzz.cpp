// Address text: listen addresses of the settings, bootstrap peers, node and peer addresses.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/assert.hpp"
#include "common/net_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto split = split_host_port(text)) {
    // The host is what lies before the port's colon, inside any brackets.
    QB_ASSERT(split->host.size() + (split->bracketed ? 2 : 0) < text.size());
  }
  // Each parsed address prints as text that parses back to it.
  if (auto a = NetAddress::parse(text)) QB_ASSERT(NetAddress::parse(a->to_string()) == a);
  if (auto a = IpAddress::parse(text)) {
    QB_ASSERT(IpAddress::parse(a->to_string()) == a);
    (void)a->unmapped();
  }
  return 0;
}
