#include "common/rate_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qb {

namespace {

using Clock = RateLimiter::Clock;

constexpr std::size_t dht_max_entries = 100000;
constexpr std::size_t http_max_entries = 50000;
constexpr auto idle_timeout = std::chrono::seconds(600);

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

bool RateLimiter::check(const std::array<std::uint8_t, 4>& ipv4, Clock::time_point now) {
  return check(key_of(ipv4), now);
}

bool RateLimiter::check(const std::array<std::uint8_t, 16>& ipv6, Clock::time_point now) {
  return check(key_of(ipv6), now);
}

void RateLimiter::give_back(const std::array<std::uint8_t, 4>& ipv4) { give_back(key_of(ipv4)); }

void RateLimiter::give_back(const std::array<std::uint8_t, 16>& ipv6) { give_back(key_of(ipv6)); }

void RateLimiter::give_back(Key key) {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(key);
  if (found == buckets_.end()) return;
  Bucket& bucket = *found->second;
  bucket.tokens = std::min(bucket.tokens + 1.0, burst_);
}

bool RateLimiter::check(Key key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto found = buckets_.find(key);
  if (found == buckets_.end()) {
    if (buckets_.size() >= max_entries_) {
      // The idle buckets are the oldest, at the front: discard them all, touching nothing else.
      while (!order_.empty() && since(order_.front().last_refill, now) >= idle_timeout_) {
        buckets_.erase(order_.front().key);
        order_.pop_front();
      }
      if (buckets_.size() >= max_entries_) return false;
    }
    auto bucket = order_.insert(order_.end(), Bucket{key, burst_, now});
    found = buckets_.emplace(key, bucket).first;
  }

  Bucket& bucket = *found->second;
  auto elapsed_ns = since(bucket.last_refill, now);
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed_ns);
  double elapsed = static_cast<double>(whole.count()) +
                   static_cast<double>(std::chrono::nanoseconds(elapsed_ns - whole).count()) / 1e9;
  double refilled = bucket.tokens + elapsed * rate_per_second_;
  bucket.tokens = std::isnan(refilled) ? burst_ : std::min(refilled, burst_);
  bucket.last_refill = now;
  move_into_order(found->second, now);

  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return true;
  }
  return false;
}

void RateLimiter::move_into_order(Order::iterator bucket, Clock::time_point now) {
  // Almost always the new place is the back; an instant that arrived late walks back past the later ones.
  auto pos = order_.end();
  while (pos != order_.begin()) {
    auto prev = std::prev(pos);
    if (prev != bucket && prev->last_refill <= now) break;
    pos = prev;
  }
  order_.splice(pos, order_, bucket);
}

}  // namespace qb
