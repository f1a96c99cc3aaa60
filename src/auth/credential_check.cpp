#include "auth/credential_check.hpp"

#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "auth/basic_credentials.hpp"
#include "auth/login_memory.hpp"
#include "auth/password_hash.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/spawn.hpp"
#include "common/async/timeout.hpp"
#include "common/log.hpp"

namespace qb::auth {

namespace asio = boost::asio;

namespace {

constexpr std::size_t bcrypt_input_limit = 72;

// What one password check hashes.
struct HashJob {
  std::string password;
  std::shared_ptr<const std::string> hash;
  bool known = false;
};

// None when the credentials are refused without hashing.
std::optional<HashJob> hash_job(const AuthState& state, std::span<const std::string_view> authorization_values) {
  auto credentials = basic_credentials(authorization_values);
  if (!credentials || state.users.empty()) return std::nullopt;
  // An unknown user is checked against the first entry, so it costs what a known one costs.
  auto found = state.users.find(credentials->user);
  const bool known = found != state.users.end();
  std::shared_ptr<const std::string> hash = known ? found->second : state.users.begin()->second;
  // bcrypt ignores input past 72 bytes; such a password is refused before any work.
  if (hash->starts_with("$2") && credentials->password.size() > bcrypt_input_limit) return std::nullopt;
  return HashJob{std::move(credentials->password), std::move(hash), known};
}

// Runs one check to its end, holding its admission permit, and tells the memory (and so every waiting request) how
// it ended, also when the task itself fails.
asio::awaitable<void> run_check(std::shared_ptr<LoginMemory> logins, std::shared_ptr<PendingCheck> check,
                                std::shared_ptr<async::Semaphore> verifications, asio::any_io_executor blocking,
                                HashJob job, async::Permit /*admitted*/,
                                std::chrono::steady_clock::time_point deadline) {
  // The admission permit is held by this frame until the check has ended.
  struct Finish {
    LoginMemory& logins;
    const std::shared_ptr<PendingCheck>& check;
    CheckOutcome outcome = CheckOutcome::busy;
    ~Finish() { logins.finish(check, outcome); }
  } finish{*logins, check};

  auto turn = co_await verifications->acquire_until(deadline, check->unwanted());
  if (!turn) {
    if (check->unwanted().stop_requested()) finish.outcome = CheckOutcome::dropped;
    co_return;
  }
  if (!check->begin_hashing()) {
    finish.outcome = CheckOutcome::dropped;
    co_return;
  }
  // A named job: g++ 12 copies a lambda temporary bitwise when it is a coroutine's argument inside co_await.
  auto hash = [job = std::move(job), permit = std::optional<async::Permit>(std::move(*turn))]() mutable {
    auto result = verify_password(job.password, *job.hash);
    permit.reset();  // the next check may start while this one finishes
    return job.known && result && *result;
  };
  bool matched = co_await async::run_blocking(blocking, std::move(hash));
  QB_DEBUG(log::api, "password checked", {"passed", matched}, {"renewal", check->renewal()});
  finish.outcome = matched ? CheckOutcome::passed : CheckOutcome::refused;
}

// Starts `check` as a task of its own on `executor`, so that it ends (and is remembered) whichever requests stay to
// wait for it. False when no admission permit is free: the check has not started.
bool start_check(const asio::any_io_executor& executor, const AuthState& state, std::shared_ptr<PendingCheck> check,
                 HashJob job, asio::any_io_executor blocking, std::chrono::steady_clock::duration wait) {
  auto admitted = state.admission->try_acquire();
  if (!admitted) return false;
  async::spawn_logged(executor,
                      run_check(state.logins, std::move(check), state.verifications, std::move(blocking),
                                std::move(job), std::move(*admitted), async::deadline_after(wait)),
                      log::api, "password check");
  return true;
}

// The request stops waiting for a check, whichever way it leaves.
struct Waiting {
  std::shared_ptr<PendingCheck> check;
  ~Waiting() { check->leave(); }
};

}  // namespace

asio::awaitable<CredentialCheck> check_credentials(const AuthState& state,
                                                   std::span<const std::string_view> authorization_values,
                                                   asio::any_io_executor blocking,
                                                   std::chrono::steady_clock::time_point now,
                                                   const std::function<bool()>& pay_for_check,
                                                   std::chrono::steady_clock::duration wait, std::stop_token stop) {
  // Paid before a check starts or once a shared one has refused, so that a refusal, a wait or a busy answer all
  // cost the client alike; a request that only waited for a check that passed pays nothing.
  auto paid = [&](CredentialCheck outcome) {
    return pay_for_check && !pay_for_check() ? CredentialCheck::unpaid : outcome;
  };
  // Only a request with exactly one value can pass, so only such a value is ever remembered or shared.
  if (authorization_values.size() != 1) co_return paid(CredentialCheck::refused);

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  while (true) {
    auto visit = state.logins->visit(authorization_values.front(), now);
    switch (visit.step) {
      case LoginMemory::Step::recalled:
        co_return CredentialCheck::accepted;
      case LoginMemory::Step::renew: {
        // Checked again before it lapses, so that a client in mid-use never meets the check; nobody waits for it.
        auto job = hash_job(state, authorization_values);
        if (!job) {
          state.logins->finish(visit.check, CheckOutcome::refused);
        } else if (!start_check(executor, state, visit.check, std::move(*job), blocking, wait)) {
          state.logins->finish(visit.check, CheckOutcome::dropped);
        }
        co_return CredentialCheck::accepted;
      }
      case LoginMemory::Step::full:
        co_return paid(CredentialCheck::busy);
      case LoginMemory::Step::lead: {
        Waiting waiting{visit.check};
        if (pay_for_check && !pay_for_check()) {
          // Others waiting may be other clients, who can pay: they start over.
          state.logins->finish(visit.check, CheckOutcome::dropped);
          co_return CredentialCheck::unpaid;
        }
        auto job = hash_job(state, authorization_values);
        if (!job) {
          state.logins->finish(visit.check, CheckOutcome::refused);
          co_return CredentialCheck::refused;
        }
        if (!start_check(executor, state, visit.check, std::move(*job), blocking, wait)) {
          state.logins->finish(visit.check, CheckOutcome::busy);
          co_return CredentialCheck::busy;
        }
        auto outcome = co_await visit.check->outcome(stop);
        // Abandoned (no reply goes out), or a check given up while this request still waited, which cannot be.
        if (!outcome || *outcome == CheckOutcome::dropped) co_return CredentialCheck::busy;
        if (*outcome == CheckOutcome::passed) co_return CredentialCheck::accepted;
        co_return *outcome == CheckOutcome::refused ? CredentialCheck::refused : CredentialCheck::busy;
      }
      case LoginMemory::Step::wait: {
        Waiting waiting{visit.check};
        auto outcome = co_await visit.check->outcome(stop);
        if (!outcome) co_return CredentialCheck::busy;  // abandoned: no reply goes out
        if (*outcome == CheckOutcome::passed) co_return CredentialCheck::accepted;
        if (*outcome == CheckOutcome::refused) co_return paid(CredentialCheck::refused);
        if (*outcome == CheckOutcome::busy) co_return paid(CredentialCheck::busy);
        break;  // dropped: start over
      }
    }
  }
}

}  // namespace qb::auth
