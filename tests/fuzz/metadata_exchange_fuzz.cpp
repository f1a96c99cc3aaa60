// A peer's bytes fed to the metadata exchange: the handshake reply, the extension handshake and ut_metadata pieces.
// The exchange waits for the metadata of `known_info`, so seeds can complete it.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/assert.hpp"
#include "metadata/info_dict.hpp"
#include "metadata/metadata_exchange.hpp"

namespace {

using namespace qb;

constexpr std::string_view known_info =
    "d6:lengthi1024e4:name8:file.txt12:piece lengthi16384e6:pieces20:AAAAAAAAAAAAAAAAAAAAe";
constexpr std::uint64_t max_metadata_bytes = 1 << 20;

InfoHash known_hash() {
  InfoHash h;
  unsigned int length = 0;
  EVP_Digest(known_info.data(), known_info.size(), h.bytes.data(), &length, EVP_sha1(), nullptr);
  return h;
}

struct Outcome {
  MetadataExchange::State state;
  std::string sent;
  std::string error;
  std::string metadata;
  bool operator==(const Outcome&) const = default;
};

// Feeds the input in chunks of the given sizes, cycling; 0 means all at once.
Outcome run(std::string_view input, std::initializer_list<std::size_t> chunks) {
  static const InfoHash info_hash = known_hash();
  peer_wire::PeerId peer_id;
  peer_id.fill('P');
  MetadataExchange exchange(info_hash, peer_id, max_metadata_bytes);
  Outcome out;
  out.sent = exchange.take_output();
  auto chunk = chunks.begin();
  while (!input.empty()) {
    std::size_t n = *chunk == 0 ? input.size() : std::min(*chunk, input.size());
    exchange.feed(input.substr(0, n));
    input.remove_prefix(n);
    out.sent += exchange.take_output();
    if (++chunk == chunks.end()) chunk = chunks.begin();
  }
  exchange.end_of_stream();
  out.sent += exchange.take_output();
  out.state = exchange.state();
  // A failure drops what was not yet taken, so only a successful exchange sends the same bytes however it was fed.
  if (out.state == MetadataExchange::State::failed) {
    out.error = exchange.error().report();
    out.sent.clear();
  }
  if (out.state == MetadataExchange::State::done) out.metadata = exchange.take_metadata();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Outcome whole = run(input, {0});
  // However the bytes are cut into reads, the exchange does and says the same.
  QB_ASSERT(run(input, {1, 7, 3, 64, 2}) == whole);
  QB_ASSERT(whole.state != MetadataExchange::State::running);  // the stream ended
  if (whole.state == MetadataExchange::State::done) {
    QB_ASSERT(whole.metadata == known_info);
    static const InfoHash info_hash = known_hash();
    QB_ASSERT(record_from_info_dict(info_hash, whole.metadata, 10000).has_value());
  }
  return 0;
}
