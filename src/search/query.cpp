#include "search/query.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include <sqlite3.h>

#include "common/info_hash.hpp"
#include "db/category.hpp"
#include "db/connection.hpp"
#include "db/split_words.hpp"
#include "search/detail/index.hpp"
#include "search/detail/query.hpp"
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

// Removes `removed` from `target`. An andnot merges every array container of both sets; when `target` is much
// the smaller, intersecting first gallops through `removed` instead, so the cost follows `target`.
void subtract(Bitmap& target, const Bitmap& removed) {
  if (target.empty() || removed.empty()) return;
  if (target.cardinality() * 64 < removed.cardinality()) {
    target -= target & removed;
  } else {
    target -= removed;
  }
}

Result<Bitmap> matches(const SearchIndex& index, std::string_view term, const Bitmap* filter,
                       const std::optional<CancelFlag>& cancel) {
  const auto& overlay = index.overlay;
  if (char_count(term) < 3) {
    Bitmap out;
    if (auto it = index.base.prefixes.find(std::string(term)); it != index.base.prefixes.end()) {
      out = filter != nullptr ? it->second & *filter : it->second;
    }
    subtract(out, overlay.superseded_postings);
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
  subtract(base, overlay.superseded_postings);
  // The overlay's terms are gathered first and filtered once.
  Bitmap overlay_part;
  for (auto it = overlay.overlay_term_postings.lower_bound(term);
       it != overlay.overlay_term_postings.end() && starts_with(it->first, term); ++it) {
    overlay_part |= it->second;
  }
  if (filter != nullptr) overlay_part &= *filter;
  base |= overlay_part;
  return base;
}

// A base document of a run: its place in the order and its position in `documents`.
struct Ranked {
  std::uint32_t rank;
  std::uint32_t position;
  friend bool operator<(const Ranked& a, const Ranked& b) { return a.rank < b.rank; }
};

// The first `k` of two runs that are each in one order already: one pass, an integer comparison per step. An
// overlay document comes before the base document of rank r exactly when at most r base documents rank before it.
std::vector<std::uint32_t> merge_runs(const SearchIndex& index, const std::vector<Ranked>& base_run,
                                      const std::vector<const SortKey*>& overlay_run, std::size_t k) {
  std::vector<std::uint32_t> out;
  out.reserve(std::min(k, base_run.size() + overlay_run.size()));
  std::size_t i = 0;
  std::size_t j = 0;
  while (out.size() < k && (i < base_run.size() || j < overlay_run.size())) {
    if (i == base_run.size() || (j < overlay_run.size() && overlay_run[j]->base_rank <= base_run[i].rank)) {
      out.push_back(overlay_run[j++]->id);
    } else {
      out.push_back(index.base.documents[base_run[i++].position].id);
    }
  }
  return out;
}

// Looking an overlay id up costs about as much as this many steps of a walk over a run of the overlay's keys.
constexpr std::uint64_t walk_steps_per_lookup = 16;

// The keys of the first `k` overlay documents among `ids` (the overlay documents among `candidates`, all of
// `category` when one is given) in order, leaving out those that rank after the base document of rank `last_rank` when
// one is given (the page ends before them). Walking the overlay's keys (of that category) finds them after about k *
// size / m steps when the m ids are spread evenly through them, and stops at the keys beyond `last_rank`; it walks when
// that is cheaper than looking the m ids up, and gives up when ids that gather at the end make it long.
template <class ForEachId>
Result<std::vector<const SortKey*>> overlay_top(const SearchIndex& index, const Bitmap& candidates, std::uint64_t m,
                                                ForEachId&& for_each_id, std::optional<std::uint8_t> category,
                                                std::size_t k, std::size_t order,
                                                std::optional<std::uint32_t> last_rank,
                                                const std::optional<CancelFlag>& cancel) {
  std::vector<const SortKey*> out;
  if (m == 0) return out;
  const auto& overlay = index.overlay;
  const KeyRun& run = category ? overlay.overlay_category_runs[*category][order] : overlay.overlay_runs[order];
  const auto size = static_cast<double>(run.size());
  const std::uint64_t wanted = std::min<std::uint64_t>(k, m);
  const std::uint64_t budget = walk_steps_per_lookup * m;
  double expected = static_cast<double>(wanted) * size / static_cast<double>(m);
  if (last_rank) {
    const auto base = static_cast<double>(std::max<std::size_t>(index.base.documents.size(), 1));
    expected = std::max(expected, size * (static_cast<double>(*last_rank) + 1) / base);
  }
  if (expected <= static_cast<double>(budget)) {
    bool walked = true;  // found every wanted key within the budget
    std::uint64_t step = 0;
    Status status;
    run.for_each([&](const KeyRun::Entry& entry) {
      if (step == budget) {
        walked = false;
        return false;
      }
      if (step % walk_cancel_every == 0 && is_set(cancel)) {
        status = cancelled();
        return false;
      }
      ++step;
      if (last_rank && entry.base_rank > *last_rank) return false;
      if (!candidates.contains(entry.id)) return true;
      out.push_back(entry.key);
      return out.size() < wanted;
    });
    QB_TRY(std::move(status));
    if (walked) return out;
    out.clear();
  }
  for_each_id([&](std::uint32_t id) {
    const SortKey* key = overlay.overlay_keys.at(id)[order];
    if (!last_rank || key->base_rank <= *last_rank) out.push_back(key);
  });
  // Keys of different base ranks are in that order; the key order settles the rest.
  auto less = [](const SortKey* a, const SortKey* b) {
    return a->base_rank != b->base_rank ? a->base_rank < b->base_rank : SortKeyLess()(*a, *b);
  };
  if (out.size() > k) {
    std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(), less);
    out.resize(k);
  }
  std::sort(out.begin(), out.end(), less);
  return out;
}

