#include "auth/credential_check.hpp"

#include <optional>
#include <string>

#include "auth/basic_credentials.hpp"
#include "auth/login_memory.hpp"
#include "auth/password_hash.hpp"
#include "common/async/run_blocking.hpp"
#include "common/async/semaphore.hpp"
#include "common/async/timeout.hpp"

namespace qb::auth {

namespace {

constexpr std::size_t bcrypt_input_limit = 72;

}  // namespace

boost::asio::awaitable<CredentialCheck> check_credentials(const AuthState& state,
                                                          std::span<const std::string_view> authorization_values,
                                                          boost::asio::any_io_executor blocking,
                                                          std::chrono::steady_clock::time_point now,
                                                          const std::function<bool()>& pay_for_check,
                                                          std::chrono::steady_clock::duration wait) {
  // Only a request with exactly one value can pass, so only such a value is ever remembered.
  if (authorization_values.size() == 1 && state.logins->recalls(authorization_values.front(), now))
    co_return CredentialCheck::accepted;
  // Paid before anything else, so that a refusal, a wait or a busy answer all cost the client alike.
  if (pay_for_check && !pay_for_check()) co_return CredentialCheck::unpaid;

  auto credentials = basic_credentials(authorization_values);
  if (!credentials || state.users.empty()) co_return CredentialCheck::refused;

  // An unknown user is checked against the first entry, so it costs what a known one costs.
  auto found = state.users.find(credentials->user);
  bool known = found != state.users.end();
  std::shared_ptr<const std::string> hash = known ? found->second : state.users.begin()->second;

  // bcrypt ignores input past 72 bytes; such a password is refused before any work.
  if (hash->starts_with("$2") && credentials->password.size() > bcrypt_input_limit) co_return CredentialCheck::refused;

  auto admitted = state.admission->try_acquire();
  if (!admitted) co_return CredentialCheck::busy;
  auto turn = co_await state.verifications->acquire_until(async::deadline_after(wait));
  if (!turn) co_return CredentialCheck::busy;

  // A named job: g++ 12 copies a lambda temporary bitwise when it is a coroutine's argument inside co_await.
  auto job = [password = std::move(credentials->password), hash, known,
              permit = std::optional<async::Permit>(std::move(*turn))]() mutable {
    auto result = verify_password(password, *hash);
    permit.reset();  // the next check may start while this request finishes
    return known && result && *result;
  };
  bool matched = false;
  try {
    matched = co_await async::run_blocking(blocking, std::move(job));
  } catch (...) {
    co_return CredentialCheck::busy;
  }
  if (!matched) co_return CredentialCheck::refused;
  state.logins->remember(authorization_values.front(), now);
  co_return CredentialCheck::accepted;
}

}  // namespace qb::auth
