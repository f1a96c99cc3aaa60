#include "search/index.hpp"

#include <algorithm>

#include "db/split_words.hpp"

namespace qb {

// ---- Postings ----

Postings::Postings(Bitmap bitmap) {
  if (bitmap.cardinality() <= inline_capacity) {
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
  if (count_ == inline_capacity) {
    auto bitmap = std::make_unique<Bitmap>();
    for (auto existing : ids_) bitmap->add(existing);
    bitmap->add(id);
    bitmap_ = std::move(bitmap);
    count_ = 0;
    return;
  }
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

unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 0x20) : c; }

int compare_folded(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = fold(static_cast<unsigned char>(a[i]));
    unsigned char y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_values(a.size(), b.size());
}

}  // namespace

int compare_documents(const Document& a, const Document& b, std::size_t order) {
  int c = 0;
  switch (order) {
    case 0:
      c = compare_bytes(b.updated_at_text, a.updated_at_text);
      break;
    case 1:
    case 2: {
      c = order == 1 ? compare_values(b.seeders, a.seeders) : compare_values(b.leechers, a.leechers);
      if (c == 0) c = compare_bytes(b.updated_at_text, a.updated_at_text);
      break;
    }
    case 3:
      c = compare_values(b.total_size, a.total_size);
      break;
    default:
      c = compare_folded(a.name, b.name);
      break;
  }
  if (c != 0) return c;
  return compare_values(b.id, a.id);
}

namespace {

std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (auto& ch : out) ch = static_cast<char>(fold(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace

SortKey sort_key(const Document& document, std::size_t order) {
  SortKey key;
  key.order = static_cast<std::uint8_t>(std::min<std::size_t>(order, 4));
  key.id = document.id;
  switch (key.order) {
    case 0:
      key.text = document.updated_at_text;
      break;
    case 1:
      key.text = document.updated_at_text;
      key.number = document.seeders;
      break;
    case 2:
      key.text = document.updated_at_text;
      key.number = document.leechers;
      break;
    case 3:
      key.number = document.total_size;
      break;
    default:
      key.text = fold_ascii(document.name);
      break;
  }
  return key;
}

bool SortKeyLess::operator()(const SortKey& a, const SortKey& b) const {
  if (a.order != b.order) return a.order < b.order;
  if (a.order == 4) {
    int c = compare_bytes(a.text, b.text);
    if (c != 0) return c < 0;
    return a.id > b.id;
  }
  if (a.number != b.number) return a.number > b.number;
  int c = compare_bytes(a.text, b.text);
  if (c != 0) return c > 0;
  return a.id > b.id;
}

// ---- Finishing ----

namespace {

constexpr std::uint64_t dense_table_limit = 100'000'000;

}  // namespace

SearchIndex finish_index(Snapshot snapshot) {
  SearchIndex index;
  index.base = std::move(snapshot);
  index.base.documents.shrink_to_fit();
  index.base.terms.shrink_to_fit();
  const auto& documents = index.base.documents;
  if (!documents.empty()) {
    const std::uint64_t largest = documents.back().id;
    if (largest <= dense_table_limit && largest <= 2 * static_cast<std::uint64_t>(documents.size()) + 1024) {
      std::vector<std::uint32_t> table(largest + 1, no_position);
      for (std::size_t p = 0; p < documents.size(); ++p) table[documents[p].id] = static_cast<std::uint32_t>(p);
      index.dense_ids = std::move(table);
    }
  }
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    const auto& order = index.base.sort_orders[k];
    auto& ranks = index.sort_ranks[k];
    ranks.assign(order.size(), 0);
    for (std::uint32_t rank = 0; rank < order.size(); ++rank) ranks[order[rank]] = rank;
  }
  index.current_revision = index.base.revision;
  index.index_bytes = 0;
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

std::uint64_t estimate_memory(const SearchIndex& index) {
  std::uint64_t total = 0;
  for (const auto& d : index.base.documents) total += 152 + d.name.size() + d.updated_at_text.size();
  for (const auto& t : index.base.terms) {
    total += 64 + t.term.size();
    if (!t.postings.is_inline()) total += 2 * t.postings.bitmap().portable_size() + 64;
  }
  for (const auto& [prefix, bitmap] : index.base.prefixes) total += 64 + prefix.size() + bitmap.portable_size();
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
  return 1;
}

}  // namespace

std::string_view first_chars(std::string_view term, std::size_t chars) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < chars && at < term.size(); ++i) {
    at += sequence_length(static_cast<unsigned char>(term[at]));
  }
  return term.substr(0, std::min(at, term.size()));
}

std::size_t char_count(std::string_view term) { return utf8_char_count(term); }

}  // namespace qb
