#include "search/query.hpp"

#include <algorithm>
#include <limits>

#include "common/info_hash.hpp"
#include "db/category.hpp"
#include "db/connection.hpp"
#include "db/split_words.hpp"
#include "search/sync.hpp"

namespace qb {

namespace {

constexpr std::uint64_t max_limit = 100;
constexpr std::uint64_t max_offset = 10000;
constexpr std::size_t range_cancel_every = 256;
constexpr std::size_t walk_cancel_every = 1024;

Error cancelled() { return Error("search cancelled"); }

bool is_set(const std::optional<CancelFlag>& cancel) { return cancel && cancel->cancelled(); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<TermPostings>::const_iterator first_not_below(const SearchIndex& index, std::string_view term) {
  const auto& terms = index.base.terms;
  return std::lower_bound(terms.begin(), terms.end(), term,
                          [](const TermPostings& entry, std::string_view value) { return entry.term < value; });
}

std::size_t sort_mode_of(std::optional<std::string_view> sort, bool has_terms) {
  static constexpr std::string_view names[] = {"time", "seeders", "leechers", "size", "name"};
  if (sort) {
    for (std::size_t k = 0; k < std::size(names); ++k) {
      if (*sort == names[k]) return k;
    }
  }
  return has_terms ? 1 : 0;
}

Result<Bitmap> matches(const SearchIndex& index, std::string_view term, const std::optional<Bitmap>& candidates,
                       const std::optional<CancelFlag>& cancel) {
  const auto& overlay = index.overlay;
  const Bitmap* filter = candidates ? &*candidates : nullptr;
  if (char_count(term) < 3) {
    Bitmap out;
    if (auto it = index.base.prefixes.find(std::string(term)); it != index.base.prefixes.end()) {
      out = filter != nullptr ? it->second & *filter : it->second;
    }
    out -= overlay.superseded_postings;
    if (auto it = overlay.overlay_prefix_postings.find(term); it != overlay.overlay_prefix_postings.end()) {
      if (filter != nullptr) {
        out |= it->second & *filter;
      } else {
        out |= it->second;
      }
    }
    return out;
  }
  Bitmap base;
  std::size_t scanned = 0;
  for (auto it = first_not_below(index, term); it != index.base.terms.end() && starts_with(it->term, term); ++it) {
    if (scanned % range_cancel_every == 0 && is_set(cancel)) return cancelled();
    ++scanned;
    it->postings.add_to(base, filter);
  }
  base -= overlay.superseded_postings;
  for (auto it = overlay.overlay_term_postings.lower_bound(term);
       it != overlay.overlay_term_postings.end() && starts_with(it->first, term); ++it) {
    if (filter != nullptr) {
      base |= it->second & *filter;
    } else {
      base |= it->second;
    }
  }
  return base;
}

}  // namespace

const Document* find_document(const SearchIndex& index, std::uint32_t id) {
  const auto& overlay_documents = index.overlay.overlay_documents;
  if (auto it = overlay_documents.find(id); it != overlay_documents.end()) {
    return it->second ? &*it->second : nullptr;
  }
  if (auto position = document_position(index, id)) return &index.base.documents[*position];
  return nullptr;
}

TorrentSummary hit_from_document(const SearchIndex& index, std::uint32_t id) {
  const Document* d = find_document(index, id);
  QB_ASSERT(d != nullptr);
  auto non_negative = [](std::int64_t v) { return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v); };
  // Peer counts beyond 32 bits saturate, as the keyword search reads them.
  auto peers = [](std::int64_t v) {
    if (v < 0) return std::uint32_t{0};
    return static_cast<std::uint32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
  };
  TorrentSummary hit;
  hit.info_hash = hex_lower(std::string_view(reinterpret_cast<const char*>(d->info_hash.data()), d->info_hash.size()));
  hit.name = d->name;
  hit.total_size = non_negative(d->total_size);
  hit.file_count = non_negative(d->file_count);
  hit.category = d->category_id < category_count ? static_cast<Category>(d->category_id) : Category::unknown;
  hit.source = index.base.sources[d->source_id];
  hit.first_seen_at = d->first_seen_at;
  hit.updated_at = d->updated_at;
  hit.seeders = peers(d->seeders);
  hit.leechers = peers(d->leechers);
  return hit;
}

std::uint64_t estimate_matches(const SearchIndex& index, std::string_view term) {
  const auto& overlay = index.overlay;
  std::uint64_t total = 0;
  if (char_count(term) < 3) {
    if (auto it = index.base.prefixes.find(std::string(term)); it != index.base.prefixes.end()) {
      total += it->second.cardinality();
    }
    if (auto it = overlay.overlay_prefix_postings.find(term); it != overlay.overlay_prefix_postings.end()) {
      total += it->second.cardinality();
    }
    return total;
  }
  for (auto it = first_not_below(index, term); it != index.base.terms.end() && starts_with(it->term, term); ++it) {
    total += it->postings.count();
  }
  for (auto it = overlay.overlay_term_postings.lower_bound(term);
       it != overlay.overlay_term_postings.end() && starts_with(it->first, term); ++it) {
    total += it->second.cardinality();
  }
  return total;
}

Result<std::optional<std::vector<std::string>>> tokenize_words(Connection& connection,
                                                               const std::vector<std::string_view>& words) {
  QB_TRY(reset_tokenizer(connection));
  {
    auto insert = QB_TRY(connection.prepare_cached("INSERT INTO temp.native_tokenizer(rowid,name) VALUES(?1,?2)"));
    for (std::size_t i = 0; i < words.size(); ++i) {
      insert.reset();
      insert.bind_int64(1, static_cast<std::int64_t>(i + 1)).bind_text(2, words[i]);
      QB_TRY(insert.run());
    }
  }
  std::vector<std::vector<std::string>> lists(words.size());
  {
    auto vocab = QB_TRY(connection.prepare_cached("SELECT term, doc FROM temp.native_token_vocab"));
    while (QB_TRY(vocab.step())) {
      std::string_view term = QB_TRY(vocab.get_text(0));
      std::int64_t doc = QB_TRY(vocab.get_int64(1));
      if (doc < 1 || static_cast<std::uint64_t>(doc) > lists.size()) continue;
      lists[static_cast<std::size_t>(doc - 1)].emplace_back(term);
    }
  }
  std::vector<std::string> terms;
  terms.reserve(words.size());
  for (auto& list : lists) {
    if (list.size() != 1) return std::optional<std::vector<std::string>>();
    terms.push_back(std::move(list.front()));
  }
  return std::optional<std::vector<std::string>>(std::move(terms));
}

void select_top(const SearchIndex& index, std::vector<std::uint32_t>& ids, std::size_t k, std::size_t order) {
  order = std::min<std::size_t>(order, sort_order_count - 1);
  // Base documents rank by their precomputed place in the order; only overlay documents need comparing.
  const auto& overlay_documents = index.overlay.overlay_documents;
  const auto& ranks = index.sort_ranks[order];
  std::vector<std::pair<std::uint32_t, std::uint32_t>> base;  // (rank, id)
  std::vector<const Document*> others;
  base.reserve(ids.size());
  const Bitmap& superseded = index.overlay.superseded_documents;
  const bool has_overlay = !overlay_documents.empty();
  for (auto id : ids) {
    // Every overlay id is superseded: the bitmap test spares base ids a lookup in the overlay's map.
    if (has_overlay && superseded.contains(id)) {
      auto it = overlay_documents.find(id);
      QB_ASSERT(it != overlay_documents.end() && it->second.has_value());
      others.push_back(&*it->second);
      continue;
    }
    auto position = document_position(index, id);
    QB_ASSERT(position.has_value());
    base.emplace_back(ranks[*position], id);
  }
  if (base.size() > k) {
    std::nth_element(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(k), base.end());
    base.resize(k);
  }
  std::sort(base.begin(), base.end());
  ids.clear();
  if (others.empty()) {
    for (const auto& [rank, id] : base) ids.push_back(id);
    return;
  }
  std::vector<const Document*> docs = std::move(others);
  for (const auto& [rank, id] : base) docs.push_back(&index.base.documents[*document_position(index, id)]);
  auto less = [order](const Document* a, const Document* b) { return compare_documents(*a, *b, order) < 0; };
  if (docs.size() > k) {
    std::nth_element(docs.begin(), docs.begin() + static_cast<std::ptrdiff_t>(k), docs.end(), less);
    docs.resize(k);
  }
  std::sort(docs.begin(), docs.end(), less);
  for (const auto* d : docs) ids.push_back(d->id);
}

Result<std::optional<std::vector<TorrentSummary>>> query_search_index(const SearchIndex& index, Connection& connection,
                                                                      std::string_view text,
                                                                      std::optional<std::string_view> category,
                                                                      std::optional<std::string_view> sort,
                                                                      std::uint64_t limit, std::uint64_t offset,
                                                                      const std::optional<CancelFlag>& cancel) {
  using Answer = std::optional<std::vector<TorrentSummary>>;
  if (is_set(cancel)) return cancelled();
  const auto words = split_words(text, query_word_limit);
  std::vector<std::string> terms;
  if (!words.empty()) {
    auto tokenized = QB_TRY(tokenize_words(connection, words));
    if (!tokenized) return Answer();
    terms = std::move(*tokenized);
  }
  const std::size_t sort_mode = sort_mode_of(sort, !terms.empty());
  const auto& overlay = index.overlay;

  std::optional<Bitmap> candidates;
  if (category) {
    auto found = find_category(*category);
    if (!found) return Answer(std::vector<TorrentSummary>{});
    const auto c = static_cast<std::uint8_t>(*found);
    Bitmap set = index.base.categories[c];
    set -= overlay.superseded_documents;
    set |= overlay.overlay_categories[c];
    candidates = std::move(set);
  }

  if (terms.size() >= 2) {
    std::vector<std::pair<std::uint64_t, std::string>> costed;
    for (auto& term : terms) costed.emplace_back(estimate_matches(index, term), std::move(term));
    std::stable_sort(costed.begin(), costed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    terms.clear();
    for (auto& [cost, term] : costed) terms.push_back(std::move(term));
  }

  for (const auto& term : terms) {
    if (is_set(cancel)) return cancelled();
    Bitmap found = QB_TRY(matches(index, term, candidates, cancel));
    if (!candidates) found -= overlay.deleted_documents;
    candidates = std::move(found);
    if (candidates->empty()) return Answer(std::vector<TorrentSummary>{});
  }

  const std::uint64_t page_limit = limit == 0 ? 1 : std::min(limit, max_limit);
  const std::uint64_t page_offset = std::min(offset, max_offset);
  const auto k = static_cast<std::size_t>(page_limit + page_offset);

  std::vector<std::uint32_t> selected;
  if (candidates && candidates->cardinality() <= collect_threshold) {
    selected = candidates->to_vector();
    select_top(index, selected, k, sort_mode);
  } else {
    const Bitmap* filter = candidates ? &*candidates : nullptr;
    std::size_t step = 0;
    for (auto position : index.base.sort_orders[sort_mode]) {
      if (step % walk_cancel_every == 0 && is_set(cancel)) return cancelled();
      ++step;
      const std::uint32_t id = index.base.documents[position].id;
      if (overlay.superseded_documents.contains(id)) continue;
      if (filter != nullptr && !filter->contains(id)) continue;
      selected.push_back(id);
      if (selected.size() >= k) break;
    }
    step = 0;
    std::size_t appended = 0;
    for (const auto& key : overlay.overlay_sorts[sort_mode]) {
      if (appended >= k) break;
      if (step % walk_cancel_every == 0 && is_set(cancel)) return cancelled();
      ++step;
      if (filter != nullptr && !filter->contains(key.id)) continue;
      selected.push_back(key.id);
      ++appended;
    }
    // The base walk alone is already in order; only a merge with overlay ids needs ranking.
    if (appended > 0) select_top(index, selected, k, sort_mode);
  }

  std::vector<TorrentSummary> hits;
  for (std::size_t i = static_cast<std::size_t>(page_offset); i < selected.size() && hits.size() < page_limit; ++i) {
    hits.push_back(hit_from_document(index, selected[i]));
  }
  return Answer(std::move(hits));
}

}  // namespace qb
