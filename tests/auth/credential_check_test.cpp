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

class CredentialCheckTest : public ::testing::Test {
 protected:
  CredentialCheckTest() {
    // "alice" sorts first, so an unknown user is checked against her bcrypt hash.
    state_ = test::auth_state({{"alice", alice_bcrypt},
                               {"bob", detail::apr1_md5("bob-pw", "salt")},
                               {"long", detail::apr1_md5(std::string(100, 'l'), "s")}});
  }

  CredentialCheck check(const std::vector<std::string>& headers, std::chrono::milliseconds wait = 5s,
                        std::chrono::steady_clock::time_point now = t0, const std::function<bool()>& pay = {}) {
    std::vector<std::string_view> views(headers.begin(), headers.end());
    asio::io_context io;
    auto result =
        asio::co_spawn(io, check_credentials(state_, views, pool_.get_executor(), now, pay, wait), asio::use_future);
    io.run();
    return result.get();
  }

  static constexpr std::chrono::steady_clock::time_point t0{std::chrono::hours(1000)};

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

TEST(LoadAuth, BuildsTheStateFromTheFile) {
  test::TempDir dir;
  std::ofstream(dir / "users") << "# users\nalice:" << alice_bcrypt << "\n";
  AuthConfig config;
  config.enabled = true;
  config.htpasswd_file = dir / "users";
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

}  // namespace
}  // namespace qb::auth
