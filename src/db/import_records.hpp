#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/timestamp.hpp"
#include "db/category.hpp"

namespace qb {

// The records of the import files, one JSON object (or array in field order) per line.
// `info_hash` stays text until the record is used, so a malformed hash is reported by the hash parser.

struct SummaryImport {
  std::string info_hash;
  std::string name;
  std::uint64_t total_size = 0;
  Category category = Category::unknown;
  Timestamp first_seen_at{};
  std::uint32_t seeders = 0;
  std::uint32_t leechers = 0;
};

struct CategoryImport {
  std::string info_hash;
  Category category = Category::unknown;
};

struct PeerImport {
  std::string info_hash;
  std::uint32_t seeders = 0;
  std::uint32_t leechers = 0;
};

// Each answers the record or the JSON reader's error ("missing field `name` at line 1 column 40");
// the caller adds the line context.
Result<SummaryImport> parse_summary_import(std::string_view line);
Result<CategoryImport> parse_category_import(std::string_view line);
Result<PeerImport> parse_peer_import(std::string_view line);

// No record for an empty line; errors read "invalid JSON on import line <n>" over the reader's error.
Result<std::optional<SummaryImport>> read_summary_line(std::string_view line, std::uint64_t line_number);

}  // namespace qb
