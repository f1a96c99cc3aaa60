#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_text.hpp"
#include "common/result.hpp"

namespace qb {

struct DatabaseStats;
struct IngestOutcome;
struct BackfillCounts;
struct IndexReport;
struct BenchmarkReport;

std::string write_stats_json(const DatabaseStats& stats);
std::string write_ingest_json(const IngestOutcome& outcome);
std::string write_backfill_json(const BackfillCounts& counts);
// The build-search-index document: the index report, pretty.
std::string write_index_report_output(const IndexReport& report);
// The benchmark-search document, pretty.
std::string write_benchmark_report_json(const BenchmarkReport& report);
// {"<key>":<count>}, the compact counter documents of the import commands.
std::string write_count_json(std::string_view key, std::uint64_t count);

// Writes a command's document and a line feed to standard output, the stream the log lines share.
Status print_document(std::string_view text);

}  // namespace qb
