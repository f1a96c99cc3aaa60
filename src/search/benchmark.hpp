#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "search/status.hpp"

namespace qb {

struct BenchmarkOptions {
  std::chrono::milliseconds sqlite_timeout{0};
  std::optional<std::filesystem::path> snapshot_database;
  std::uint64_t rounds = 2;
  std::optional<std::filesystem::path> index_input;
  std::optional<std::filesystem::path> index_output;
  bool immutable_source = false;
};

struct BenchmarkMeasurement {
  std::string q;
  std::optional<std::string> category;
  std::string sort;
  std::uint64_t offset = 0;
  std::uint64_t round = 0;
  double native_seconds = 0;
  double sqlite_seconds = 0;
  std::uint64_t native_rows = 0;
  std::optional<bool> equivalent;
  std::optional<std::string> sqlite_error;
};

struct BenchmarkReport {
  IndexReport index;
  std::vector<BenchmarkMeasurement> measurements;
  std::uint64_t mismatches = 0;
  std::uint64_t completed_comparisons = 0;
  std::uint64_t sqlite_timeouts = 0;
  double native_p95_millis = 0;
  double sqlite_p95_millis = 0;
  std::optional<double> median_speedup;
};

inline constexpr std::size_t benchmark_query_count = 23;

// Runs the 23 built-in searches `rounds` times through the store and through the keyword search on one
// read-only connection inside one read transaction, and compares the answers.
Result<BenchmarkReport> benchmark_search(const std::filesystem::path& database_path, std::uint32_t cache_size_mib,
                                         const BenchmarkOptions& options);

// Fills the report's totals from its measurements.
void summarize_benchmark(BenchmarkReport& report);

}  // namespace qb
