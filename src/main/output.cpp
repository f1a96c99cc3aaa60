#include "main/output.hpp"

#include <cerrno>
#include <cstdio>

#include "db/ingest.hpp"
#include "db/torrent_reads.hpp"
#include "db/xxx_backfill.hpp"
#include "db/torrent_summary.hpp"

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

std::string write_count_json(std::string_view key, std::uint64_t count) {
  Json doc = Json::object();
  doc[std::string(key)] = count;
  return json_text(doc, JsonStyle::compact);
}

Status print_document(std::string_view text) {
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fputc('\n', stdout) != EOF &&
            std::fflush(stdout) == 0;
  if (!ok) return Error::os(errno ? errno : EIO);
  return {};
}

}  // namespace qb