// The first `k` of the base candidates of `base_run` (in order) and of the `m` overlay candidates among
// `candidates`, which `for_each_id` lists.
template <class ForEachId>
Result<std::vector<std::uint32_t>> merge_overlay(const SearchIndex& index, const std::vector<Ranked>& base_run,
                                                 const Bitmap& candidates, std::uint64_t m, ForEachId&& for_each_id,
                                                 std::optional<std::uint8_t> category, std::size_t k, std::size_t order,
                                                 const std::optional<CancelFlag>& cancel) {
  std::optional<std::uint32_t> last_rank;
  if (base_run.size() == k && k > 0) last_rank = base_run.back().rank;
  const auto overlay_run =
      QB_TRY(overlay_top(index, candidates, m, for_each_id, category, k, order, last_rank, cancel));
  return merge_runs(index, base_run, overlay_run, k);
}

// The first `k` of a candidate set in `order`: base ids ranked by their precomputed place, overlay ids in the
// overlay's own order, the two runs merged.
Result<std::vector<std::uint32_t>> collect_top(const SearchIndex& index, const Bitmap& candidates,
                                               std::optional<std::uint8_t> category, std::size_t k, std::size_t order,
                                               const std::optional<CancelFlag>& cancel) {
  const auto& overlay = index.overlay;
  const auto& ranks = index.sort_ranks[order];
  std::vector<Ranked> base_run;
  std::vector<std::uint32_t> overlay_ids;
  base_run.reserve(candidates.cardinality());
  candidates.for_each([&](std::uint32_t id) {
    auto position = document_position(index, id);
    // Candidates without a base document, or whose base document is superseded, are overlay documents.
    if (!position || overlay.superseded_positions.contains(*position)) {
      overlay_ids.push_back(id);
    } else {
      base_run.push_back({ranks[*position], *position});
    }
    return true;
  });
  if (base_run.size() > k) {
    std::nth_element(base_run.begin(), base_run.begin() + static_cast<std::ptrdiff_t>(k), base_run.end());
    base_run.resize(k);
  }
  std::sort(base_run.begin(), base_run.end());
  auto each_overlay_id = [&](auto&& f) {
    for (auto id : overlay_ids) f(id);
  };
  return merge_overlay(index, base_run, candidates, overlay_ids.size(), each_overlay_id, category, k, order, cancel);
}

// The base positions of `order`, or of one category's group of them.
std::span<const std::uint32_t> base_order(const SearchIndex& index, std::optional<std::uint8_t> category,
                                          std::size_t order) {
  if (!category) return index.base.sort_orders[order];
  const auto from = index.category_starts[*category];
  return std::span<const std::uint32_t>(index.category_orders[order])
      .subspan(from, index.category_starts[*category + 1] - from);
}

