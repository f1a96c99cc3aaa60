/*
 * Brings an index up to the database's revision by reading the change rows after its own revision
 * and applying them to the overlay. Reading needs a connection and a SyncStart but not the index;
 * applying needs the index but no connection, so a caller can read without holding the slot's
 * lock. SyncStart records what the reading was based on, and apply_pending_part refuses the
 * changes if the index no longer matches it. sync_search_index does both in one go, while larger
 * batches alternate read_pending_part and apply_pending_part. The counting functions at the end
 * let a caller measure the work first.
 */
#include "search/sync.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/connection.hpp"
#include "search/build.hpp"
#include "search/detail/build.hpp"
#include "search/detail/index.hpp"
#include "search/detail/sync.hpp"
#include "search/tracking.hpp"

namespace qb {

namespace {

// Removes `id` from the bitmap of `key` and the entry once its bitmap is empty; missing key or id is no error.
void remove_overlay_posting(std::map<std::string, Bitmap, std::less<>>& map, std::string_view key, std::uint32_t id) {
  auto it = map.find(key);
  if (it == map.end()) return;
  it->second.remove(id);
  if (it->second.empty()) map.erase(it);
}

void add_overlay_posting(std::map<std::string, Bitmap, std::less<>>& map, std::string_view key, std::uint32_t id) {
  auto it = map.find(key);
  if (it == map.end()) it = map.emplace(std::string(key), Bitmap()).first;
  it->second.add(id);
}

// Applies one change to the overlay. Without `terms` the text has not changed or the document is
// gone, so postings stay as they are and just the document entry is replaced. `change` is moved
// from and must not be applied again.
void apply_change(SearchIndex& index, PendingChange& change) {
  auto& overlay = index.overlay;
  const std::uint32_t id = change.id;
  if (change.terms) {
    // Marks the base postings of the id as replaced; from here on its terms come from the overlay.
    overlay.superseded_postings.add(id);
    if (auto old = overlay.overlay_terms_by_id.find(id); old != overlay.overlay_terms_by_id.end()) {
      // The old terms are all taken out before a new one goes in. Terms share prefixes: if old
      // "abc" were removed after new "abd" was added, the id would vanish from the prefix "ab"
      // although "abd" still needs it. Removing the same prefix twice does no harm.
      for (const auto& term : old->second) {
        remove_overlay_posting(overlay.overlay_term_postings, term, id);
        remove_overlay_posting(overlay.overlay_prefix_postings, first_chars(term, 1), id);
        // A term of one character is filed under its one-character prefix alone; the same test
        // guards the adding below, so both sides touch the same entries.
        if (char_count(term) >= 2) remove_overlay_posting(overlay.overlay_prefix_postings, first_chars(term, 2), id);
      }
      overlay.overlay_terms_by_id.erase(old);
    }
    for (const auto& term : *change.terms) {
      add_overlay_posting(overlay.overlay_term_postings, term, id);
      add_overlay_posting(overlay.overlay_prefix_postings, first_chars(term, 1), id);
      if (char_count(term) >= 2) add_overlay_posting(overlay.overlay_prefix_postings, first_chars(term, 2), id);
    }
    // Moves the list away, so it has to follow the loop that reads it. The stored list is what the
    // next change of this id uses to find the postings to remove.
    overlay.overlay_terms_by_id[id] = std::move(*change.terms);
  }
  set_overlay_document(index, id, std::move(change.document));
}

// Fills the term lists of the changes that asked for one (an empty list there). Documents go through the
// tokenizer in batches, each read back with one vocabulary scan: the same terms as tokenizing every document
// alone, without paying the scan once per document.
Status tokenize_changes(Connection& connection, std::vector<PendingChange>& pending,
                        const std::optional<CancelFlag>& cancel) {
  constexpr std::size_t batch = 4096;
  // Holds pointers into `pending`, which therefore must not grow or shrink until the function
  // returns.
  std::vector<PendingChange*> wanted;
  for (auto& change : pending) {
    if (change.terms) wanted.push_back(&change);
  }
  // 10000 wanted changes run as batches of 4096, 4096 and 1808. The tokenizer table is emptied
  // before each, so a vocabulary scan does not walk through the rows of earlier batches.
  for (std::size_t start = 0; start < wanted.size(); start += batch) {
    const std::size_t end = std::min(wanted.size(), start + batch);
    QB_TRY(reset_tokenizer(connection));
    std::unordered_map<std::uint32_t, PendingChange*> by_id;
    for (std::size_t i = start; i < end; ++i) {
      if (cancel && cancel->cancelled()) return Error("search cancelled");
      auto row = QB_TRY(connection.prepare_cached("SELECT name, paths, category FROM torrents WHERE id=?1"));
      row.bind_int64(1, wanted[i]->id);
      if (!QB_TRY(row.step())) return Error("query returned no rows");
      const auto name = QB_TRY(row.get_text(0));
      const auto paths = QB_TRY(row.get_text(1));
      const auto category = QB_TRY(row.get_text(2));
      auto insert = QB_TRY(connection.prepare_cached(
          "INSERT INTO temp.native_tokenizer(rowid,name,paths,category) VALUES(?1,?2,?3,?4)"));
      insert.bind_int64(1, wanted[i]->id).bind_text(2, name).bind_text(3, paths).bind_text(4, category);
      QB_TRY(insert.run());
      // The table's rowid is the torrent id, which the vocabulary gives back as `doc`; this map
      // leads from there to the change that wants the terms.
      by_id.emplace(wanted[i]->id, wanted[i]);
    }
    auto vocab = QB_TRY(connection.prepare_cached("SELECT term, doc FROM temp.native_token_vocab"));
    while (QB_TRY(vocab.step())) {
      const auto term = QB_TRY(vocab.get_text(0));
      auto it = by_id.find(static_cast<std::uint32_t>(QB_TRY(vocab.get_int64(1))));
      if (it == by_id.end()) continue;
      auto& terms = *it->second->terms;
      // The vocabulary has a row for each occurrence of a term, and this check relies on a term's
      // rows coming together. Comparing with the last stored term is then enough to drop repeats:
      // a word found in both name and paths is stored once.
      if (terms.empty() || terms.back() != term) terms.emplace_back(term);
    }
  }
  return {};
}

}  // namespace

// Replaces the overlay's entry for one id and keeps the structures derived from it in step: sort
// keys, runs, category sets and the deleted and superseded sets. What the id contributed before is
// taken out first, then the new state is added; an empty `document` records a deletion. Postings
// are not touched here.
void set_overlay_document(SearchIndex& index, std::uint32_t id, std::optional<Document> document) {
  auto& overlay = index.overlay;
  auto& sorts = overlay.overlay_sorts;
  // The first overlay entry starts the current categories from a copy of the base's, and later
  // calls adjust that copy. The test depends on overlay_documents being filled at the very end of
  // this function.
  if (overlay.overlay_documents.empty()) overlay.current_categories = index.base.categories;
  const auto position = document_position(index, id);
  if (auto it = overlay.overlay_documents.find(id); it == overlay.overlay_documents.end()) {
    // First change of the id: its base document, if any, leaves its category.
    if (position && index.base.documents[*position].category_id < category_count) {
      overlay.current_categories[index.base.documents[*position].category_id].remove(id);
    }
  } else {
    if (const auto& old = it->second) {
      const bool categorized = old->category_id < category_count;
      const auto& keys = overlay.overlay_keys.at(id);
      // The runs were given pointers to keys that live in `sorts`, so they let go of a key before
      // `sorts` destroys it. In the other order they would hold a pointer to freed memory.
      for (std::size_t k = 0; k < sort_order_count; ++k) {
        overlay.overlay_runs[k].erase(*keys[k]);
        if (categorized) overlay.overlay_category_runs[old->category_id][k].erase(*keys[k]);
        sorts[k].erase(sorts[k].find(*keys[k]));
      }
      if (categorized) overlay.current_categories[old->category_id].remove(id);
      // Comes after the loop because `keys` refers into this entry.
      overlay.overlay_keys.erase(id);
    } else {
      // The id was recorded as deleted. If this change is a deletion again, the branch below adds
      // it back.
      overlay.deleted_documents.remove(id);
    }
  }
  if (document) {
    const bool categorized = document->category_id < category_count;
    auto& keys = overlay.overlay_keys[id];
    for (std::size_t k = 0; k < sort_order_count; ++k) {
      SortKey made = sort_key(*document, k);
      // Set before the key is inserted, as the stored key is const from then on.
      made.base_rank = base_rank(index, *document, k);
      // The address of the stored key is kept in overlay_keys and in the runs, so the container
      // behind `sorts` must not move its elements when others are added or removed.
      const SortKey* key = &*sorts[k].insert(std::move(made)).first;
      keys[k] = key;
      overlay.overlay_runs[k].insert(key);
      if (categorized) overlay.overlay_category_runs[document->category_id][k].insert(key);
    }
    if (categorized) overlay.current_categories[document->category_id].add(id);
  } else {
    overlay.deleted_documents.add(id);
  }
  overlay.superseded_documents.add(id);
  // An id the base does not hold has no position there to hide.
  if (position) overlay.superseded_positions.add(*position, index.base.documents.size());
  // Done last: it destroys the previous document, which `old` above refers to, and moves
  // `document`, whose category and keys were needed until here.
  overlay.overlay_documents.insert_or_assign(id, std::move(document));
}

// Leaves the connection with an empty tokenizer table and its vocabulary view, creating them on
// first use. Temporary tables belong to one connection, so this has to run on the one that does
// the tokenizing. With content='' the table keeps the token index but not the text, and delete-all
// clears such a table.
Status reset_tokenizer(Connection& connection) {
  // Three cached statements rather than one batch: the batch would be parsed again for every document.
  static constexpr std::string_view batch[] = {
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.native_tokenizer USING fts5("
      "name, paths, category, content='', tokenize='unicode61 remove_diacritics 2');",
      "CREATE VIRTUAL TABLE IF NOT EXISTS temp.native_token_vocab USING fts5vocab(temp, native_tokenizer, instance);",
      "INSERT INTO temp.native_tokenizer(native_tokenizer) VALUES('delete-all');",
  };
  for (auto sql : batch) {
    auto statement = QB_TRY(connection.prepare_cached(sql));
    QB_TRY(statement.run());
  }
  return {};
}

// Copies what a reader needs, so reading can add source names to its own list while the index
// stays as it is.
SyncStart sync_start(const SearchIndex& index) {
  return SyncStart{index.base.identity, index.base.revision, index.current_revision, index.base.sources,
                   index.catching_up};
}

// Sorts the database's revision into cases. For an index with base revision 10 and current
// revision 15: 8 is an error, 12 sets `ahead` with nothing to read, 15 has nothing to read, and 20
// reads the first part of the changes after 15. A missing or different identity is an error before
// revisions are compared, since revisions of two databases mean nothing to each other.
Result<PendingSync> read_pending_sync(SyncStart start, Connection& connection, const std::optional<CancelFlag>& cancel,
                                      std::size_t count) {
  auto tracking = QB_TRY(read_tracking_state(connection));
  if (!tracking.identity || !start.identity || *tracking.identity != *start.identity) {
    return Error("Native search cache belongs to another or untracked database; rebuild it");
  }
  const std::int64_t r = tracking.revision;
  const std::int64_t c = start.current_revision;
  if (r < start.base_revision) return Error("Native search cache is ahead of the source database; rebuild it");
  PendingSync pending;
  // Taken before the list is moved and before reading adds names to it; apply_pending_part uses it
  // to recognize the index's original list.
  pending.start_sources = start.sources.size();
  pending.start = std::move(start);
  pending.revision = r;
  pending.ahead = r < c;
  pending.read_through = c;
  pending.all_read = r <= c;
  if (!pending.all_read) QB_TRY(read_pending_part(pending, connection, cancel, count));
  return pending;
}

// True when the part in memory is used up and more rows remain. Reading earlier would lose
// changes, because read_pending_part replaces the current part.
bool needs_reading(const PendingSync& pending) {
  return !pending.all_read && pending.applied == pending.changes.size();
}

Status read_pending_part(PendingSync& pending, Connection& connection, const std::optional<CancelFlag>& cancel,
                         std::size_t count) {
  // The index's revision, not the end of the last part: text changes are judged against what the
  // index already holds.
  const std::int64_t c = pending.start.current_revision;
  std::vector<std::array<std::int64_t, 3>> rows;  // torrent id, text revision, revision
  {
    // Each change row carries a revision of its own, so the next part starts after the last revision read.
    auto changes =
        QB_TRY(connection.prepare_cached("SELECT torrent_id, text_revision, revision FROM native_search_changes\n"
                                         "WHERE revision > ?1 AND revision <= ?2 ORDER BY revision LIMIT ?3"));
    // A count too large for SQLite's signed integer, such as SIZE_MAX, becomes -1, which SQLite
    // takes as no limit.
    const auto limit = count >= static_cast<std::size_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(count);
    changes.bind_int64(1, pending.read_through).bind_int64(2, pending.revision).bind_int64(3, limit);
    while (QB_TRY(changes.step())) {
      rows.push_back({QB_TRY(changes.get_int64(0)), QB_TRY(changes.get_int64(1)), QB_TRY(changes.get_int64(2))});
    }
  }
  std::vector<std::string>& sources = pending.start.sources;
  std::vector<PendingChange> part;
  part.reserve(rows.size());
  {
    auto document =
        QB_TRY(connection.prepare_cached(fmt::format("SELECT {} FROM torrents WHERE id=?1", document_columns)));
    for (const auto& [torrent_id, text_revision, revision] : rows) {
      if (cancel && cancel->cancelled()) return Error("search cancelled");
      // Ids are stored in 32 bits, so a larger one would be cut down to the id of some other
      // torrent.
      if (torrent_id < 0 || torrent_id > 0xFFFFFFFFLL) {
        return Error("torrent id exceeds Native search's 32-bit range");
      }
      PendingChange change;
      change.id = static_cast<std::uint32_t>(torrent_id);
      // SQLite refuses to bind values to a statement that has been stepped and not reset. The
      // reset after the step also ends the read of this row before the next one.
      document.reset();
      document.bind_int64(1, torrent_id);
      // A change row whose torrent no longer exists leaves `document` empty, which is applied as a
      // deletion.
      if (QB_TRY(document.step())) change.document = QB_TRY(document_from_row(document, sources));
      document.reset();
      // The empty list asks tokenize_changes to fill it. With the index at 15, a change of
      // revision 18 whose text revision is 12 replaces the document but keeps its postings, which
      // spares the tokenizing.
      if (change.document && text_revision > c) change.terms.emplace();
      part.push_back(std::move(change));
    }
  }
  QB_TRY(tokenize_changes(connection, part, cancel));
  // Stored after reading and tokenizing have both succeeded, so on an error or a cancel the
  // previous part and read_through stay as they were.
  pending.changes = std::move(part);
  pending.applied = 0;
  if (!rows.empty()) pending.read_through = rows.back()[2];
  // A part shorter than asked for was the last. If exactly `count` rows came, one more read
  // follows and may find none, which also ends the batch; `count` must therefore be above zero.
  pending.all_read = rows.size() < count;
  return {};
}

// Applies up to `count` changes of the current part. It answers `moved` if the index is no longer
// the one the changes were read for, `partial` while changes are left, and `done` when the index
// stands at the new revision. current_revision stays put until the end, so a batch given up midway
// is read again from the old revision; applying a change twice just replaces the id's entry once
// more.
ApplyProgress apply_pending_part(SearchIndex& index, PendingSync& pending, std::size_t count) {
  const SyncStart& start = pending.start;
  if (index.base.identity != start.identity || index.base.revision != start.base_revision ||
      index.current_revision != start.current_revision) {
    return ApplyProgress::moved;
  }
  if (pending.applied_total == 0) {
    // Source ids handed out while reading count on the index's list being the start of the
    // reader's list. If the names differ, those ids would point at the wrong sources.
    if (index.catching_up != start.catching_up || index.base.sources.size() != pending.start_sources ||
        !std::equal(index.base.sources.begin(), index.base.sources.end(), start.sources.begin())) {
      return ApplyProgress::moved;
    }
    if (!index.catching_up && (pending.ahead || pending.revision == index.current_revision)) {
      return ApplyProgress::done;
    }
  } else if (!index.catching_up) {
    return ApplyProgress::moved;
  }
  // The working list only grows, each part's names after the last's.
  if (index.base.sources.size() != start.sources.size()) index.base.sources = start.sources;
  // The minimum is taken on the remainder, so a count of SIZE_MAX cannot overflow the sum: with
  // 300 of 1000 applied, it gives an end of 1000, and a count of 200 gives 500.
  const std::size_t end = pending.applied + std::min(count, pending.changes.size() - pending.applied);
  for (; pending.applied < end; ++pending.applied, ++pending.applied_total) {
    apply_change(index, pending.changes[pending.applied]);
  }
  index.catching_up = !pending.all_read || pending.applied < pending.changes.size();
  if (index.catching_up) return ApplyProgress::partial;
  pending.changes.clear();
  index.current_revision = pending.revision;
  QB_DEBUG(log::search, "Native search synchronized", {"revision", pending.revision},
           {"overlay_documents", index.overlay.overlay_documents.size()});
  return ApplyProgress::done;
}

// Answers true when the index stands at the revision the connection sees. False means it cannot
// answer for that revision, being midway through a batch or already past it, and the caller has to
// get its answer elsewhere.
Result<bool> sync_search_index(SearchIndex& index, Connection& connection, const std::optional<CancelFlag>& cancel) {
  // Halfway through a batch applied in parts, the index stands for no revision yet.
  if (index.catching_up) return false;
  auto pending = QB_TRY(read_pending_sync(sync_start(index), connection, cancel));
  if (pending.ahead) return false;
  // The start was taken from this same index a moment ago, so while the caller keeps others off it
  // the result cannot be `moved`.
  apply_pending_part(index, pending, SIZE_MAX);
  return true;
}

namespace {

// The revisions whose change rows lie ahead of an index: after `from`, up to `to`, the revision the caller's read
// transaction sees (none when `to` is not above `from`).
struct ChangeSpan {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

// Applies the same identity and base revision rules as read_pending_sync, with the same messages,
// so counting and syncing refuse the same databases.
Result<ChangeSpan> span_ahead(const std::optional<std::string>& identity, std::int64_t base_revision,
                              std::int64_t current_revision, Connection& connection) {
  auto tracking = QB_TRY(read_tracking_state(connection));
  if (!tracking.identity || !identity || *tracking.identity != *identity) {
    return Error("Native search cache belongs to another or untracked database; rebuild it");
  }
  if (tracking.revision < base_revision) {
    return Error("Native search cache is ahead of the source database; rebuild it");
  }
  return ChangeSpan{current_revision, tracking.revision};
}

// The inner LIMIT ends the scan at `cap`, so the answer is at most `cap`: 5000 rows with a cap of
// 100 give 100. A caller cannot tell exactly 100 from more.
Result<std::uint64_t> count_rows(Connection& connection, ChangeSpan span, std::uint64_t cap) {
  if (span.to <= span.from || cap == 0) return 0;
  auto count = QB_TRY(connection.prepare_cached(
      "SELECT count(*) FROM (SELECT 1 FROM native_search_changes WHERE revision > ?1 AND revision <= ?2 LIMIT ?3)"));
  count.bind_int64(1, span.from).bind_int64(2, span.to);
  // Without the bound a very large cap would turn negative in the cast, and SQLite reads a
  // negative limit as none.
  count.bind_int64(3, static_cast<std::int64_t>(std::min<std::uint64_t>(cap, INT64_MAX)));
  if (!QB_TRY(count.step())) return Error("query returned no rows");
  return static_cast<std::uint64_t>(count.column_int64(0));
}

}  // namespace

Result<std::uint64_t> count_changes(const SyncStart& start, Connection& connection, std::uint64_t cap) {
  const auto span = QB_TRY(span_ahead(start.identity, start.base_revision, start.current_revision, connection));
  return count_rows(connection, span, cap);
}

// Answers without counting when it can. With the index at 100, the database at 150 and a limit of
// 64, at most 50 rows can lie ahead, so the answer is false at once. With the database at 300 it
// counts up to 65 rows, and finding 65 means true.
Result<bool> changes_exceed(const SearchIndex& index, Connection& connection, std::uint64_t limit) {
  const auto span = QB_TRY(span_ahead(index.base.identity, index.base.revision, index.current_revision, connection));
  // Every change row holds its own revision, so there are at most to - from of them.
  if (span.to <= span.from || static_cast<std::uint64_t>(span.to - span.from) <= limit) return false;
  // Counting one past the limit is enough to decide. The addition cannot wrap, because with the
  // largest possible limit the line above has already returned.
  return QB_TRY(count_rows(connection, span, limit + 1)) > limit;
}

// How many more documents the overlay may take: 990 under a ceiling of 1000 leave 10. An overlay
// at or past the ceiling gives 0, where a plain unsigned subtraction could wrap to a huge number.
std::uint64_t overlay_room(const SearchIndex& index) {
  const std::uint64_t overlay = index.overlay.overlay_documents.size();
  return overlay >= index.overlay_ceiling ? 0 : index.overlay_ceiling - overlay;
}

}  // namespace qb
