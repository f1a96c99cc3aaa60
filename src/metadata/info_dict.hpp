#pragma once

#include <cstdint>
#include <string_view>

#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "db/ingest.hpp"

namespace qb {

// Turns a verified info dictionary, exactly as received, into the record the upsert stores: its name and
// files as list_info_files lists them (the name required), source "dht", no peer counts.
// Errors: "invalid torrent metadata" (with the reason as cause), "torrent has too many files".
Result<IngestRecord> record_from_info_dict(const InfoHash& info_hash, std::string_view info_bytes,
                                           std::uint64_t max_files);

// Whether an error is one of record_from_info_dict's refusals (told by its kind): the dictionary of that hash is
// refused whoever serves it.
bool is_refused_metadata(const Error& error);

}  // namespace qb
