/*
 * Builds the whole search index in memory from one SQLite connection. `build_snapshot` reads the
 * tracking state, the torrent rows and the full-text vocabulary, then derives prefix bitmaps and
 * sort orders and passes everything to `finish_index`. The order of the steps matters: terms are
 * checked against the ids gathered from the rows, prefixes are merged from finished postings, and
 * sort orders hold positions in the document list. A stop request is noticed between batches and
 * ends the build with an error.
 */
#include "search/build.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "db/category.hpp"
#include "db/connection.hpp"
#include "search/detail/build.hpp"
#include "search/detail/index.hpp"
#include "search/tracking.hpp"

namespace qb {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t progress_every = 100'000;
// Rows between two looks at the stop request: a few milliseconds of work.
constexpr std::uint64_t stop_check_every = 4096;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Error conversion_error(const Statement& row, int index, Error cause) {
  return std::move(cause).context(fmt::format("conversion error at index {} ({})", index, row.column_name(index)));
}

// Bitmaps hold 32-bit ids, so only 0 to 4294967295 passes. Without the check the cast would wrap
// 4294967296 to 0 and mix up two torrents.
Result<std::uint32_t> id_column(const Statement& row, int index) {
  std::int64_t value = QB_TRY(row.get_int64(index));
  if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
    return Error(fmt::format("integer {} out of range at index {} ({})", value, index, row.column_name(index)));
  }
  return static_cast<std::uint32_t>(value);
}

// The text of a document that the store file must be able to hold: refused here rather than written into a
// file that its own loader then rejects on every start.
Status check_storable(const Document& d, const std::vector<std::string>& sources) {
  // `source_id` must already be set and index into `sources`, as it is after `document_from_row`.
  if (!is_valid_utf8(d.name) || !is_valid_utf8(d.updated_at_text) || !is_valid_utf8(sources[d.source_id])) {
    return Error(
        fmt::format("torrent {} has text that is not valid UTF-8, which the Native search index cannot store", d.id));
  }
  return {};
}

// The category id of a stored category text: 0..10 for an exact category name, else 11.
std::uint8_t category_id_of(std::string_view text) {
  if (auto category = find_category(text)) return static_cast<std::uint8_t>(*category);
  return foreign_category_id;
}

// The text of column `index` as an RFC 3339 date-time (T, t or a blank between date and time; Z, z or a
// numeric offset whose sign may be the Unicode minus sign), converted to UTC.
Result<Timestamp> timestamp_column(const Statement& row, int index) {
  std::string_view text = QB_TRY(row.get_text(index));
  std::string replaced;
  constexpr std::string_view unicode_minus = "\xE2\x88\x92";
  // The search runs from the end because the offset comes last, so `−05:00` becomes `-05:00`. The
  // sign takes three bytes in UTF-8, hence the skip by its size. `text` then points into
  // `replaced`, which has to live until the parse is done.
  if (auto at = text.rfind(unicode_minus); at != std::string_view::npos) {
    replaced = std::string(text.substr(0, at)) + "-" + std::string(text.substr(at + unicode_minus.size()));
    text = replaced;
  }
  auto parsed = parse_timestamp(text);
  if (!parsed) return conversion_error(row, index, Error("invalid RFC 3339 date-time"));
  return *parsed;
}

}  // namespace

// The column numbers follow the order of `document_columns`, so that list and these indexes must
// change together. `sources` is shared between rows: a source seen for the first time is appended,
// and its position there becomes the document's `source_id`.
Result<Document> document_from_row(const Statement& row, std::vector<std::string>& sources) {
  Document d;
  d.id = QB_TRY(id_column(row, 0));
  std::string_view hash = QB_TRY(row.get_blob(1));
  if (hash.size() != d.info_hash.size()) {
    return conversion_error(row, 1, Error(fmt::format("expected 20 bytes, found {}", hash.size())));
  }
  std::copy(hash.begin(), hash.end(), reinterpret_cast<char*>(d.info_hash.data()));
  d.name = std::string(QB_TRY(row.get_text(2)));
  d.total_size = QB_TRY(row.get_int64(3));
  d.file_count = QB_TRY(row.get_int64(4));
  d.category_id = category_id_of(QB_TRY(row.get_text(5)));
  std::string_view source = QB_TRY(row.get_text(6));
  auto found = std::find(sources.begin(), sources.end(), source);
  if (found == sources.end()) {
    sources.emplace_back(source);
    // Appending may reallocate the vector, so the iterator is taken anew before the position is
    // computed.
    found = sources.end() - 1;
  }
  d.source_id = static_cast<std::uint32_t>(found - sources.begin());
  d.first_seen_at = QB_TRY(timestamp_column(row, 7));
  d.updated_at = QB_TRY(timestamp_column(row, 8));
  // The stored text is kept unchanged next to the parsed time, including a Unicode minus sign.
  d.updated_at_text = std::string(QB_TRY(row.get_text(8)));
  d.seeders = QB_TRY(row.get_int64(9));
  d.leechers = QB_TRY(row.get_int64(10));
  return d;
}

