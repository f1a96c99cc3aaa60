#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qb {

// The admission check for traffic from outside: a token bucket per client address, keyed by the IPv4 address or by
// the IPv6 /64 prefix (an IPv4-mapped IPv6 address counts as its IPv4 address). Buckets start full, refill at
// `rate_per_second` up to `burst`, and one admitted check takes one token. At most `max_entries` addresses are
// tracked. A bucket that has refilled to the burst is no different from a new one, and one untouched for
// `idle_timeout` is forgotten anyway: a new address meeting a full table first discards every such bucket, and is
// refused only when none is left. Safe to call from any thread; does no I/O.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double rate_per_second, double burst, std::size_t max_entries, Clock::duration idle_timeout);

  // The DHT query responder's limiter and the HTTP middleware's: counts per minute from the configuration.
  static std::shared_ptr<RateLimiter> for_dht(std::uint32_t packets_per_minute, std::uint32_t burst);
  static std::shared_ptr<RateLimiter> for_http(std::uint32_t requests_per_minute, std::uint32_t burst);
  // The HTTP server's second allowance per address, for reading embedded files and streams of running torrents:
  // 8 times the burst and 10 times the rate, so that raising the configured limits raises both.
  static std::shared_ptr<RateLimiter> for_http_reading(std::uint32_t requests_per_minute, std::uint32_t burst);

  // True when admitted (a token was taken). `now` is read from Clock by the caller, before the call.
  template <class Address>
  bool check(const Address& address, Clock::time_point now) {
    return take(key_of(address), now);
  }

  // The number of addresses tracked.
  std::size_t size() const;

 private:
  // An IPv4 address or an IPv6 /64 prefix; the two kinds never compare equal.
  struct Key {
    std::uint64_t bits;
    bool v6;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  // Keys by the instant from which their bucket may be dropped.
  using Order = std::multimap<Clock::time_point, Key>;
  struct Bucket {
    double tokens;
    Clock::time_point last_refill;
    Order::iterator place;
  };

  static Key key_of(const std::array<std::uint8_t, 4>& ipv4);
  static Key key_of(const std::array<std::uint8_t, 16>& ipv6);
  // Any address type shaped like boost::asio::ip::address.
  template <class Address>
  requires requires(const Address& a) {
    a.is_v4();
    a.to_v4().to_bytes();
    a.to_v6().to_bytes();
  }
  static Key key_of(const Address& address) {
    return address.is_v4() ? key_of(address.to_v4().to_bytes()) : key_of(address.to_v6().to_bytes());
  }

  // Refills (or makes) the key's bucket at `now` and takes a whole token if there is one.
  bool take(Key key, Clock::time_point now);
  // When the bucket is full again or has idled, whichever comes first.
  Clock::time_point droppable_at(const Bucket& bucket) const;

  const double rate_per_second_;
  const double burst_;
  const std::size_t max_entries_;
  const Clock::duration idle_timeout_;

  mutable std::mutex mutex_;
  std::unordered_map<Key, Bucket, KeyHash> buckets_;
  Order order_;
};

}  // namespace qb
