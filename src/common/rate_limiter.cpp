#include "common/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace qb {

namespace {

using Clock = RateLimiter::Clock;

constexpr std::size_t dht_max_entries = 100000;
constexpr std::size_t http_max_entries = 50000;
constexpr auto idle_timeout = std::chrono::seconds(600);
// The reading allowance against the main one: a book opens with dozens of files and range reads at once.
constexpr double reading_burst_factor = 8;
constexpr double reading_rate_factor = 10;

// now - since, floored at zero: instants read on racing threads may arrive out of order.
Clock::duration since(Clock::time_point since, Clock::time_point now) {
  return now > since ? now - since : Clock::duration::zero();
}

std::uint64_t load_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

RateLimiter::RateLimiter(double rate_per_second, double burst, std::size_t max_entries, Clock::duration idle_timeout)
    : rate_per_second_(rate_per_second), burst_(burst), max_entries_(max_entries), idle_timeout_(idle_timeout) {}

std::shared_ptr<RateLimiter> RateLimiter::for_dht(std::uint32_t packets_per_minute, std::uint32_t burst) {
  return std::make_shared<RateLimiter>(static_cast<double>(packets_per_minute) / 60.0, static_cast<double>(burst),
                                       dht_max_entries, idle_timeout);
}

std::shared_ptr<RateLimiter> RateLimiter::for_http(std::uint32_t requests_per_minute, std::uint32_t burst) {
  return std::make_shared<RateLimiter>(static_cast<double>(requests_per_minute) / 60.0, static_cast<double>(burst),
                                       http_max_entries, idle_timeout);
}

std::shared_ptr<RateLimiter> RateLimiter::for_http_reading(std::uint32_t requests_per_minute, std::uint32_t burst) {
  return std::make_shared<RateLimiter>(reading_rate_factor * static_cast<double>(requests_per_minute) / 60.0,
                                       reading_burst_factor * static_cast<double>(burst), http_max_entries,
                                       idle_timeout);
}

std::size_t RateLimiter::KeyHash::operator()(const Key& key) const {
  // splitmix64's finaliser: /64 prefixes and IPv4 addresses differ mostly in a few bits.
  std::uint64_t z = key.bits + (key.v6 ? 0x9e3779b97f4a7c15ULL : 0);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(z ^ (z >> 31));
}

RateLimiter::Key RateLimiter::key_of(const std::array<std::uint8_t, 4>& ipv4) {
  return Key{load_be(ipv4.data(), 4), false};
}

RateLimiter::Key RateLimiter::key_of(const std::array<std::uint8_t, 16>& ipv6) {
  // ::ffff:a.b.c.d is the IPv4 client a.b.c.d seen through a dual-stack socket.
  static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(mapped_prefix), std::end(mapped_prefix), ipv6.begin())) {
    return Key{load_be(ipv6.data() + 12, 4), false};
  }
  return Key{load_be(ipv6.data(), 8), true};
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

Clock::time_point RateLimiter::droppable_at(const Bucket& bucket) const {
  if (bucket.tokens >= burst_) return bucket.last_refill;
  const double to_full = (burst_ - bucket.tokens) / rate_per_second_;
  const double idle = std::chrono::duration<double>(idle_timeout_).count();
  // A rate of zero (or not a number) never refills: such a bucket goes only when idle.
  if (!(to_full < idle)) return bucket.last_refill + idle_timeout_;
  return bucket.last_refill + std::chrono::ceil<Clock::duration>(std::chrono::duration<double>(to_full));
}

bool RateLimiter::take(Key key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(key);
  Order::node_type place;  // a tracked bucket's entry in the order, moved to its new instant without reallocating
  if (found == buckets_.end()) {
    if (buckets_.size() >= max_entries_) {
      // The buckets that carry no information are a prefix of the order: discard them all, touching nothing else.
      while (!order_.empty() && order_.begin()->first <= now) {
        buckets_.erase(order_.begin()->second);
        order_.erase(order_.begin());
      }
      if (buckets_.size() >= max_entries_) return false;
    }
    found = buckets_.emplace(key, Bucket{burst_, now, order_.end()}).first;
  } else {
    Bucket& bucket = found->second;
    auto elapsed_ns = since(bucket.last_refill, now);
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed_ns);
    double elapsed = static_cast<double>(whole.count()) +
                     static_cast<double>(std::chrono::nanoseconds(elapsed_ns - whole).count()) / 1e9;
    double refilled = bucket.tokens + elapsed * rate_per_second_;
    bucket.tokens = std::isnan(refilled) ? burst_ : std::min(refilled, burst_);
    bucket.last_refill = now;
    place = order_.extract(bucket.place);
  }

  Bucket& bucket = found->second;
  const bool whole_token = bucket.tokens >= 1.0;
  if (whole_token) bucket.tokens -= 1.0;
  if (place) {
    place.key() = droppable_at(bucket);
    bucket.place = order_.insert(std::move(place));
  } else {
    bucket.place = order_.emplace(droppable_at(bucket), key);
  }
  return whole_token;
}

}  // namespace qb
