#include "search/key_run.hpp"

#include <algorithm>

#include "search/detail/index.hpp"
#include "search/index.hpp"

namespace qb {

namespace {

// Blocks split in two beyond this many entries: inserts move at most this many, walks stay in sequence.
constexpr std::size_t block_limit = 128;

// Keys in order never have falling base ranks, so the rank kept in the entry settles most comparisons without
// reading the key it points at.
bool entry_before(const KeyRun::Entry& entry, const SortKey& key) {
  if (entry.base_rank != key.base_rank) return entry.base_rank < key.base_rank;
  return SortKeyLess()(*entry.key, key);
}

}  // namespace

std::size_t KeyRun::block_for(const SortKey& key) const {
  auto it = std::partition_point(blocks_.begin(), blocks_.end(),
                                 [&](const std::vector<Entry>& block) { return entry_before(block.back(), key); });
  if (it == blocks_.end()) return blocks_.size() - 1;
  return static_cast<std::size_t>(it - blocks_.begin());
}

void KeyRun::insert(const SortKey* key) {
  const Entry entry{key, key->base_rank, key->id};
  if (blocks_.empty()) {
    blocks_.push_back({entry});
    ++size_;
    return;
  }
  const std::size_t b = block_for(*key);
  auto& block = blocks_[b];
  block.insert(std::lower_bound(block.begin(), block.end(), *key, entry_before), entry);
  ++size_;
  if (block.size() > block_limit) {
    std::vector<Entry> upper(block.begin() + static_cast<std::ptrdiff_t>(block.size() / 2), block.end());
    block.resize(block.size() / 2);
    blocks_.insert(blocks_.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(upper));
  }
}

void KeyRun::erase(const SortKey& key) {
  if (blocks_.empty()) return;
  const std::size_t b = block_for(key);
  auto& block = blocks_[b];
  auto it = std::lower_bound(block.begin(), block.end(), key, entry_before);
  if (it == block.end() || it->base_rank != key.base_rank || SortKeyLess()(key, *it->key)) return;
  block.erase(it);
  --size_;
  if (block.empty()) blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(b));
}

}  // namespace qb
