#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "db/ingest.hpp"

namespace qb {

// Turns a verified info dictionary, exactly as received, into the record the upsert stores: its name and
// files (pad files included, paths joined with "/" without the torrent name and without normalisation),
// source "dht", no peer counts. Names and path components become valid UTF-8.
// Errors: "invalid torrent metadata" (with the reason as cause), "torrent has too many files".
Result<IngestRecord> record_from_info_dict(const InfoHash& info_hash, std::string_view info_bytes,
                                           std::uint64_t max_files);

// The name (absent when the dictionary has none) and the files of an info dictionary, in dictionary order,
// read as record_from_info_dict reads them. A single-file torrent lists its name as the file's path.
struct InfoListing {
  std::optional<std::string> name;
  std::vector<FileRecord> files;
};
Result<InfoListing> list_info_files(std::string_view info_bytes, std::uint64_t max_files);

// Whether an error is one of record_from_info_dict's refusals: the dictionary of that hash is refused whoever
// serves it.
bool is_refused_metadata(const Error& error);

}  // namespace qb
