/*
 * Remembers authorization values that passed a check and lets concurrent requests share a check in
 * progress. visit() decides under the memory's lock whether a request is recalled, joins a running
 * check or starts one; whoever runs the check hands its result to finish(), which updates the
 * memory and then wakes the waiting requests through publish(). Each PendingCheck has its own
 * mutex, taken inside the memory's lock when joining, so code holding a check's mutex must not
 * call into the memory.
 */
#include "auth/login_memory.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/assert.hpp"
#include "common/async/channel.hpp"
#include "common/secure_random.hpp"

namespace qb::auth {

PendingCheck::PendingCheck(Clock::time_point started, bool renewal) : started_(started), renewal_(renewal) {}

void PendingCheck::join() {
  std::lock_guard lock(mutex_);
  ++waiting_;
}

void PendingCheck::leave() {
  {
    std::lock_guard lock(mutex_);
    if (waiting_ > 0) --waiting_;
    // A check is given up only when its last waiter leaves before hashing starts. Renewals run
    // without waiters, and a published or already unwanted check has nothing left to stop.
    if (waiting_ > 0 || hashing_ || renewal_ || outcome_ || unwanted_) return;
    unwanted_ = true;
  }
  // Outside the lock: stop callbacks run here, and they take the semaphore's lock.
  unwanted_source_.request_stop();
}

// Shares the mutex with leave(), so one of the two wins: either the check is unwanted and never
// hashes, or it hashes and leave() no longer gives it up.
bool PendingCheck::begin_hashing() {
  std::lock_guard lock(mutex_);
  if (unwanted_) return false;
  hashing_ = true;
  return true;
}

boost::asio::awaitable<std::optional<CheckOutcome>> PendingCheck::outcome(std::stop_token stop) {
  std::shared_ptr<async::Channel<CheckOutcome>> listener;
  {
    std::lock_guard lock(mutex_);
    if (outcome_) co_return *outcome_;
    listener = std::make_shared<async::Channel<CheckOutcome>>(1);
    // Registered under the same lock that publish() takes to set outcome_, so an outcome cannot
    // slip in between the test above and this line.
    listeners_.push_back(listener);
  }
  co_return co_await listener->receive(std::move(stop));
}

void PendingCheck::publish(CheckOutcome outcome) {
  std::vector<std::shared_ptr<async::Channel<CheckOutcome>>> listeners;
  {
    std::lock_guard lock(mutex_);
    // The first outcome stands; a later one is ignored.
    if (outcome_) return;
    outcome_ = outcome;
    listeners.swap(listeners_);
  }
  for (auto& listener : listeners) listener->try_send(outcome);
}

LoginMemoryLimits LoginMemoryLimits::with_lifetime(std::chrono::steady_clock::duration lifetime) {
  LoginMemoryLimits limits;
  limits.lifetime = lifetime;
  // A lifetime of 60 s gives 20 s, so a value checked at 0 s is renewed by a visit from 40 s on.
  limits.renew_within = lifetime / 3;
  return limits;
}

LoginMemory::LoginMemory(Limits limits) : limits_(limits), key_(secure_random_array<32>()) {}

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

// Needs mutex_ held. Stops at the first live entry, so an expired one behind it stays until it
// reaches the front or is replaced or forgotten.
void LoginMemory::drop_expired(Clock::time_point now) {
  while (!order_.empty() && order_.front().expires <= now) {
    entries_.erase(order_.front().digest);
    order_.pop_front();
  }
}

LoginMemory::Visit LoginMemory::visit(std::string_view authorization, Clock::time_point now) {
  // Hashed before locking: it reads only key_, and other threads need not wait for it.
  const Digest digest = digest_of(authorization);
  std::lock_guard lock(mutex_);
  drop_expired(now);
  auto running = checks_.find(digest);
  auto start = [&](bool renewal) {
    auto check = std::make_shared<PendingCheck>(now, renewal);
    check->digest_ = digest;
    checks_.emplace(digest, check);
    return check;
  };
  // Instants read on racing threads may arrive out of order, so an entry behind a live one may have expired too.
  if (auto found = entries_.find(digest); found != entries_.end() && found->second->expires > now) {
    // Only a renewal can be running while the value is recalled.
    if (running == checks_.end() && now >= found->second->expires - limits_.renew_within &&
        checks_.size() < limits_.max_checks)
      return {Step::renew, start(true)};
    return {Step::recalled, nullptr};
  }
  if (running != checks_.end()) {
    running->second->join();
    return {Step::wait, running->second};
  }
  // The limit counts renewals too, but joining a running check, handled above, is still possible
  // when it is reached.
  if (checks_.size() >= limits_.max_checks) return {Step::full, nullptr};
  auto check = start(false);
  // Counted before the lock is released, so a second request that joins and leaves at once cannot
  // bring the count to zero and end the check under its leader.
  check->join();
  return {Step::lead, check};
}

void LoginMemory::finish(const std::shared_ptr<PendingCheck>& check, CheckOutcome outcome) {
  {
    std::lock_guard lock(mutex_);
    auto running = checks_.find(check->digest_);
    // Makes a second finish() of the same check do nothing, even when a newer check of the same
    // value is running by then.
    if (running == checks_.end() || running->second != check) return;
    checks_.erase(running);
    // The lifetime runs from the check's start, not its end. The outcomes busy and dropped leave
    // any remembered entry as it is.
    if (outcome == CheckOutcome::passed) remember(check->digest_, check->started());
    // A renewal that fails takes the login out at once, rather than at its end.
    if (outcome == CheckOutcome::refused) forget(check->digest_);
  }
  // Runs after the memory's lock is released and the check is out of checks_, so a request told to
  // start over can begin a new check.
  check->publish(outcome);
}

void LoginMemory::remember(const Digest& digest, Clock::time_point checked) {
  Clock::time_point expires = checked + limits_.lifetime;
  if (auto found = entries_.find(digest); found != entries_.end()) {
    // A check that started earlier but finished later must not shorten the time already granted.
    expires = std::max(expires, found->second->expires);
    order_.erase(found->second);
    entries_.erase(found);
  }
  if (limits_.max_entries == 0) return;
  // The value's own old entry is gone by now, so a renewal in a full memory pushes out no other
  // value.
  if (entries_.size() >= limits_.max_entries) {
    entries_.erase(order_.front().digest);
    order_.pop_front();
  }
  // The list holds the entries and the map points into it; std::list iterators stay valid while
  // other entries come and go. Both must change together.
  order_.push_back(Entry{digest, expires});
  entries_.emplace(digest, std::prev(order_.end()));
}

void LoginMemory::forget(const Digest& digest) {
  auto found = entries_.find(digest);
  if (found == entries_.end()) return;
  order_.erase(found->second);
  entries_.erase(found);
}

std::size_t LoginMemory::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t LoginMemory::checks_in_flight() const {
  std::lock_guard lock(mutex_);
  return checks_.size();
}

}  // namespace qb::auth
