#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/timestamp.hpp"
#include "search/bitmap.hpp"
#include "search/key_run.hpp"

namespace qb {

// One torrent as the search store knows it; field order is the store file's order, but for `source_id`, kept
// beside `category_id` where it fills padding.
struct Document {
  std::uint32_t id = 0;
  std::array<std::uint8_t, 20> info_hash{};
  std::string name;
  std::string updated_at_text;  // the column's text byte for byte: the key of the time order
  Timestamp first_seen_at{};
  Timestamp updated_at{};
  std::int64_t total_size = 0;
  std::int64_t file_count = 0;
  std::int64_t seeders = 0;
  std::int64_t leechers = 0;
  std::uint32_t source_id = 0;
  std::uint8_t category_id = 0;  // 0..10 the category id; 11: a stored text that is none of the eleven

  friend bool operator==(const Document&, const Document&) = default;
};

inline constexpr std::uint8_t foreign_category_id = 11;
inline constexpr std::size_t sort_order_count = 5;
inline constexpr std::size_t category_count = 11;

// The ids of the documents holding one term: inline while there are at most four, else a bitmap.
class Postings {
 public:
  static constexpr std::size_t inline_capacity = 4;

  Postings() = default;
  explicit Postings(Bitmap bitmap);
  Postings(const Postings& other);
  Postings& operator=(const Postings& other);
  Postings(Postings&&) noexcept = default;
  Postings& operator=(Postings&&) noexcept = default;

  bool is_inline() const { return bitmap_ == nullptr; }
  // Inline ids, ascending.
  std::span<const std::uint32_t> inline_ids() const { return {ids_.data(), count_}; }
  const Bitmap& bitmap() const { return *bitmap_; }
  std::uint64_t count() const { return bitmap_ ? bitmap_->cardinality() : count_; }

  // Adds an id: an inline list of four turns into a bitmap on a fifth distinct id.
  void add(std::uint32_t id);
  // Adds every id to `target`, only those in `filter` when one is given.
  void add_to(Bitmap& target, const Bitmap* filter) const;
  bool contains(std::uint32_t id) const;
  Bitmap to_bitmap() const;

 private:
  std::unique_ptr<Bitmap> bitmap_;
  std::array<std::uint32_t, inline_capacity> ids_{};
  std::uint8_t count_ = 0;
};

struct TermPostings {
  std::string term;
  Postings postings;
};

// The persistent part of the store: what the file holds.
struct Snapshot {
  std::optional<std::string> identity;
  std::int64_t revision = 0;
  std::vector<Document> documents;  // strictly ascending by id
  std::vector<std::string> sources;
  std::vector<TermPostings> terms;  // strictly ascending by term bytes
  std::map<std::string, Bitmap> prefixes;
  std::array<Bitmap, category_count> categories;
  Bitmap live;
  std::array<std::vector<std::uint32_t>, sort_order_count> sort_orders;  // positions into `documents`
};

// The position of one overlay document in one sort order.
struct SortKey {
  std::uint8_t order = 0;
  std::string text;
  std::int64_t number = 0;
  std::uint32_t id = 0;
  // How many base documents rank before this one in its order, set when the key enters the overlay: a browse
  // merges the overlay's keys with the base's order by comparing this with a base document's place. Not part of
  // the ordering.
  std::uint32_t base_rank = 0;

  friend bool operator==(const SortKey&, const SortKey&) = default;
};

// The order of the overlay's sorted sets: the same ranking as `compare_documents` within one order.
struct SortKeyLess {
  bool operator()(const SortKey& a, const SortKey& b) const;
};

// A plain bit set over base positions: one bit per base document, allocated on the first addition.
class PositionSet {
 public:
  bool contains(std::uint32_t position) const {
    return position / 64 < words_.size() && (words_[position / 64] >> (position % 64) & 1) != 0;
  }
  void add(std::uint32_t position, std::size_t positions) {
    words_.resize((positions + 63) / 64);
    words_[position / 64] |= std::uint64_t{1} << (position % 64);
  }

