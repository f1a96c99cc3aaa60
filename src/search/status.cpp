/*
 * Puts the state of a search index into numbers, in two forms. The live form locks the slot, tells
 * disabled, warming and ready apart, and copies counters that take base and overlay together. The
 * report form counts the base alone, takes build time and file size from its caller, and is then
 * written as JSON or as one debug line.
 */
#include "search/status.hpp"

#include <fmt/format.h>

#include "search/detail/index.hpp"
#include "search/slot.hpp"

namespace qb {

IndexCounters index_counters(const SearchIndex& index) {
  IndexCounters c;
  std::int64_t documents = static_cast<std::int64_t>(index.base.documents.size());
  // Corrects the base count by what the overlay changes: with 100 base documents, two new ids and
  // one deleted base id give 101. An overlay entry that replaces a base document leaves the count
  // as it is.
  for (const auto& [id, document] : index.overlay.overlay_documents) {
    const bool in_base = document_position(index, id).has_value();
    if (document && !in_base) ++documents;
    if (!document && in_base) --documents;
  }
  c.documents = static_cast<std::uint64_t>(std::max<std::int64_t>(documents, 0));
  c.terms = index.base.terms.size() + index.overlay.overlay_term_postings.size();
  c.revision = index.current_revision;
  c.overlay_documents = index.overlay.overlay_documents.size();
  c.estimated_memory_bytes = index.estimated_memory_bytes;
  c.index_bytes = index.index_bytes;
  return c;
}

SearchStatus search_index_status(const std::shared_ptr<SearchIndexSlot>& slot) {
  if (!slot) return {"disabled", std::nullopt};
  // The guard is held until the counters are copied, so a sync or fold under the same lock cannot
  // change them halfway.
  auto guard = slot->lock_ignoring_poison();
  if (!guard.index()) return {"warming", std::nullopt, guard.fold_error()};
  return {"ready", index_counters(*guard.index()), guard.fold_error()};
}

IndexReport index_report(const SearchIndex& index, double build_seconds, std::uint64_t index_bytes) {
  IndexReport report;
  report.documents = index.base.documents.size();
  report.terms = index.base.terms.size();
  report.revision = index.current_revision;
  report.build_seconds = build_seconds;
  report.index_bytes = index_bytes;
  // Counted when the base was finished: a sync changes nothing the estimate counts.
  report.estimated_memory_bytes = index.estimated_memory_bytes;
  return report;
}

Json write_index_report_json(const IndexReport& report) {
  Json out = Json::object();
  out["documents"] = report.documents;
  out["terms"] = report.terms;
  out["revision"] = report.revision;
  out["build_seconds"] = report.build_seconds;
  out["index_bytes"] = report.index_bytes;
  out["estimated_memory_bytes"] = report.estimated_memory_bytes;
  return out;
}

std::string index_report_debug(const IndexReport& report) {
  return fmt::format(
      "IndexReport {{ documents: {}, terms: {}, revision: {}, build_seconds: {}, index_bytes: {}, "
      "estimated_memory_bytes: {} }}",
      report.documents, report.terms, report.revision, format_f64(report.build_seconds), report.index_bytes,
      report.estimated_memory_bytes);
}

}  // namespace qb
