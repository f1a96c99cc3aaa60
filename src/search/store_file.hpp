#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "common/result.hpp"
#include "search/index.hpp"

namespace qb {

// "QBRSRCH1", the snapshot body, then the SHA-1 of everything before it.
inline constexpr std::string_view store_file_magic = "QBRSRCH1";

// Writes the base of `index` to a temporary file beside `path`, flushes it, renames it over `path` and
// flushes the directory; answers the file size. Refuses an index whose overlay holds documents.
Result<std::uint64_t> save_snapshot(const SearchIndex& index, const std::filesystem::path& path);

// Removes what saves beside `path` left when they were killed: the regular files in its directory named as a save
// names its temporary file (".native-search-", 32 lower-case hexadecimal digits, ".tmp"). Answers the paths
// removed; a file that cannot be removed is logged and kept.
std::vector<std::filesystem::path> remove_leftover_temporaries(const std::filesystem::path& path);

// Reads, verifies and finishes a store file; the index's `index_bytes` is the file size.
Result<SearchIndex> load_snapshot(const std::filesystem::path& path);

}  // namespace qb
