#include "metadata/info_dict.hpp"

#include <utility>

#include "common/info_dict_reader.hpp"
#include "common/info_listing.hpp"

namespace qb {

bool is_refused_metadata(const Error& error) { return error.kind<InfoPart>().has_value(); }

Result<IngestRecord> record_from_info_dict(const InfoHash& info_hash, std::string_view info_bytes,
                                           std::uint64_t max_files) {
  // The bytes are read as they are, never re-encoded, so what is read is exactly what was hashed.
  InfoListing listing = QB_TRY(list_info_files(info_bytes, max_files, true));
  IngestRecord record;
  record.info_hash = info_hash;
  record.source = "dht";
  record.files = std::move(listing.files);
  record.name = std::move(*listing.name);
  return record;
}

}  // namespace qb
