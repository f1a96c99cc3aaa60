#pragma once

// The one reader of info dictionaries (BEP 3): what the crawler records and what the preview's bootstrap cache
// hands to the client engine are read by the same rules.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_record.hpp"
#include "common/result.hpp"

namespace qb {

struct InfoDict {
  // The "name.utf-8" text when it is a byte string, else the "name"; valid UTF-8. Absent without a byte-string
  // "name" (only where the name is not required).
  std::optional<std::string> name;
  bool single_file = false;  // the "length" form: `files` holds one file whose path is the name
  // In dictionary order, the first `max_files` of the list. Paths are the components joined with "/" (no
  // normalisation), valid UTF-8, empty without components.
  std::vector<FileRecord> files;
  std::uint64_t file_count = 0;  // entries of the file list, kept or not
  std::uint64_t total_size = 0;  // of the kept files
};

struct InfoDictRules {
  // Entries past this count are decoded and counted, not kept: the caller refuses the dictionary as too large.
  std::uint64_t max_files = std::numeric_limits<std::uint64_t>::max();
  bool name_required = true;
  // Also what the client engine needs to load the torrent: a positive piece length, one 20-byte hash per piece of
  // the total size, and path components for every file.
  bool engine_loadable = false;
};

// What a refusal is about: the kind every refusal of this family carries, for callers that word refusals their
// own way or act on them.
enum class InfoPart : std::uint8_t {
  syntax,        // not bencode, a decoder limit, trailing bytes
  dictionary,    // not a dictionary
  name,          // no byte-string "name"
  length,        // a missing or negative length
  files,         // "files" not a non-empty list of dictionaries
  path,          // no "path" list, a component that is not a byte string, or (engine) no components
  total_size,    // the lengths add up to more than 2^63 - 1
  piece_length,  // (engine) no positive "piece length"
  pieces,        // (engine) "pieces" not a byte string of whole 20-byte hashes
  piece_count,   // (engine) not one hash per piece
  file_count,    // more files than the caller takes (the listing's refusal, not the reader's)
};

// Reads the info dictionary exactly as received (never re-encoded). Where a key occurs twice, the first counts;
// other keys are skipped. A syntax error anywhere comes before any other refusal. Refusals are the reader's
// texts ("missing name", "negative file length", ...), each of the kind `InfoPart` it is about.
Result<InfoDict> read_info_dict(std::string_view info, const InfoDictRules& rules);

}  // namespace qb
