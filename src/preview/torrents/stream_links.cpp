/*
 * Keeps a mutex-guarded map from random tokens to links that lapse at a set time. Callers pass in
 * the current time, so one `now` decides purging and expiry within a call. A lookup returns a
 * copy, so no caller holds a reference into the map once the lock is released.
 */
#include "preview/torrents/stream_links.hpp"

#include "common/secure_random.hpp"

namespace qb::preview {

bool is_link_token(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The caller must already hold `mutex_`; it is not recursive, so it cannot be locked again here.
void StreamLinks::purge_locked(Clock::time_point now) {
  std::erase_if(links_, [now](const auto& item) { return item.second.expires <= now; });
}

std::optional<StreamLinks::Created> StreamLinks::create(std::string source, std::uint64_t file,
                                                        std::chrono::seconds ttl, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  purge_locked(now);
  // Counted after the purge, so lapsed links do not use up the limit.
  if (links_.size() >= max_stream_links) return std::nullopt;
  std::string token;
  do {
    token = secure_random_token();
  } while (links_.contains(token));
  // The map gets a copy of the token because the original is moved into the result below.
  links_.emplace(token, StreamLink{std::move(source), now + ttl, file});
  return Created{std::move(token)};
}

std::optional<StreamLink> StreamLinks::lookup(std::string_view token, Clock::time_point now) {
  if (!is_link_token(token)) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = links_.find(std::string(token));
  if (it == links_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    links_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void StreamLinks::expire(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  purge_locked(now);
}

std::size_t StreamLinks::size() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

}  // namespace qb::preview
