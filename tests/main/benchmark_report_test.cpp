/*
 * Checks how benchmark timings are condensed into summary figures and how reports are written as
 * text. The summary tests fill a report with made-up measurements, and summarize_benchmark then
 * writes its results into that same report, so it must run before the figures are read. The
 * document tests skip that step and set fields directly, which pins the exact output layout,
 * spaces and line breaks included.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "main/output.hpp"
#include "search/benchmark.hpp"

namespace qb {
namespace {

// Times are in seconds, while the summary's p95 figures are in milliseconds. An unset equivalent
// means the two engines' results were not compared.
BenchmarkMeasurement measurement(double native, double sqlite, std::optional<bool> equivalent,
                                 std::optional<std::string> error = std::nullopt) {
  BenchmarkMeasurement m;
  m.q = "q";
  m.sort = "seeders";
  m.native_seconds = native;
  m.sqlite_seconds = sqlite;
  m.equivalent = equivalent;
  m.sqlite_error = std::move(error);
  return m;
}

// Nearest rank rounds 0.95 * 23 = 21.85 up to 22, so the p95 is a measured value, not an
// interpolated one.
TEST(BenchmarkSummary, NearestRankP95AndUpperMedian) {
  BenchmarkReport one;
  for (int i = 1; i <= 23; ++i) one.measurements.push_back(measurement(i / 1000.0, i / 100.0, true));
  summarize_benchmark(one);
  EXPECT_DOUBLE_EQ(one.native_p95_millis, 22.0);  // the 22nd smallest of 23
  EXPECT_DOUBLE_EQ(one.sqlite_p95_millis, 220.0);
  EXPECT_EQ(one.completed_comparisons, 23u);
  EXPECT_DOUBLE_EQ(*one.median_speedup, 10.0);

  // Odd i are mismatches: they count as completed comparisons but stay out of the median. With
  // them in, the upper middle of 46 ratios would be 1000/23, not 1000/24.
  BenchmarkReport two;
  for (int i = 1; i <= 46; ++i) two.measurements.push_back(measurement(i / 1000.0, 1, i % 2 == 0));
  summarize_benchmark(two);
  EXPECT_DOUBLE_EQ(two.native_p95_millis, 44.0);  // the 44th smallest of 46
  EXPECT_EQ(two.mismatches, 23u);
  EXPECT_EQ(two.completed_comparisons, 46u);
  // 23 ratios 1000/i for even i: the upper middle of an odd count is the middle one.
  EXPECT_DOUBLE_EQ(*two.median_speedup, 1 / 0.024);

  // With no completed comparison there is no ratio, so the median stays unset rather than zero.
  BenchmarkReport timeouts;
  for (int i = 0; i < 23; ++i) timeouts.measurements.push_back(measurement(0, 0.5, std::nullopt, "interrupted"));
  summarize_benchmark(timeouts);
  EXPECT_EQ(timeouts.completed_comparisons, 0u);
  EXPECT_EQ(timeouts.sqlite_timeouts, 23u);
  EXPECT_FALSE(timeouts.median_speedup);
}

TEST(BenchmarkDocument, WritesNullsAndEmptyArraysAsTheLayoutSays) {
  BenchmarkReport report;
  // JSON has no NaN, so it must come out as null.
  report.native_p95_millis = std::numeric_limits<double>::quiet_NaN();
  report.sqlite_p95_millis = 2.0;
  EXPECT_EQ(write_benchmark_report_json(report),
            "{\n  \"index\": {\n    \"documents\": 0,\n    \"terms\": 0,\n    \"revision\": 0,\n    \"build_seconds\": "
            "0.0,\n    \"index_bytes\": 0,\n    \"estimated_memory_bytes\": 0\n  },\n  \"measurements\": [],\n  "
            "\"mismatches\": 0,\n  \"completed_comparisons\": 0,\n  \"sqlite_timeouts\": 0,\n  \"native_p95_millis\": "
            "null,\n  \"sqlite_p95_millis\": 2.0,\n  \"median_speedup\": null\n}");
  report.measurements.push_back(measurement(0.5, 1, std::nullopt));
  const auto text = write_benchmark_report_json(report);
  EXPECT_NE(text.find("\"q\": \"q\",\n      \"category\": null,\n      \"sort\": \"seeders\",\n      \"offset\": 0,\n"
                      "      \"round\": 0,\n      \"native_seconds\": 0.5,\n      \"sqlite_seconds\": 1.0,\n      "
                      "\"native_rows\": 0,\n      \"equivalent\": null,\n      \"sqlite_error\": null\n"),
            std::string::npos)
      << text;
}

TEST(IndexReportDocument, DebugAndJsonForms) {
  // Values are positional, so reordering the struct's fields would shift them.
  IndexReport report{3, 4, -1, 0.25, 341, 673};
  EXPECT_EQ(write_index_report_output(report),
            "{\n  \"documents\": 3,\n  \"terms\": 4,\n  \"revision\": -1,\n  \"build_seconds\": 0.25,\n  "
            "\"index_bytes\": 341,\n  \"estimated_memory_bytes\": 673\n}");
  EXPECT_EQ(index_report_debug(report),
            "IndexReport { documents: 3, terms: 4, revision: -1, build_seconds: 0.25, index_bytes: 341, "
            "estimated_memory_bytes: 673 }");
}

}  // namespace
}  // namespace qb
