#include "auth/credential_check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/detail/apr1_md5.hpp"
#include "common/async/semaphore.hpp"
#include "support/auth_fixture.hpp"
#include "support/process.hpp"

namespace qb::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using test::alice_bcrypt;
using test::basic;

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point t0{std::chrono::hours(1000)};

CredentialCheck run_check(const AuthState& state, const std::vector<std::string>& headers,
                          asio::any_io_executor blocking, Clock::time_point now = t0,
                          const std::function<bool()>& pay = {}, std::chrono::milliseconds wait = 5s) {
  std::vector<std::string_view> views(headers.begin(), headers.end());
  asio::io_context io;
  auto result = asio::co_spawn(io, check_credentials(state, views, blocking, now, pay, wait), asio::use_future);
  io.run();
  return result.get();
}

class CredentialCheckTest : public ::testing::Test {
 protected:
  CredentialCheckTest() {
    // "alice" sorts first, so an unknown user is checked against her bcrypt hash.
    state_ = test::auth_state({{"alice", alice_bcrypt},
                               {"bob", detail::apr1_md5("bob-pw", "salt")},
                               {"long", detail::apr1_md5(std::string(100, 'l'), "s")}});
  }

  CredentialCheck check(const std::vector<std::string>& headers, std::chrono::milliseconds wait = 5s) {
    return run_check(state_, headers, pool_.get_executor(), t0, {}, wait);
  }

  AuthState state_;
  asio::thread_pool pool_{2};
};

TEST_F(CredentialCheckTest, Outcomes) {
  struct Case {
    std::vector<std::string> headers;
    CredentialCheck expected;
  };
  const std::vector<Case> cases = {
      {{basic("alice:alice-pw")}, CredentialCheck::accepted},
      {{basic("bob:bob-pw")}, CredentialCheck::accepted},
      {{basic("long:" + std::string(100, 'l'))}, CredentialCheck::accepted},  // APR1 has no length limit
      {{basic("alice:wrong")}, CredentialCheck::refused},
      {{basic("alice:")}, CredentialCheck::refused},
      {{basic("bob:alice-pw")}, CredentialCheck::refused},
      {{basic("mallory:alice-pw")}, CredentialCheck::refused},  // the first user's password, but unknown user
      {{}, CredentialCheck::refused},
      {{basic("alice:alice-pw"), basic("alice:alice-pw")}, CredentialCheck::refused},
      {{"Basic !!!!"}, CredentialCheck::refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check(c.headers), c.expected) << (c.headers.empty() ? "" : c.headers[0]);
  }
  EXPECT_EQ(state_.admission->available(), admission_permits);
  EXPECT_EQ(state_.verifications->available(), verification_permits);
}

TEST_F(CredentialCheckTest, LongBcryptPasswordIsRefusedBeforeAnyPermit) {
  // With every verification permit taken, reaching the hash stage would answer busy.
  std::vector<async::Permit> held;
  for (std::size_t i = 0; i < verification_permits; ++i) held.push_back(*state_.verifications->try_acquire());
  EXPECT_EQ(check({basic("alice:" + std::string("alice-pw") + std::string(65, 'x'))}), CredentialCheck::refused);
  // 72 bytes still go to the hash (and find no permit); an unknown user is hashed too.
  EXPECT_EQ(check({basic("alice:" + std::string(72, 'x'))}, 0ms), CredentialCheck::busy);
  EXPECT_EQ(check({basic("mallory:x")}, 0ms), CredentialCheck::busy);
  EXPECT_EQ(state_.admission->available(), admission_permits);
}

TEST_F(CredentialCheckTest, FullAdmissionAnswersBusyAtOnce) {
  std::vector<async::Permit> held;
  for (std::size_t i = 0; i < admission_permits; ++i) held.push_back(*state_.admission->try_acquire());
  EXPECT_EQ(check({basic("bob:bob-pw")}), CredentialCheck::busy);
  held.pop_back();
  EXPECT_EQ(check({basic("bob:bob-pw")}), CredentialCheck::accepted);
}

TEST_F(CredentialCheckTest, WaitsForAVerificationPermitUntilItsDeadline) {
  std::vector<async::Permit> held;
  for (std::size_t i = 0; i < verification_permits; ++i) held.push_back(*state_.verifications->try_acquire());
  EXPECT_EQ(check({basic("bob:bob-pw")}, 50ms), CredentialCheck::busy);
  EXPECT_EQ(state_.admission->available(), admission_permits);

  // A permit that frees while the request waits lets it through.
  std::vector<std::string> headers{basic("bob:bob-pw")};
  std::vector<std::string_view> views(headers.begin(), headers.end());
  asio::io_context io;
  asio::steady_timer release(io, 100ms);
  release.async_wait([&](boost::system::error_code) { held.pop_back(); });
  auto result =
      asio::co_spawn(io, check_credentials(state_, views, pool_.get_executor(), t0, {}, 30s), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), CredentialCheck::accepted);
}