// The first `k` of a browse (no words) in `order`, of one category when one is given: every base document of the
// walked order that is not superseded, and every overlay document of the overlay's ordered set (of that
// category), merged as they are walked, so that each side is walked only as far as the page reaches.
Result<std::vector<std::uint32_t>> browse_top(const SearchIndex& index, std::optional<std::uint8_t> category,
                                              std::size_t k, std::size_t order,
                                              const std::optional<CancelFlag>& cancel) {
  const auto& overlay = index.overlay;
  const auto& documents = index.base.documents;
  const auto walked = base_order(index, category, order);
  std::vector<std::uint32_t> out;
  std::size_t i = 0;
  std::size_t step = 0;
  const auto& ranks = index.sort_ranks[order];
  // The overlay's keys, walked alongside. An overlay document comes before the base document of rank r exactly
  // when at most r base documents rank before it.
  KeyRun::Cursor cursor(category ? overlay.overlay_category_runs[*category][order] : overlay.overlay_runs[order]);
  const KeyRun::Entry* head = cursor.next();
  while (out.size() < k) {
    // The next base document that is not superseded.
    while (i < walked.size()) {
      if (step % walk_cancel_every == 0 && is_set(cancel)) return cancelled();
      ++step;
      if (!overlay.superseded_positions.contains(walked[i])) break;
      ++i;
    }
    if (i == walked.size() && head == nullptr) break;
    if (head != nullptr && (i == walked.size() || head->base_rank <= (category ? ranks[walked[i]] : i))) {
      out.push_back(head->id);
      head = cursor.next();
    } else {
      out.push_back(documents[walked[i++]].id);
    }
  }
  return out;
}

// The first `k` candidates in `order` by walking the precomputed order of the base (or of one category's group of
// it) up to `k` hits, merged with the first `k` overlay candidates.
Result<std::vector<std::uint32_t>> walk_top(const SearchIndex& index, const Bitmap& candidates,
                                            std::optional<std::uint8_t> category, std::size_t k, std::size_t order,
                                            const std::optional<CancelFlag>& cancel) {
  const auto& overlay = index.overlay;
  const auto& ranks = index.sort_ranks[order];
  std::vector<Ranked> base_run;
  std::size_t step = 0;
  for (auto position : base_order(index, category, order)) {
    if (step % walk_cancel_every == 0 && is_set(cancel)) return cancelled();
    ++step;
    if (overlay.superseded_positions.contains(position)) continue;
    if (!candidates.contains(index.base.documents[position].id)) continue;
    base_run.push_back({ranks[position], position});
    if (base_run.size() >= k) break;
  }
  // The overlay's candidates are listed only when they are looked up rather than walked to.
  auto each_overlay_id = [&](auto&& f) {
    (candidates & overlay.superseded_documents).for_each([&](std::uint32_t id) {
      f(id);
      return true;
    });
  };
  return merge_overlay(index, base_run, candidates, candidates.and_cardinality(overlay.superseded_documents),
                       each_overlay_id, category, k, order, cancel);
}

}  // namespace

namespace {

// The current document of an id: the overlay's entry when it has one, else the base document.
const Document* find_document(const SearchIndex& index, std::uint32_t id) {
  const auto& overlay_documents = index.overlay.overlay_documents;
  if (auto it = overlay_documents.find(id); it != overlay_documents.end()) {
    return it->second ? &*it->second : nullptr;
  }
  if (auto position = document_position(index, id)) return &index.base.documents[*position];
  return nullptr;
}

}  // namespace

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

namespace {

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

}  // namespace

