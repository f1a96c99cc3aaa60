#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/json_text.hpp"
#include "search/index.hpp"

namespace qb {

class SearchIndexSlot;

// The effective counters of a ready index.
struct IndexCounters {
  std::uint64_t documents = 0;
  std::uint64_t terms = 0;
  std::int64_t revision = 0;
  std::uint64_t overlay_documents = 0;
  std::uint64_t estimated_memory_bytes = 0;
  std::uint64_t index_bytes = 0;
};

// "disabled" (no slot), "warming" (empty slot) or "ready" with the counters; `error` says what the last fold
// failed at, until a fold succeeds.
struct SearchStatus {
  std::string state;
  std::optional<IndexCounters> counters;
  std::optional<std::string> error;
};

SearchStatus search_index_status(const std::shared_ptr<SearchIndexSlot>& slot);
IndexCounters index_counters(const SearchIndex& index);

struct IndexReport {
  std::uint64_t documents = 0;
  std::uint64_t terms = 0;
  std::int64_t revision = 0;
  double build_seconds = 0;
  std::uint64_t index_bytes = 0;
  std::uint64_t estimated_memory_bytes = 0;
};

IndexReport index_report(const SearchIndex& index, double build_seconds, std::uint64_t index_bytes);

// The report as one JSON object, members in field order.
Json write_index_report_json(const IndexReport& report);

// "IndexReport { documents: 1, terms: 2, ... }", the form the benchmark logs.
std::string index_report_debug(const IndexReport& report);

}  // namespace qb
