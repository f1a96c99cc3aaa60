/*
 * Turns command results into JSON text and puts finished documents on standard output. Each writer
 * fills a fresh Json object from its argument and returns the serialized string, touching no
 * stream and keeping no state. The line feed that ends a document comes from print_document, which
 * also reports whether the bytes could be written.
 */
#include "main/output.hpp"

#include <cerrno>
#include <cstdio>

#include "db/ingest.hpp"
#include "db/torrent_reads.hpp"
#include "db/torrent_summary.hpp"
#include "db/xxx_backfill.hpp"
#include "search/benchmark.hpp"
#include "search/status.hpp"

namespace qb {

std::string write_stats_json(const DatabaseStats& stats) {
  Json doc = Json::object();
  doc["torrents"] = stats.torrents;
  doc["files"] = stats.files;
  doc["database_bytes"] = stats.database_bytes;
  return json_text(doc, JsonStyle::pretty);
}

std::string write_ingest_json(const IngestOutcome& outcome) {
  Json doc = Json::object();
  doc["created"] = outcome.created;
  doc["torrent"] = torrent_summary_json(outcome.torrent);
  return json_text(doc, JsonStyle::pretty);
}

std::string write_backfill_json(const BackfillCounts& counts) {
  Json doc = Json::object();
  doc["scanned"] = counts.scanned;
  doc["matched"] = counts.matched;
  doc["updated"] = counts.updated;
  return json_text(doc, JsonStyle::compact);
}

std::string write_index_report_output(const IndexReport& report) {
  return json_text(write_index_report_json(report), JsonStyle::pretty);
}

std::string write_benchmark_report_json(const BenchmarkReport& report) {
  // An absent value becomes an explicit null, so its key is present in every measurement.
  auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  Json doc = Json::object();
  doc["index"] = write_index_report_json(report.index);
  Json measurements = Json::array();
  for (const auto& m : report.measurements) {
    Json entry = Json::object();
    entry["q"] = m.q;
    entry["category"] = optional_text(m.category);
    entry["sort"] = m.sort;
    entry["offset"] = m.offset;
    entry["round"] = m.round;
    entry["native_seconds"] = m.native_seconds;
    entry["sqlite_seconds"] = m.sqlite_seconds;
    entry["native_rows"] = m.native_rows;
    // Three outcomes stay distinct: true, false, and null where no verdict is held.
    entry["equivalent"] = m.equivalent ? Json(*m.equivalent) : Json(nullptr);
    entry["sqlite_error"] = optional_text(m.sqlite_error);
    measurements.push_back(std::move(entry));
  }
  doc["measurements"] = std::move(measurements);
  doc["mismatches"] = report.mismatches;
  doc["completed_comparisons"] = report.completed_comparisons;
  doc["sqlite_timeouts"] = report.sqlite_timeouts;
  doc["native_p95_millis"] = report.native_p95_millis;
  doc["sqlite_p95_millis"] = report.sqlite_p95_millis;
  doc["median_speedup"] = report.median_speedup ? Json(*report.median_speedup) : Json(nullptr);
  return json_text(doc, JsonStyle::pretty);
}

std::string write_count_json(std::string_view key, std::uint64_t count) {
  Json doc = Json::object();
  doc[std::string(key)] = count;
  return json_text(doc, JsonStyle::compact);
}

// Empty text still yields a line feed, since writing zero of zero bytes counts as success.
Status print_document(std::string_view text) {
  // Successful stdio calls need not reset errno, so a stale value from earlier work could
  // otherwise be reported as the cause.
  errno = 0;
  // The first failure skips the remaining steps, though part of the text may already be out. The
  // flush matters because buffered bytes can fail only when they reach the device, for example on
  // a full disk.
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fputc('\n', stdout) != EOF &&
            std::fflush(stdout) == 0;
  // A failure that left errno at 0 is reported as EIO, so the error never carries the code for
  // success.
  if (!ok) return Error::os(errno ? errno : EIO);
  return {};
}

}  // namespace qb