 private:
  std::vector<std::uint64_t> words_;
};

// The changes applied since the snapshot; never written to a file.
struct IndexOverlay {
  IndexOverlay() = default;
  // Moves keep the sets' nodes, which the runs point into; a copy would point into its source.
  IndexOverlay(IndexOverlay&&) noexcept = default;
  IndexOverlay& operator=(IndexOverlay&&) noexcept = default;
  IndexOverlay(const IndexOverlay&) = delete;
  IndexOverlay& operator=(const IndexOverlay&) = delete;

  Bitmap superseded_documents;
  Bitmap superseded_postings;
  std::unordered_map<std::uint32_t, std::vector<std::string>> overlay_terms_by_id;
  // A hash map: nothing reads it in id order, and a search looks up the ids it ranks.
  std::unordered_map<std::uint32_t, std::optional<Document>> overlay_documents;
  std::map<std::string, Bitmap, std::less<>> overlay_term_postings;
  std::map<std::string, Bitmap, std::less<>> overlay_prefix_postings;
  std::array<std::set<SortKey, SortKeyLess>, sort_order_count> overlay_sorts;
  // Kept by the sync (`set_overlay_document`) so that a query never walks `overlay_documents`: the ids of each
  // category as the index reads now (the base's category set without the superseded ids, with the present overlay
  // documents of that category; made at the first change), and the ids whose entry is a deletion marker.
  std::array<Bitmap, category_count> current_categories;
  Bitmap deleted_documents;
  // The base positions of `superseded_documents`: a walk over a base order tests a bit of the position it holds.
  PositionSet superseded_positions;
  // overlay_runs[k]: the keys of `overlay_sorts[k]` again, for walks; overlay_category_runs[c][k]: those whose
  // document has `category_id` c (0 to 10), so that a search within a category walks its own.
  std::array<KeyRun, sort_order_count> overlay_runs;
  std::array<std::array<KeyRun, sort_order_count>, category_count> overlay_category_runs;
  // The keys of each present overlay document in `overlay_sorts`, one per order, by id.
  std::unordered_map<std::uint32_t, std::array<const SortKey*, sort_order_count>> overlay_keys;
};

// The ready store: the base snapshot, the dense id table, the overlay and the figures kept beside them.
struct SearchIndex {
  Snapshot base;
  std::optional<std::vector<std::uint32_t>> dense_ids;
  std::int64_t current_revision = 0;
  IndexOverlay overlay;
  std::uint64_t index_bytes = 0;
  std::uint64_t estimated_memory_bytes = 0;
  // sort_ranks[k][position]: where the base document at `position` stands in sort order k, so that ranking
  // base documents compares two integers instead of two documents. Not part of the memory estimate.
  std::array<std::vector<std::uint32_t>, sort_order_count> sort_ranks;
  // category_orders[k]: the positions of sort order k grouped by `category_id` (0 to 11), each group in order k;
  // group c spans [category_starts[c], category_starts[c + 1]). A search within one category walks its group
  // alone instead of skipping the other categories' documents. Not part of the memory estimate either.
  std::array<std::vector<std::uint32_t>, sort_order_count> category_orders;
  std::array<std::uint32_t, category_count + 2> category_starts{};
  // Set while a large batch of changes is applied in parts, the slot's lock let go between them: until the last
  // part, the index answers no search.
  bool catching_up = false;
  // The most overlay entries a catch-up may lead to: changes that would take the overlay further wait for a fold,
  // and searches answer from SQLite meanwhile. Set by the server's warm-up and refresh; unlimited elsewhere.
  std::uint64_t overlay_ceiling = UINT64_MAX;
};

inline constexpr std::uint32_t no_position = 0xFFFFFFFF;

}  // namespace qb
