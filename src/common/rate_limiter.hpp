#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qb {

// The admission check for traffic from outside: a token bucket per client address, keyed by the IPv4 address or by
// the IPv6 /64 prefix (an IPv4-mapped IPv6 address counts as its IPv4 address). Buckets start full, refill at
// `rate_per_second` up to `burst`, and one admitted check takes one token. At most `max_entries` addresses are
// tracked; a new address meeting a full table first discards every bucket untouched for `idle_timeout`, and is
// refused when that frees nothing. Safe to call from any thread; does no I/O.
class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  RateLimiter(double rate_per_second, double burst, std::size_t max_entries, Clock::duration idle_timeout);

  // The DHT query responder's limiter and the HTTP middleware's: counts per minute from the configuration.
  static std::shared_ptr<RateLimiter> for_dht(std::uint32_t packets_per_minute, std::uint32_t burst);
  static std::shared_ptr<RateLimiter> for_http(std::uint32_t requests_per_minute, std::uint32_t burst);

  // True when admitted (a token was taken). `now` is read from Clock by the caller, before the call.
  bool check(const std::array<std::uint8_t, 4>& ipv4, Clock::time_point now);
  bool check(const std::array<std::uint8_t, 16>& ipv6, Clock::time_point now);

  // Any address type shaped like boost::asio::ip::address.
  template <class Address>
  requires requires(const Address& a) {
    a.is_v4();
    a.to_v4().to_bytes();
    a.to_v6().to_bytes();
  }
  bool check(const Address& address, Clock::time_point now) {
    return address.is_v4() ? check(address.to_v4().to_bytes(), now) : check(address.to_v6().to_bytes(), now);
  }

  // Returns one token taken by an admitted check, up to `burst`; nothing when the address has no bucket.
  void give_back(const std::array<std::uint8_t, 4>& ipv4);
  void give_back(const std::array<std::uint8_t, 16>& ipv6);

  template <class Address>
  requires requires(const Address& a) {
    a.is_v4();
    a.to_v4().to_bytes();
    a.to_v6().to_bytes();
  }
  void give_back(const Address& address) {
    address.is_v4() ? give_back(address.to_v4().to_bytes()) : give_back(address.to_v6().to_bytes());
  }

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
  struct Bucket {
    Key key;
    double tokens;
    Clock::time_point last_refill;
  };
  using Order = std::list<Bucket>;

  static Key key_of(const std::array<std::uint8_t, 4>& ipv4);
  static Key key_of(const std::array<std::uint8_t, 16>& ipv6);
  bool check(Key key, Clock::time_point now);
  void give_back(Key key);
  void move_into_order(Order::iterator bucket, Clock::time_point now);

  const double rate_per_second_;
  const double burst_;
  const std::size_t max_entries_;
  const Clock::duration idle_timeout_;

  std::mutex mutex_;
  // Buckets sorted by last_refill, oldest first, so the idle ones are always a prefix.
  Order order_;
  std::unordered_map<Key, Order::iterator, KeyHash> buckets_;
};

}  // namespace qb
