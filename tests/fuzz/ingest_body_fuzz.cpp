// The body of POST /api/v1/ingest, read as the ingest handler reads it: the JSON request, then its magnet link.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "api/ingest_request.hpp"
#include "common/assert.hpp"
#include "db/magnet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto read = api::read_ingest_request(body);
  if (auto* request = std::get_if<IngestRequest>(&read)) {
    (void)parse_magnet(request->magnet);
  } else {
    QB_ASSERT(!std::get<api::IngestBodyError>(read).message.empty());
  }
  return 0;
}