Result<std::optional<std::vector<std::string>>> tokenize_words(Connection& connection,
                                                               const std::vector<std::string_view>& words) {
  // The tokenizer of the index's full-text table, called as an insert into a table with it would call it, so the
  // words get exactly the terms the store holds, without writing a table for every search.
  fts5_api* api = nullptr;
  {
    auto find = QB_TRY(connection.prepare_cached("SELECT fts5(?1)"));
    find.bind_pointer(1, static_cast<void*>(&api), "fts5_api_ptr");
    QB_TRY(find.run());
  }
  void* tokenizer_data = nullptr;
  fts5_tokenizer tokenizer{};
  if (api == nullptr || api->xFindTokenizer(api, "unicode61", &tokenizer_data, &tokenizer) != SQLITE_OK) {
    return Error("FTS5 tokenizer unicode61 is not available");
  }
  const char* options[] = {"remove_diacritics", "2"};
  Fts5Tokenizer* instance = nullptr;
  if (int rc = tokenizer.xCreate(tokenizer_data, options, 2, &instance); rc != SQLITE_OK) {
    return Error(sqlite3_errstr(rc));
  }
  struct Destroy {
    const fts5_tokenizer& tokenizer;
    Fts5Tokenizer* instance;
    ~Destroy() { tokenizer.xDelete(instance); }
  } destroy{tokenizer, instance};
  auto collect = +[](void* context, int, const char* token, int size, int, int) {
    // An insert keeps at most this many bytes of a token.
    constexpr int max_token_bytes = 32768;
    static_cast<std::vector<std::string>*>(context)->emplace_back(token, std::min(size, max_token_bytes));
    return SQLITE_OK;
  };
  std::vector<std::string> terms;
  terms.reserve(words.size());
  std::vector<std::string> found;
  for (auto word : words) {
    if (word.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
      return Error(sqlite3_errstr(SQLITE_TOOBIG));
    found.clear();
    const int rc = tokenizer.xTokenize(instance, &found, FTS5_TOKENIZE_DOCUMENT, word.data(),
                                       static_cast<int>(word.size()), collect);
    if (rc != SQLITE_OK) return Error(sqlite3_errstr(rc));
    if (found.size() != 1) return std::optional<std::vector<std::string>>();
    terms.push_back(std::move(found.front()));
  }
  return std::optional<std::vector<std::string>>(std::move(terms));
}

void select_top(const SearchIndex& index, std::vector<std::uint32_t>& ids, std::size_t k, std::size_t order) {
  Bitmap set;
  for (auto id : ids) set.add(id);
  // Without a cancel flag nothing can fail.
  ids = *collect_top(index, set, std::nullopt, k, std::min<std::size_t>(order, sort_order_count - 1), std::nullopt);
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
  std::optional<std::uint8_t> category_id;
  const Bitmap* category_set = nullptr;  // filters the first term's matches in place of a copy
  if (category) {
    auto found = find_category(*category);
    if (!found) return Answer(std::vector<TorrentSummary>{});
    const auto c = static_cast<std::uint8_t>(*found);
    category_id = c;
    // A browse walks the category's own order instead of testing a candidate set.
    if (!terms.empty()) {
      category_set = overlay.overlay_documents.empty() ? &index.base.categories[c] : &overlay.current_categories[c];
    }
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
    const Bitmap* filter = candidates ? &*candidates : category_set;
    Bitmap found = QB_TRY(matches(index, term, filter, cancel));
    if (filter == nullptr) subtract(found, overlay.deleted_documents);
    candidates = std::move(found);
    if (candidates->empty()) return Answer(std::vector<TorrentSummary>{});
  }

  const std::uint64_t page_limit = limit == 0 ? 1 : std::min(limit, max_limit);
  const std::uint64_t page_offset = std::min(offset, max_offset);
  const auto k = static_cast<std::size_t>(page_limit + page_offset);

  std::vector<std::uint32_t> selected;
  if (terms.empty()) {
    // Every document of the walked order is a hit but the superseded ones: no candidate set to test.
    selected = QB_TRY(browse_top(index, category_id, k, sort_mode, cancel));
  } else if (candidates->cardinality() <= collect_threshold) {
    selected = QB_TRY(collect_top(index, *candidates, category_id, k, sort_mode, cancel));
  } else {
    selected = QB_TRY(walk_top(index, *candidates, category_id, k, sort_mode, cancel));
  }

  std::vector<TorrentSummary> hits;
  for (std::size_t i = static_cast<std::size_t>(page_offset); i < selected.size() && hits.size() < page_limit; ++i) {
    hits.push_back(hit_from_document(index, selected[i]));
  }
  return Answer(std::move(hits));
}

}  // namespace qb
