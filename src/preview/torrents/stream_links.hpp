#pragma once

// Expiring links that stand for one file of one torrent, in memory only.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace qb::preview {

struct StreamLink {
  std::string source;  // the normalized magnet URI
  std::chrono::steady_clock::time_point expires;
  std::uint64_t file = 0;
};

inline constexpr std::size_t max_stream_links = 4096;

class StreamLinks {
 public:
  using Clock = std::chrono::steady_clock;

  struct Created {
    std::string token;
  };
  enum class Refusal { full };

  // Purges expired links, refuses when 4096 remain, else stores a fresh token for `ttl`.
  std::optional<Created> create(std::string source, std::uint64_t file, std::chrono::seconds ttl,
                                Clock::time_point now);
  // The link of a well-formed, known and unexpired token; an expired one is removed.
  std::optional<StreamLink> lookup(std::string_view token, Clock::time_point now);
  // Removes every link whose expiry is at or before `now`.
  void expire(Clock::time_point now);
  std::size_t size() const;

 private:
  void purge_locked(Clock::time_point now);
  mutable std::mutex mutex_;
  std::unordered_map<std::string, StreamLink> links_;
};

// Whether `token` is exactly 64 characters of 0-9 and a-f.
bool is_link_token(std::string_view token);

}  // namespace qb::preview