// Whether a step was checked shows in whether it paid for the check.
TEST_F(CredentialCheckTest, RecallsPassedLoginsForAMinute) {
  state_.logins = std::make_shared<LoginMemory>(60s, 2);
  const std::string alice = basic("alice:alice-pw");
  const std::string bob = basic("bob:bob-pw");
  using enum CredentialCheck;
  struct Step {
    std::string header;
    Clock::duration at;
    CredentialCheck expected;
    bool checked;
  };
  const std::vector<Step> steps = {
      {alice, 0s, accepted, true},
      {alice, 10s, accepted, false},
      // Refusals are never remembered, not even an unknown user whose password matches the hash it is tried on.
      {basic("alice:wrong"), 10s, refused, true},
      {basic("alice:wrong"), 11s, refused, true},
      {basic("mallory:alice-pw"), 11s, refused, true},
      {basic("mallory:alice-pw"), 11s, refused, true},
      // The same login written another way is another value.
      {"basic " + alice.substr(6), 12s, accepted, true},
      // A third value pushes out the oldest.
      {bob, 13s, accepted, true},
      {alice, 14s, accepted, true},
      {bob, 15s, accepted, false},
      // Recalled until a minute after the check that passed it.
      {alice, 74s - 1ms, accepted, false},
      {alice, 74s, accepted, true},
      {alice, 75s, accepted, false},
  };
  for (const auto& step : steps) {
    int paid = 0;
    auto outcome = run_check(state_, {step.header}, pool_.get_executor(), t0 + step.at, [&paid] { return ++paid; });
    EXPECT_EQ(outcome, step.expected) << step.header << " at " << step.at.count();
    EXPECT_EQ(paid, step.checked ? 1 : 0) << step.header << " at " << step.at.count();
  }
}

TEST_F(CredentialCheckTest, EveryCheckIsPaidForBeforeItsOutcome) {
  struct Case {
    std::vector<std::string> headers;
    bool can_pay;
    bool admission_full;
    CredentialCheck expected;
  };
  using enum CredentialCheck;
  const std::vector<Case> cases = {
      {{}, true, false, refused},
      {{"Basic !!!!"}, true, false, refused},
      {{basic("alice:" + std::string(73, 'x'))}, true, false, refused},
      {{basic("bob:bob-pw")}, true, true, busy},
      {{basic("bob:bob-pw")}, false, false, unpaid},
      {{}, false, false, unpaid},
  };
  for (const auto& c : cases) {
    std::vector<async::Permit> held;
    if (c.admission_full) {
      for (std::size_t i = 0; i < admission_permits; ++i) held.push_back(*state_.admission->try_acquire());
    }
    int paid = 0;
    auto pay = [&] {
      ++paid;
      return c.can_pay;
    };
    EXPECT_EQ(run_check(state_, c.headers, pool_.get_executor(), t0, pay), c.expected);
    EXPECT_EQ(paid, 1);
  }
  // Neither the busy nor the unpaid login was checked, so neither is recalled.
  EXPECT_EQ(state_.logins->size(), 0u);
  EXPECT_EQ(state_.admission->available(), admission_permits);
}

TEST(LoadAuth, DisabledOrMisconfigured) {
  test::TempDir dir;
  AuthConfig off;
  off.htpasswd_file = dir / "missing";
  off.realm = "bad\"realm";
  auto none = load_auth(off);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  AuthConfig no_file;
  no_file.enabled = true;
  EXPECT_EQ(load_auth(no_file).error().report(), "auth.enabled requires auth.htpasswd_file");

  AuthConfig bad_realm = no_file;
  bad_realm.htpasswd_file = dir / "users";
  bad_realm.realm = "back\\slash";
  EXPECT_EQ(load_auth(bad_realm).error().report(), "auth.realm must be printable ASCII without quotes or backslashes");

  AuthConfig missing = no_file;
  missing.htpasswd_file = dir / "missing";
  EXPECT_EQ(load_auth(missing).error().report(),
            "failed to open auth.htpasswd_file\n\nCaused by:\n    No such file or directory (os error 2)");
}

AuthConfig enabled_with(const std::filesystem::path& password_file) {
  AuthConfig config;
  config.enabled = true;
  config.htpasswd_file = password_file;
  return config;
}

TEST(LoadAuth, BuildsTheStateFromTheFile) {
  test::TempDir dir;
  std::ofstream(dir / "users") << "# users\nalice:" << alice_bcrypt << "\n";
  AuthConfig config = enabled_with(dir / "users");
  config.realm = "Team Files";
  auto state = load_auth(config);
  ASSERT_TRUE(state) << state.error().report();
  ASSERT_NE(*state, nullptr);
  EXPECT_EQ((*state)->challenge, "Basic realm=\"Team Files\", charset=\"UTF-8\"");
  EXPECT_EQ((*state)->users.size(), 1u);
  EXPECT_EQ((*state)->admission->available(), 64u);
  EXPECT_EQ((*state)->verifications->available(), 4u);

  std::ofstream(dir / "users", std::ios::app) << "bad line\n";
  EXPECT_EQ(load_auth(config).error().report(), "invalid auth.htpasswd_file entry on line 3");
}

TEST(LoadAuth, ANewLoadRecallsNoEarlierLogin) {
  test::TempDir dir;
  std::ofstream(dir / "users") << "alice:" << alice_bcrypt << "\n";
  const AuthConfig config = enabled_with(dir / "users");
  asio::thread_pool pool(1);
  int checks = 0;
  auto count = [&checks] { return ++checks; };
  const std::vector<std::string> alice{basic("alice:alice-pw")};

  auto first = load_auth(config);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(run_check(**first, alice, pool.get_executor(), t0, count), CredentialCheck::accepted);
  EXPECT_EQ(run_check(**first, alice, pool.get_executor(), t0, count), CredentialCheck::accepted);
  EXPECT_EQ(checks, 1);
  auto second = load_auth(config);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(run_check(**second, alice, pool.get_executor(), t0, count), CredentialCheck::accepted);
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace qb::auth
