#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qb {

struct SortKey;

// Keys of one sort order in that order, kept as a sequence of small sorted blocks of plain entries. Walking it
// reads memory in sequence where walking an ordered set's tree chases pointers from node to node, so a search
// can pass over many overlay documents to find the few it wants. The entries point at keys owned elsewhere
// (the overlay's ordered sets), which must outlive them. Every key's `base_rank` must be set, and keys in order
// never have falling base ranks: inserts and erases find their place by it first.
class KeyRun {
 public:
  struct Entry {
    const SortKey* key;
    std::uint32_t base_rank;
    std::uint32_t id;
  };

  // Adds a key that the run does not hold yet.
  void insert(const SortKey* key);
  // Removes the key equal to `key` (base rank included), if the run holds one.
  void erase(const SortKey& key);
  std::size_t size() const { return size_; }

  // Walks the entries in order, one per `next`, nullptr after the last.
  class Cursor {
   public:
    explicit Cursor(const KeyRun& run) : run_(&run) {}
    const Entry* next() {
      while (block_ < run_->blocks_.size()) {
        const auto& block = run_->blocks_[block_];
        if (index_ < block.size()) return &block[index_++];
        ++block_;
        index_ = 0;
      }
      return nullptr;
    }

   private:
    const KeyRun* run_;
    std::size_t block_ = 0;
    std::size_t index_ = 0;
  };

  // Calls `f(entry)` in order until it answers false.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& block : blocks_) {
      for (const auto& entry : block) {
        if (!f(entry)) return;
      }
    }
  }

 private:
  // The first block whose last key is not below `key`, or the last block.
  std::size_t block_for(const SortKey& key) const;

  std::vector<std::vector<Entry>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace qb
