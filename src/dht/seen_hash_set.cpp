#include "dht/seen_hash_set.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "common/assert.hpp"
#include "common/secure_random.hpp"

namespace qb {

namespace {

// Up-front room is capped so that a large capacity does not reserve memory the crawler may never use.
constexpr std::size_t initial_room = 100000;
// Ring positions are 32-bit; far beyond what the memory of one machine holds at 32 bytes a slot.
constexpr std::size_t max_capacity = std::size_t{1} << 31;

std::int64_t ns_of(SeenHashSet::clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

SeenHashSet::SeenHashSet(std::size_t capacity, std::uint64_t ttl_seconds)
    : capacity_(std::clamp<std::size_t>(capacity, 1, max_capacity)) {
  constexpr auto max_seconds = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000000);
  ttl_ns_ = ttl_seconds > max_seconds ? -1 : static_cast<std::int64_t>(ttl_seconds) * 1000000000;
  for (auto& k : key_) k = secure_random_u64();
  std::size_t room = std::bit_ceil(std::min(capacity_, initial_room));
  ring_.resize(room);
  index_.assign(room * 2, empty);
}

bool SeenHashSet::expired(std::int64_t admitted, std::int64_t now) const {
  if (ttl_ns_ < 0) return false;
  std::int64_t age = now > admitted ? now - admitted : 0;
  return age >= ttl_ns_;
}

std::size_t SeenHashSet::home(const InfoHash& hash) const {
  std::uint64_t a, b;
  std::uint32_t c;
  std::memcpy(&a, hash.bytes.data(), 8);
  std::memcpy(&b, hash.bytes.data() + 8, 8);
  std::memcpy(&c, hash.bytes.data() + 16, 4);
  // Keyed with per-process random words: sampled hashes come from outside and must not be able to aim at one probe
  // run.
  std::uint64_t h = (a ^ key_[0]) * 0x9e3779b97f4a7c15ULL;
  h = (h ^ (b ^ key_[1])) * 0xc2b2ae3d27d4eb4fULL;
  h = (h ^ (c ^ key_[2])) * 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 31;
  return static_cast<std::size_t>(h) & (index_.size() - 1);
}

std::size_t SeenHashSet::find(const InfoHash& hash) const {
  std::size_t mask = index_.size() - 1;
  for (std::size_t pos = home(hash);; pos = (pos + 1) & mask) {
    std::uint32_t v = index_[pos];
    if (v == empty) return index_.size();
    if (ring_[v - 1].hash == hash) return pos;
  }
}

void SeenHashSet::erase_at(std::size_t pos) {
  // Backward-shift deletion keeps every probe run unbroken without tombstones.
  std::size_t mask = index_.size() - 1;
  std::size_t hole = pos;
  for (std::size_t next = (hole + 1) & mask; index_[next] != empty; next = (next + 1) & mask) {
    std::size_t want = home(ring_[index_[next] - 1].hash);
    // Move the entry back when the hole lies cyclically between its home and where it sits.
    if (((next - want) & mask) >= ((next - hole) & mask)) {
      index_[hole] = index_[next];
      hole = next;
    }
  }
  index_[hole] = empty;
  --index_count_;
}

void SeenHashSet::place(std::uint32_t ring_pos) {
  std::size_t mask = index_.size() - 1;
  std::size_t pos = home(ring_[ring_pos].hash);
  while (index_[pos] != empty) pos = (pos + 1) & mask;
  index_[pos] = ring_pos + 1;
  ++index_count_;
}

void SeenHashSet::rebuild_index(std::size_t index_size) {
  // Only live entries are indexed: a ring slot is live when the index would find that very slot for its hash.
  std::vector<std::uint32_t> live;
  live.reserve(index_count_);
  for (std::uint32_t v : index_)
    if (v != empty) live.push_back(v - 1);
  index_.assign(index_size, empty);
  index_count_ = 0;
  for (std::uint32_t p : live) place(p);
}

void SeenHashSet::pop_oldest() {
  if (ring_count_ == 0) return;
  std::size_t pos = find(ring_[head_].hash);
  // The hash may have been admitted again later; then its entry points elsewhere and stays.
  if (pos != index_.size() && index_[pos] - 1 == head_) erase_at(pos);
  head_ = (head_ + 1) & (ring_.size() - 1);
  --ring_count_;
}

void SeenHashSet::push_back(const InfoHash& hash, std::int64_t now) {
  if (ring_count_ == ring_.size()) {
    QB_ASSERT(ring_.size() < max_capacity * 2);
    std::vector<Slot> bigger(ring_.size() * 2);
    std::vector<std::uint32_t> moved(ring_.size());  // old position -> new position
    for (std::size_t i = 0; i < ring_count_; ++i) {
      std::size_t old = (head_ + i) & (ring_.size() - 1);
      bigger[i] = ring_[old];
      moved[old] = static_cast<std::uint32_t>(i);
    }
    for (auto& v : index_)
      if (v != empty) v = moved[v - 1] + 1;
    ring_ = std::move(bigger);
    head_ = 0;
    if (index_.size() < ring_.size() * 2) rebuild_index(ring_.size() * 2);
  }
  std::size_t tail = (head_ + ring_count_) & (ring_.size() - 1);
  ring_[tail] = Slot{hash, now};
  ++ring_count_;
  std::size_t pos = find(hash);
  if (pos != index_.size())
    index_[pos] = static_cast<std::uint32_t>(tail) + 1;  // a stale admission: the new slot takes over
  else
    place(static_cast<std::uint32_t>(tail));
}

bool SeenHashSet::insert(const InfoHash& hash, clock::time_point now_tp) {
  std::int64_t now = ns_of(now_tp);
  while (ring_count_ > 0 && expired(ring_[head_].admitted, now)) pop_oldest();
  std::size_t pos = find(hash);
  if (pos != index_.size() && !expired(ring_[index_[pos] - 1].admitted, now)) return false;
  while (index_count_ >= capacity_) pop_oldest();
  push_back(hash, now);
  return true;
}

std::size_t SeenHashSet::memory_bytes() const {
  return ring_.capacity() * sizeof(Slot) + index_.capacity() * sizeof(std::uint32_t);
}

}  // namespace qb
