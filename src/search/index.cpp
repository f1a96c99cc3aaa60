/*
 * Implements the posting lists, the one document ranking, and the lookup tables of the in-memory
 * index. Documents and overlay keys are reduced to the same view and compared by the same
 * function, so sorted sets and `base_rank` agree on order. `finish_index` derives the id table,
 * ranks and category groups from a snapshot, and `base_rank` then relies on those ranks for its
 * starting point.
 */
#include "search/index.hpp"

#include <algorithm>

#include "common/ascii.hpp"
#include "db/split_words.hpp"
#include "search/detail/index.hpp"

namespace qb {

// ---- Postings ----

Postings::Postings(Bitmap bitmap) {
  if (bitmap.cardinality() <= inline_capacity) {
    // Relies on the vector being ascending, since `add` and `contains` search the inline ids by
    // bisection.
    for (auto id : bitmap.to_vector()) ids_[count_++] = id;
  } else {
    bitmap_ = std::make_unique<Bitmap>(std::move(bitmap));
  }
}

Postings::Postings(const Postings& other) : ids_(other.ids_), count_(other.count_) {
  if (other.bitmap_) bitmap_ = std::make_unique<Bitmap>(*other.bitmap_);
}

Postings& Postings::operator=(const Postings& other) {
  if (this != &other) {
    // The copy is complete before anything here changes, so a failed allocation leaves the old
    // contents in place.
    Postings copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void Postings::add(std::uint32_t id) {
  if (bitmap_) {
    bitmap_->add(id);
    return;
  }
  auto* end = ids_.data() + count_;
  auto* at = std::lower_bound(ids_.data(), end, id);
  if (at != end && *at == id) return;
  // A duplicate has already returned, so only a fifth distinct id gets here. The count drops to 0
  // because the bitmap now holds the inline ids too.
  if (count_ == inline_capacity) {
    auto bitmap = std::make_unique<Bitmap>();
    for (auto existing : ids_) bitmap->add(existing);
    bitmap->add(id);
    bitmap_ = std::move(bitmap);
    count_ = 0;
    return;
  }
  // Shifts the larger ids up one place, for which there is room below capacity: adding 5 to 3, 9
  // gives 3, 5, 9.
  std::move_backward(at, end, end + 1);
  *at = id;
  ++count_;
}

void Postings::add_to(Bitmap& target, const Bitmap* filter) const {
  if (bitmap_) {
    if (filter != nullptr) {
      target |= *bitmap_ & *filter;
    } else {
      target |= *bitmap_;
    }
    return;
  }
  for (auto id : inline_ids()) {
    if (filter == nullptr || filter->contains(id)) target.add(id);
  }
}

bool Postings::contains(std::uint32_t id) const {
  if (bitmap_) return bitmap_->contains(id);
  auto ids = inline_ids();
  return std::binary_search(ids.begin(), ids.end(), id);
}

Bitmap Postings::to_bitmap() const {
  if (bitmap_) return *bitmap_;
  Bitmap out;
  for (auto id : inline_ids()) out.add(id);
  return out;
}

// ---- Orders ----

namespace {

int compare_bytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

template <class T>
int compare_values(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_folded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Bytes compare unsigned, as memcmp and SQLite's BINARY collation compare them.
    const auto x = static_cast<unsigned char>(ascii_lower(a[i]));
    const auto y = static_cast<unsigned char>(ascii_lower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter comes first: "abc" before "ABCD".
  return compare_values(a.size(), b.size());
}

// What one sort order ranks a document by, without copying anything: made from the document or from its key.
struct SortView {
  std::uint8_t order = 0;
  std::string_view text;  // order 4: compared with A-Z folded, whether folded already or not
  std::int64_t number = 0;
  std::uint32_t id = 0;
};

// The view's text points into `document`, which must outlive it. Order 3 leaves the text empty, so
// equal sizes are settled by id alone.
SortView sort_view(const Document& document, std::size_t order) {
  SortView view{.order = static_cast<std::uint8_t>(std::min<std::size_t>(order, 4)), .id = document.id};
  switch (view.order) {
    case 0:
      view.text = document.updated_at_text;
      break;
    case 1:
      view.text = document.updated_at_text;
      view.number = document.seeders;
      break;
    case 2:
      view.text = document.updated_at_text;
      view.number = document.leechers;
      break;
    case 3:
      view.number = document.total_size;
      break;
    default:
      view.text = document.name;
      break;
  }
  return view;
}

SortView sort_view(const SortKey& key) {
  return SortView{.order = key.order, .text = key.text, .number = key.number, .id = key.id};
}

// The one ranking of every sort of the store: less (negative) means `a` comes first.
int compare_views(const SortView& a, const SortView& b) {
  if (a.order != b.order) return a.order < b.order ? -1 : 1;
  int c = 0;
  if (a.order == 4) {
    // Folding twice changes nothing, so a key's folded text and a document's name compare alike.
    c = compare_folded(a.text, b.text);
  } else {
    // Arguments are swapped to rank descending: larger numbers first, then greater text. Order 0
    // leaves both numbers at 0 and so falls through to the text.
    c = compare_values(b.number, a.number);
    if (c == 0) c = compare_bytes(b.text, a.text);
  }
  if (c != 0) return c;
  // The larger id comes first on a tie in every order, so documents with different ids never
  // compare equal and a sorted set keeps both.
  return compare_values(b.id, a.id);
}

}  // namespace

int compare_documents(const Document& a, const Document& b, std::size_t order) {
  return compare_views(sort_view(a, order), sort_view(b, order));
}

SortKey sort_key(const Document& document, std::size_t order) {
  const SortView view = sort_view(document, order);
  SortKey key;
  key.order = view.order;
  key.number = view.number;
  key.id = view.id;
  key.text = view.text;
  if (key.order == 4) {
    for (auto& ch : key.text) ch = ascii_lower(ch);
  }
  return key;
}

bool SortKeyLess::operator()(const SortKey& a, const SortKey& b) const {
  return compare_views(sort_view(a), sort_view(b)) < 0;
}

// ---- Finishing ----

namespace {

constexpr std::uint64_t dense_table_limit = 100'000'000;

}  // namespace

// Needs `documents` ascending by id and each sort order to hold every position once; neither is
// checked here.
SearchIndex finish_index(Snapshot snapshot) {
  SearchIndex index;
  index.base = std::move(snapshot);
  index.base.documents.shrink_to_fit();
  index.base.terms.shrink_to_fit();
  const auto& documents = index.base.documents;
  if (!documents.empty()) {
    const std::uint64_t largest = documents.back().id;
    // The table is made only when ids are dense enough: 1000 documents allow a largest id of 3024.
    // Otherwise `document_position` falls back to bisection.
    if (largest <= dense_table_limit && largest <= 2 * static_cast<std::uint64_t>(documents.size()) + 1024) {
      std::vector<std::uint32_t> table(largest + 1, no_position);
      for (std::size_t p = 0; p < documents.size(); ++p) table[documents[p].id] = static_cast<std::uint32_t>(p);
      index.dense_ids = std::move(table);
    }
  }
  std::array<std::uint32_t, category_count + 2> starts{};
  // Each count goes one slot to the right, so the running sum turns counts into starts: 3, 0 and 2
  // documents in categories 0 to 2 give 0, 3, 3, 5.
  for (const auto& d : documents) ++starts[std::min<std::size_t>(d.category_id, foreign_category_id) + 1];
  for (std::size_t c = 1; c < starts.size(); ++c) starts[c] += starts[c - 1];
  index.category_starts = starts;
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    const auto& order = index.base.sort_orders[k];
    auto& ranks = index.sort_ranks[k];
    ranks.assign(order.size(), 0);
    // The inverse of the order: positions 2, 0, 1 give ranks 1, 2, 0.
    for (std::uint32_t rank = 0; rank < order.size(); ++rank) ranks[order[rank]] = rank;
    auto& grouped = index.category_orders[k];
    grouped.assign(order.size(), 0);
    // A write cursor for each group. Filling in the sequence of `order` keeps every group sorted
    // the same way.
    auto next = starts;
    for (auto position : order) {
      grouped[next[std::min<std::size_t>(documents[position].category_id, foreign_category_id)]++] = position;
    }
  }
  index.current_revision = index.base.revision;
  index.index_bytes = 0;
  // Comes after the id table is in place, because the estimate counts it.
  index.estimated_memory_bytes = estimate_memory(index);
  return index;
}

std::optional<std::uint32_t> document_position(const SearchIndex& index, std::uint32_t id) {
  if (index.dense_ids) {
    const auto& table = *index.dense_ids;
    if (id < table.size() && table[id] != no_position) return table[id];
    return std::nullopt;
  }
  const auto& documents = index.base.documents;
  auto it = std::lower_bound(documents.begin(), documents.end(), id,
                             [](const Document& d, std::uint32_t value) { return d.id < value; });
  if (it == documents.end() || it->id != id) return std::nullopt;
  return static_cast<std::uint32_t>(it - documents.begin());
}

std::uint32_t base_rank(const SearchIndex& index, const Document& document, std::size_t order) {
  order = std::min<std::size_t>(order, sort_order_count - 1);
  const auto& positions = index.base.sort_orders[order];
  const auto& documents = index.base.documents;
  const std::size_t n = positions.size();
  // Whether the base document of rank r comes before `document`: true below the answer, false from it on.
  auto before = [&](std::size_t r) { return compare_documents(documents[positions[r]], document, order) < 0; };
  auto search = [&](std::size_t lo, std::size_t hi) {
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(mid)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return static_cast<std::uint32_t>(lo);
  };
  // A changed base document mostly stays near its old place (in the orders its change does not touch, exactly
  // there): gallop out from that place instead of searching the whole order.
  auto position = document_position(index, document.id);
  if (!position || n == 0) return search(0, n);
  // The rank of the stored version of this document, where the gallop begins.
  const std::size_t hint = index.sort_ranks[order][*position];
  std::size_t bound = 1;
  if (before(hint)) {
    std::size_t lo = hint + 1;
    // Everything below `lo` ranks before the document. From hint 10 it tests ranks 11, 13 and 17;
    // if 17 is the first to fail, the answer lies in 14 to 17.
    while (lo + bound <= n && before(lo + bound - 1)) {
      lo += bound;
      bound *= 2;
    }
    return search(lo, std::min(n, lo + bound - 1));
  }
  std::size_t hi = hint;
  // Rank `hi` does not come before the document. From hint 10 it tests 9, 7 and 3; if 3 comes
  // before, the answer lies in 4 to 7. An unchanged sort key stops at the first test and returns
  // the hint.
  while (hi >= bound && !before(hi - bound)) {
    hi -= bound;
    bound *= 2;
  }
  return search(hi >= bound ? hi - bound + 1 : 0, hi);
}

std::uint64_t estimate_memory(const SearchIndex& index) {
  std::uint64_t total = 0;
  for (const auto& d : index.base.documents) total += 152 + d.name.size() + d.updated_at_text.size();
  for (const auto& t : index.base.terms) {
    total += 64 + t.term.size();
    // Inline ids live inside the entry itself, so only a bitmap adds to the term's fixed share.
    if (!t.postings.is_inline()) total += 2 * t.postings.bitmap().portable_size() + 64;
  }
  for (const auto& [prefix, bitmap] : index.base.prefixes) total += 64 + prefix.size() + bitmap.portable_size();
  // Capacity, not size: reserved but unfilled entries take memory too.
  for (const auto& order : index.base.sort_orders) total += 4 * order.capacity();
  if (index.dense_ids) total += 4 * index.dense_ids->capacity();
  return total;
}

// ---- Characters ----

namespace {

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  // A stray continuation or invalid byte counts as one character, so `first_chars` moves forward
  // on malformed text too.
  return 1;
}

}  // namespace

std::string_view first_chars(std::string_view term, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < chars && at < term.size(); ++i) {
    at += sequence_length(static_cast<unsigned char>(term[at]));
  }
  // A sequence cut off at the end of the term can carry `at` past it, hence the clamp.
  return term.substr(0, std::min(at, term.size()));
}

std::size_t char_count(std::string_view term) { return utf8_char_count(term); }

}  // namespace qb