Result<SearchIndex> build_snapshot(Connection& connection, std::stop_token stop) {
  const auto started = Clock::now();
  const auto stopped = [&stop] { return stop.stop_requested(); };
  const auto stop_error = [] { return Error(std::string(build_stopped_message)); };
  Snapshot s;
  // No transaction is begun in this function, so the caller must hold one if the statements here
  // and below are to see the same state of the database.
  auto tracking = QB_TRY(read_tracking_state(connection));
  s.identity = std::move(tracking.identity);
  s.revision = tracking.revision;

  {
    // Sized once: a vector grown by doubling and trimmed to size afterwards holds two copies of every document
    // for a moment, the highest memory of the whole build.
    auto count = QB_TRY(connection.prepare("SELECT count(*) FROM torrents"));
    if (!QB_TRY(count.step())) return Error("query returned no rows");
    s.documents.reserve(static_cast<std::size_t>(count.column_int64(0)));
  }
  {
    // Rows come in id order, so positions in `documents` ascend with the ids.
    auto rows = QB_TRY(connection.prepare(fmt::format("SELECT {} FROM torrents ORDER BY id", document_columns)));
    while (QB_TRY(rows.step())) {
      Document d = QB_TRY(document_from_row(rows, s.sources));
      QB_TRY(check_storable(d, s.sources));
      s.live.add(d.id);
      // A document with a foreign category is in `live` but in none of the category bitmaps.
      if (d.category_id < foreign_category_id) s.categories[d.category_id].add(d.id);
      s.documents.push_back(std::move(d));
      if (s.documents.size() % stop_check_every == 0 && stopped()) return stop_error();
      if (s.documents.size() % progress_every == 0) {
        QB_INFO(log::search, "Native search summaries loaded", {"documents", s.documents.size()},
                {"elapsed_seconds", seconds_since(started)});
      }
    }
  }
  // Sort orders store positions as 32-bit numbers, and the document count is cast to that width
  // below.
  if (s.documents.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Error("too many documents for Native search");
  }

  {
    // The vocabulary table lives in the temp schema, so the main database gets no new table. Its
    // `instance` form has a row for each occurrence of a term, so a document can come up several
    // times under one term.
    QB_TRY(connection.execute(
        "CREATE VIRTUAL TABLE IF NOT EXISTS temp.native_source_vocab USING fts5vocab(main, torrent_fts, instance)"));
    auto rows = QB_TRY(connection.prepare("SELECT term, doc FROM temp.native_source_vocab"));
    for (std::uint64_t row = 1; QB_TRY(rows.step()); ++row) {
      if (row % stop_check_every == 0 && stopped()) return stop_error();
      std::string_view term = QB_TRY(rows.get_text(0));
      std::int64_t doc_value = QB_TRY(rows.get_int64(1));
      if (doc_value < 0 || doc_value > std::numeric_limits<std::uint32_t>::max()) {
        return Error(fmt::format("integer {} out of range", doc_value))
            .context("torrent id exceeds Native search's 32-bit range");
      }
      const auto doc = static_cast<std::uint32_t>(doc_value);
      if (!s.live.contains(doc)) return Error("FTS contains an orphaned document; rebuild SQLite FTS first");
      // A new entry starts whenever the term differs from the previous row's. This relies on rows
      // arriving grouped by term; otherwise one term would be spread over several entries. It also
      // means the UTF-8 check runs once per entry, not once per row.
      if (s.terms.empty() || s.terms.back().term != term) {
        if (!is_valid_utf8(term)) {
          return Error(fmt::format(
              "torrent {} has a full-text term that is not valid UTF-8, which the Native search index cannot store",
              doc));
        }
        s.terms.push_back({std::string(term), Postings()});
        if (s.terms.size() % progress_every == 0) {
          QB_INFO(log::search, "Native search postings loaded", {"terms", s.terms.size()},
                  {"elapsed_seconds", seconds_since(started)});
        }
      }
      s.terms.back().postings.add(doc);
    }
  }

  for (std::size_t t = 0; t < s.terms.size(); ++t) {
    const auto& entry = s.terms[t];
    if (t % stop_check_every == 0 && stopped()) return stop_error();
    // Each term's postings are merged into the bitmaps of its first character and its first two:
    // `linux` counts under `l` and `li`, a lone `a` only under `a`. Lengths are in characters, not
    // bytes, so a multibyte character is not split.
    for (std::size_t chars = 1; chars <= 2; ++chars) {
      if (chars == 2 && char_count(entry.term) < 2) break;
      std::string_view prefix = first_chars(entry.term, chars);
      auto it = s.prefixes.find(std::string(prefix));
      if (it == s.prefixes.end()) it = s.prefixes.emplace(std::string(prefix), Bitmap()).first;
      entry.postings.add_to(it->second, nullptr);
    }
  }

  const auto n = static_cast<std::uint32_t>(s.documents.size());
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    // A running sort is not interrupted, so a stop request can wait for as long as one sort takes.
    if (stopped()) return stop_error();
    auto& order = s.sort_orders[k];
    order.resize(n);
    for (std::uint32_t p = 0; p < n; ++p) order[p] = p;
    const auto& docs = s.documents;
    // Positions are sorted, not the documents, so all orders share one document list. If an order
    // puts the highest value first, documents with the values 5, 9 and 7 give 1, 2, 0.
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return compare_documents(docs[a], docs[b], k) < 0; });
    QB_INFO(log::search, "Native search order built", {"sort", k}, {"elapsed_seconds", seconds_since(started)});
  }
  // Last look at the stop request, since `finish_index` is not given the token.
  if (stopped()) return stop_error();
  return finish_index(std::move(s));
}

}  // namespace qb
