#include "auth/login_memory.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <iterator>

#include "common/assert.hpp"
#include "common/secure_random.hpp"

namespace qb::auth {

LoginMemory::LoginMemory(Clock::duration lifetime, std::size_t max_entries)
    : lifetime_(lifetime), max_entries_(max_entries), key_(secure_random_array<32>()) {}

std::size_t LoginMemory::DigestHash::operator()(const Digest& digest) const {
  // The digest is keyed and uniform already: any of its bytes will do.
  std::size_t h = 0;
  std::memcpy(&h, digest.data(), sizeof h);
  return h;
}

LoginMemory::Digest LoginMemory::digest_of(std::string_view authorization) const {
  Digest out{};
  unsigned int length = 0;
  // HMAC over memory with a built-in digest cannot fail short of a broken crypto library.
  auto* done =
      HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
           reinterpret_cast<const unsigned char*>(authorization.data()), authorization.size(), out.data(), &length);
  QB_ASSERT(done != nullptr && length == out.size());
  return out;
}

void LoginMemory::drop_expired(Clock::time_point now) {
  while (!order_.empty() && order_.front().expires <= now) {
    entries_.erase(order_.front().digest);
    order_.pop_front();
  }
}

bool LoginMemory::recalls(std::string_view authorization, Clock::time_point now) {
  const Digest digest = digest_of(authorization);
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto found = entries_.find(digest);
  // Instants read on racing threads may arrive out of order, so an entry behind a live one may have expired too.
  return found != entries_.end() && found->second->expires > now;
}

void LoginMemory::remember(std::string_view authorization, Clock::time_point now) {
  if (max_entries_ == 0) return;
  const Digest digest = digest_of(authorization);
  std::lock_guard lock(mutex_);
  drop_expired(now);
  if (auto found = entries_.find(digest); found != entries_.end()) {
    order_.erase(found->second);
    entries_.erase(found);
  }
  if (entries_.size() >= max_entries_) {
    entries_.erase(order_.front().digest);
    order_.pop_front();
  }
  order_.push_back(Entry{digest, now + lifetime_});
  entries_.emplace(digest, std::prev(order_.end()));
}

std::size_t LoginMemory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace qb::auth
