#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/info_hash.hpp"

namespace qb {

// The crawler's short memory of info hashes already passed on: a hash is new again once its time to live has
// passed since it was admitted, and at most `capacity` hashes are held, the oldest leaving first.
// Owned by one task; not locked.
//
// Memory: a ring of (hash, instant) in admission order plus an open-addressing index of 32-bit ring positions,
// about 40 bytes per hash instead of the ~100 of a node-based map and queue.
class SeenHashSet {
 public:
  using clock = std::chrono::steady_clock;

  // A time to live beyond what the clock can represent never expires.
  SeenHashSet(std::size_t capacity, std::uint64_t ttl_seconds);

  // True when the hash was not admitted within the time to live; it is then admitted at `now`.
  // A hash sighted again keeps its first admission instant, so steady sightings do not keep it alive.
  bool insert(const InfoHash& hash, clock::time_point now);

  std::size_t size() const { return index_count_; }
  std::size_t memory_bytes() const;

 private:
  struct Slot {
    InfoHash hash;
    std::int64_t admitted;  // steady clock nanoseconds
  };
  static constexpr std::uint32_t empty = 0;  // index entries hold ring position + 1

  bool expired(std::int64_t admitted, std::int64_t now) const;
  void pop_oldest();
  void push_back(const InfoHash& hash, std::int64_t now);
  std::size_t home(const InfoHash& hash) const;
  std::size_t find(const InfoHash& hash) const;  // index position, or index_.size() when absent
  void erase_at(std::size_t pos);
  void place(std::uint32_t ring_pos);
  void rebuild_index(std::size_t index_size);

  std::size_t capacity_;
  std::int64_t ttl_ns_;  // < 0: never expires
  std::vector<Slot> ring_;
  std::size_t head_ = 0;
  std::size_t ring_count_ = 0;
  std::vector<std::uint32_t> index_;
  std::size_t index_count_ = 0;
  std::uint64_t key_[3];
};

}  // namespace qb
