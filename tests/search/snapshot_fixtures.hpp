/*
 * Builds search snapshots in memory for tests. A random snapshot gets its documents first, then
 * terms, then prefixes gathered from those terms, and last the parts derived from the documents.
 * Tests that fill a snapshot by hand use the same final step and must run it after the last
 * document is in place, because the sort orders hold positions in the document list.
 */
#pragma once

#include <algorithm>
#include <random>
#include <string>

#include "search/detail/index.hpp"
#include "search/index.hpp"

namespace qb::testing {

inline Document make_document(std::uint32_t id, std::string name, std::string updated = "2024-01-01T00:00:00Z") {
  Document d;
  d.id = id;
  // Only the low byte of the id is used, so ids 1 and 257 get equal hashes.
  d.info_hash.fill(static_cast<std::uint8_t>(id));
  d.name = std::move(name);
  d.updated_at_text = std::move(updated);
  return d;
}

// Fills live, categories and the five sort orders from the documents, as a build does.
inline void complete_snapshot(Snapshot& s) {
  s.live = Bitmap();
  for (auto& b : s.categories) b = Bitmap();
  for (const auto& d : s.documents) {
    s.live.add(d.id);
    // A foreign category has no bitmap; such a document still counts in live and in the sort
    // orders.
    if (d.category_id < foreign_category_id) s.categories[d.category_id].add(d.id);
  }
  for (std::size_t k = 0; k < sort_order_count; ++k) {
    auto& order = s.sort_orders[k];
    order.resize(s.documents.size());
    // Orders store positions, not ids: for documents 4 and 9 the entries are 0 and 1.
    for (std::uint32_t p = 0; p < order.size(); ++p) order[p] = p;
    std::sort(order.begin(), order.end(),
              [&](auto a, auto b) { return compare_documents(s.documents[a], s.documents[b], k) < 0; });
  }
}

// A consistent snapshot of `n` random documents with random terms and prefixes.
inline Snapshot random_snapshot(std::uint64_t seed, std::size_t n) {
  std::mt19937_64 random(seed);
  Snapshot s;
  s.identity = "0123456789abcdef0123456789abcdef";
  s.revision = static_cast<std::int64_t>(random() % 1000);
  s.sources = {"dht", "manual", "import", "zw\xC3\xA4i"};
  std::uint32_t id = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Steps of 1 to 7 keep ids unique and ascending, with gaps between them.
    id += 1 + static_cast<std::uint32_t>(random() % 7);
    Document d = make_document(id, "name " + std::to_string(random() % 50) + " \xC3\xA9t\xC3\xA9",
                               "2024-0" + std::to_string(1 + random() % 9) + "-01 10:00:00+00:00");
    for (auto& byte : d.info_hash) byte = static_cast<std::uint8_t>(random());
    d.first_seen_at =
        Timestamp{std::chrono::nanoseconds(static_cast<std::int64_t>(random() % 4'000'000'000'000'000'000))};
    d.updated_at = Timestamp{std::chrono::seconds(static_cast<std::int64_t>(random() % 4'000'000'000))};
    d.source_id = static_cast<std::uint32_t>(random() % s.sources.size());
    // The shift halves the range but keeps the sign, so negative sizes occur too.
    d.total_size = static_cast<std::int64_t>(random()) >> 1;
    d.file_count = static_cast<std::int64_t>(random() % 100);
    d.seeders = static_cast<std::int64_t>(random() % 10) - 2;
    d.leechers = static_cast<std::int64_t>(random() % 10);
    d.category_id = static_cast<std::uint8_t>(random() % 12);
    s.documents.push_back(std::move(d));
  }
  const char* words[] = {"a", "ab", "abc", "abd", "b", "\xC3\xA9t\xC3\xA9", "video", "zz", "zzz"};
  for (const char* w : words) {
    TermPostings t{w, {}};
    for (const auto& d : s.documents) {
      if (random() % 3 == 0) t.postings.add(d.id);
    }
    s.terms.push_back(std::move(t));
  }
  // Terms are kept in byte order, which puts the word starting with an accented letter after zzz.
  std::sort(s.terms.begin(), s.terms.end(), [](const auto& a, const auto& b) { return a.term < b.term; });
  for (const auto& t : s.terms) {
    // The term abc feeds the prefixes a and ab, while a feeds only itself. Counting characters,
    // not bytes, keeps a two-byte letter whole.
    for (std::size_t chars = 1; chars <= 2 && chars <= char_count(t.term); ++chars) {
      t.postings.add_to(s.prefixes[std::string(first_chars(t.term, chars))], nullptr);
    }
  }
  complete_snapshot(s);
  return s;
}

}  // namespace qb::testing
