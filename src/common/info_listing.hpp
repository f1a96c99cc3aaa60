#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_record.hpp"
#include "common/result.hpp"

namespace qb {

// The name and the files of an info dictionary, in dictionary order (pad files included, paths joined with "/"
// without the torrent name and without normalisation, text made valid UTF-8). A single-file torrent lists its
// name as the file's path.
struct InfoListing {
  std::optional<std::string> name;  // absent when the dictionary has none and none is required
  std::vector<FileRecord> files;
};

// Refusals, each carrying the `InfoPart` it is about: "invalid torrent metadata" over the reader's text, and
// "torrent has too many files" (`InfoPart::file_count`) for a file list longer than `max_files`.
Result<InfoListing> list_info_files(std::string_view info_bytes, std::uint64_t max_files, bool name_required = false);

}  // namespace qb
