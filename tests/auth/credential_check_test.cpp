/*
 * Runs check_credentials and load_auth directly, without HTTP, and looks at the outcome, the
 * payments made and the permits left. CredentialCheckTest runs one request at a time to its end,
 * with hashing on a real thread pool. SharedCheckTest keeps requests and hash jobs on two contexts
 * that the test polls by hand, so it can send several requests while a check is still pending.
 * Time is passed in as an offset from a fixed start, so logins lapse without any sleeping. Permits
 * are taken by hand where a test needs a full server.
 */
#include "auth/credential_check.hpp"

#include <gtest/gtest.h>

#include <array>
#include <deque>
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

// Runs a single check on a context of its own. io.run() returns once the coroutine has finished,
// so the future is ready by then, and get() rethrows anything the coroutine threw. The views point
// into `headers`, which outlives the run. The default `pay` is an empty function, for tests that
// do not look at payment.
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
  // Declared after `state_`, so it is destroyed first, and its destructor joins the threads while
  // the state still exists.
  asio::thread_pool pool_{2};
};

// Each row goes through the same state, so the permit counts at the end cover accepted and refused
// logins alike. Two headers are refused even though both carry the right password, as is a value
// that is not valid base64.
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
  // Every path must give back what it took; a permit lost on one kind of refusal would show here.
  EXPECT_EQ(state_.admission->available(), admission_permits);
  EXPECT_EQ(state_.verifications->available(), verification_permits);
}

TEST_F(CredentialCheckTest, LongBcryptPasswordIsRefusedBeforeAnyPermit) {
  // With every verification permit taken, reaching the hash stage would answer busy.
  std::vector<async::Permit> held;
  for (std::size_t i = 0; i < verification_permits; ++i) held.push_back(*state_.verifications->try_acquire());
  // "alice-pw" and 65 more characters make 73 bytes, one over the limit of 72. The answer is
  // refused rather than busy, so the length is checked before a permit is sought.
  EXPECT_EQ(check({basic("alice:" + std::string("alice-pw") + std::string(65, 'x'))}), CredentialCheck::refused);
  // 72 bytes still go to the hash (and find no permit); an unknown user is hashed too.
  EXPECT_EQ(check({basic("alice:" + std::string(72, 'x'))}, 0ms), CredentialCheck::busy);
  // Busy rather than refused shows that an unknown name gets as far as a known one, so the answer
  // does not tell which users exist.
  EXPECT_EQ(check({basic("mallory:x")}, 0ms), CredentialCheck::busy);
  EXPECT_EQ(state_.admission->available(), admission_permits);
}

TEST_F(CredentialCheckTest, FullAdmissionAnswersBusyAtOnce) {
  std::vector<async::Permit> held;
  // Takes every admission permit; each is held until its Permit object is destroyed.
  for (std::size_t i = 0; i < admission_permits; ++i) held.push_back(*state_.admission->try_acquire());
  EXPECT_EQ(check({basic("bob:bob-pw")}), CredentialCheck::busy);
  // Destroying one permit frees one place, which is enough for the next login.
  held.pop_back();
  EXPECT_EQ(check({basic("bob:bob-pw")}), CredentialCheck::accepted);
}

TEST_F(CredentialCheckTest, WaitsForAVerificationPermitUntilItsDeadline) {
  std::vector<async::Permit> held;
  for (std::size_t i = 0; i < verification_permits; ++i) held.push_back(*state_.verifications->try_acquire());
  EXPECT_EQ(check({basic("bob:bob-pw")}, 50ms), CredentialCheck::busy);
  // The request that gave up waiting for verification has returned its admission permit too.
  EXPECT_EQ(state_.admission->available(), admission_permits);

  // A permit that frees while the request waits lets it through.
  std::vector<std::string> headers{basic("bob:bob-pw")};
  // Written out instead of calling run_check, because the timer that frees the permit has to run
  // on the same context as the waiting check.
  std::vector<std::string_view> views(headers.begin(), headers.end());
  asio::io_context io;
  asio::steady_timer release(io, 100ms);
  // One permit comes free after 100 ms, far inside the 30 s wait, so the login is accepted because
  // of the release and not at the deadline.
  release.async_wait([&](boost::system::error_code) { held.pop_back(); });
  auto result =
      asio::co_spawn(io, check_credentials(state_, views, pool_.get_executor(), t0, {}, 30s), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), CredentialCheck::accepted);
}

TEST_F(CredentialCheckTest, EveryCheckIsPaidForBeforeItsOutcome) {
  struct Case {
    std::vector<std::string> headers;
    bool can_pay;
    bool admission_full;
    CredentialCheck expected;
  };
  using enum CredentialCheck;
  // The 73-byte password, the missing header and the malformed one are refused without a hash, yet
  // they cost a payment too. The last row has nothing to check and cannot pay: it answers unpaid,
  // so payment comes before the refusal.
  const std::vector<Case> cases = {
      {{}, true, false, refused},
      {{"Basic !!!!"}, true, false, refused},
      {{basic("alice:" + std::string(73, 'x'))}, true, false, refused},
      {{basic("bob:bob-pw")}, true, true, busy},
      {{basic("bob:bob-pw")}, false, false, unpaid},
      {{}, false, false, unpaid},
  };
  for (const auto& c : cases) {
    // Lives for one row, so a full admission does not carry over into the next.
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
    // Exactly one attempt to pay, also when that attempt fails or the server is busy.
    EXPECT_EQ(paid, 1);
  }
  // Neither the busy nor the unpaid login was checked, so neither is recalled.
  EXPECT_EQ(state_.logins->size(), 0u);
  EXPECT_EQ(state_.admission->available(), admission_permits);
}

// Requests run on `io_`, and their hash jobs queue on `hashes_` until the test runs them: a check stays in flight
// while the test looks, and the jobs that ran are the password checks made.
class SharedCheckTest : public ::testing::Test {
 protected:
  // What became of one request. `outcome` is a plain future, so get() works once; answered() only
  // looks at it and may be called repeatedly.
  struct Sent {
    std::future<CredentialCheck> outcome;
    int paid = 0;
    bool answered() const { return outcome.wait_for(0s) == std::future_status::ready; }
  };

  // Starts a request at `t0 + at` and returns when it is answered or waiting. A request may still
  // be in flight after the return, so its header, its view and its payment function are stored in
  // the fixture instead of on the stack.
  std::shared_ptr<Sent> send(const std::string& header, Clock::duration at = 0s, bool can_pay = true,
                             std::stop_token stop = {}) {
    auto sent = std::make_shared<Sent>();
    auto& values = values_.emplace_back(std::make_unique<std::array<std::string_view, 1>>());
    (*values)[0] = headers_.emplace_back(std::make_unique<std::string>(header))->c_str();
    // The check holds its payment by reference, as the router's does.
    auto& pay = pays_.emplace_back([sent, can_pay] {
      ++sent->paid;
      return can_pay;
    });
    sent->outcome = asio::co_spawn(
        io_, check_credentials(state_, *values, hashes_.get_executor(), t0 + at, pay, 5s, std::move(stop)),
        asio::use_future);
    settle();
    return sent;
  }

  // Runs the requests and checks until all wait for something.
  void settle() {
    // A context that ran out of work is stopped, and poll() would return at once without this
    // restart.
    io_.restart();
    io_.poll();
  }

  // Runs every hash job, and those their ends let start: how many ran.
  std::size_t run_hashes() {
    std::size_t ran = 0;
    while (true) {
      hashes_.restart();
      // poll() returns the number of handlers it ran, which is taken as the number of password
      // checks.
      std::size_t now = hashes_.poll();
      // Lets finished checks deliver their outcomes and return their permits, which may queue
      // further hash jobs for the next round. It comes before the exit test, so the requests are
      // settled on return as well.
      settle();
      if (now == 0) return ran;
      ran += now;
    }
  }

  // The state at rest: no check is registered and all permits are back, whatever the outcomes
  // were.
  void expect_nothing_held() {
    EXPECT_EQ(state_.logins->checks_in_flight(), 0u);
    EXPECT_EQ(state_.admission->available(), admission_permits);
    EXPECT_EQ(state_.verifications->available(), verification_permits);
  }

  AuthState state_ = test::auth_state({{"alice", alice_bcrypt}, {"bob", detail::apr1_md5("bob-pw", "salt")}});
  asio::io_context io_;
  asio::io_context hashes_;

 private:
  std::deque<std::unique_ptr<std::string>> headers_;
  std::deque<std::unique_ptr<std::array<std::string_view, 1>>> values_;
  std::deque<std::function<bool()>> pays_;
};

// Requests sent at once, each answered from the one check of its exact value; only a check that passed is free for
// those who waited.
TEST_F(SharedCheckTest, ConcurrentRequestsShareTheCheckOfTheirValue) {
  const std::string alice = basic("alice:alice-pw");
  const std::string wrong = basic("alice:wrong");
  using enum CredentialCheck;
  struct Request {
    std::string header;
    CredentialCheck expected;
    int paid;
  };
  struct Case {
    const char* name;
    std::vector<Request> requests;
    std::size_t checks;
  };
  // In the last row the three checks are for `alice`, for `wrong` and for the value whose scheme
  // is spelled "basic"; substr(6) cuts off "Basic ". That third value decodes to the same login
  // but differs as text, so it gets its own check and pays for it.
  const std::vector<Case> cases = {
      {"one login six times",
       {{alice, accepted, 1},
        {alice, accepted, 0},
        {alice, accepted, 0},
        {alice, accepted, 0},
        {alice, accepted, 0},
        {alice, accepted, 0}},
       1},
      {"a wrong password four times",
       {{wrong, refused, 1}, {wrong, refused, 1}, {wrong, refused, 1}, {wrong, refused, 1}},
       1},
      {"an unknown user", {{basic("mallory:alice-pw"), refused, 1}, {basic("mallory:alice-pw"), refused, 1}}, 1},
      // A wrong password is never let in by the right one's check, nor is another spelling of the right one.
      {"wrong and right together",
       {{alice, accepted, 1},
        {wrong, refused, 1},
        {alice, accepted, 0},
        {wrong, refused, 1},
        {"basic " + alice.substr(6), accepted, 1},
        {alice, accepted, 0}},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh memory for each row, or the login accepted in an earlier one would be recalled
    // without a check.
    state_.logins = std::make_shared<LoginMemory>();
    std::vector<std::shared_ptr<Sent>> sent;
    // All requests are sent before any hash job runs, so later ones find the first check still in
    // flight.
    for (const auto& r : c.requests) sent.push_back(send(r.header));
    for (const auto& s : sent) EXPECT_FALSE(s->answered());
    EXPECT_EQ(state_.logins->checks_in_flight(), c.checks);
    EXPECT_EQ(run_hashes(), c.checks);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_TRUE(sent[i]->answered()) << i;
      EXPECT_EQ(sent[i]->outcome.get(), c.requests[i].expected) << i;
      EXPECT_EQ(sent[i]->paid, c.requests[i].paid) << i;
    }
    expect_nothing_held();
  }
}

// One login used now and then over minutes: recalled at once while it lives, checked again in the background when
// used in the last third of its minute, and checked in the foreground only once it has lapsed unused.
TEST_F(SharedCheckTest, ALoginInUseIsRenewedBeforeItLapses) {
  const std::string alice = basic("alice:alice-pw");
  struct Step {
    Clock::duration at;
    bool waits;          // answered only after a check
    std::size_t checks;  // hash jobs that ran after it
  };
  // A login checked at 0 s lives until 60 s, and its last third begins at 40 s. One millisecond
  // earlier it is only recalled; at 40 s it is recalled and renewed until 100 s. The use just
  // before 100 s renews it until 160 s less 1 ms, and a request at exactly that moment has to wait
  // for a new check.
  const std::vector<Step> steps = {
      {0s, true, 1},         {40s - 1ms, false, 0},  {40s, false, 1},  // renewed: it now lives until 100 s
      {41s, false, 0},       {100s - 1ms, false, 1},                   // until 160 s - 1 ms
      {160s - 1ms, true, 1},                                           // lapsed at that very instant
      {160s, false, 0},
  };
  for (const auto& step : steps) {
    const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(step.at).count();
    auto sent = send(alice, step.at);
    // Looked at before the hash jobs run: an answer at this point can only come from memory.
    EXPECT_EQ(!sent->answered(), step.waits) << at;
    EXPECT_EQ(run_hashes(), step.checks) << at;
    ASSERT_TRUE(sent->answered()) << at;
    EXPECT_EQ(sent->outcome.get(), CredentialCheck::accepted) << at;
    // A background renewal costs the request nothing; only a request that waited for its check has
    // paid.
    EXPECT_EQ(sent->paid, step.waits ? 1 : 0) << at;
    expect_nothing_held();
  }
}

TEST_F(SharedCheckTest, ARequestAfterTheLapseWaitsForTheRenewalInFlight) {
  const std::string alice = basic("alice:alice-pw");
  send(alice, 0s);
  EXPECT_EQ(run_hashes(), 1u);
  // 50 s lies in the last third of the minute, so the request is answered from memory and leaves a
  // renewal pending.
  auto renewing = send(alice, 50s);
  EXPECT_TRUE(renewing->answered());
  // The first check stopped counting at 60 s, so memory cannot answer this one. It joins the
  // pending renewal instead of starting a second check, and pays nothing because that check
  // passes.
  auto lapsed = send(alice, 61s);
  EXPECT_FALSE(lapsed->answered());
  EXPECT_EQ(state_.logins->checks_in_flight(), 1u);
  EXPECT_EQ(run_hashes(), 1u);
  ASSERT_TRUE(lapsed->answered());
  EXPECT_EQ(lapsed->outcome.get(), CredentialCheck::accepted);
  EXPECT_EQ(lapsed->paid, 0);
  // Renewed from 50 s: recalled at 85 s without a check.
  auto later = send(alice, 85s);
  // The renewal counts from 50 s, so the login lives until 110 s and its last third starts at 90
  // s. At 85 s it is recalled with no new check.
  EXPECT_TRUE(later->answered());
  EXPECT_EQ(run_hashes(), 0u);
}

TEST_F(SharedCheckTest, AFailedRenewalDropsTheLogin) {
  const std::string alice = basic("alice:alice-pw");
  send(alice, 0s);
  EXPECT_EQ(run_hashes(), 1u);
  // The stored hash changes under the memory (the server never reloads its file; a test can).
  state_.users["alice"] = std::make_shared<const std::string>(detail::apr1_md5("new-pw", "salt"));
  auto recalled = send(alice, 45s);
  // Memory answers before the renewal has run, so this request is still accepted under the old
  // password.
  ASSERT_TRUE(recalled->answered());
  EXPECT_EQ(recalled->outcome.get(), CredentialCheck::accepted);
  EXPECT_EQ(run_hashes(), 1u);
  // The renewal ran against the new hash and failed, which removes the login before its minute is
  // over.
  EXPECT_EQ(state_.logins->size(), 0u);
  auto next = send(alice, 46s);
  // At 46 s the first check would still have counted until 60 s. Having to wait shows that the
  // login was really dropped.
  EXPECT_FALSE(next->answered());
  EXPECT_EQ(run_hashes(), 1u);
  EXPECT_EQ(next->outcome.get(), CredentialCheck::refused);
  expect_nothing_held();
}

TEST_F(SharedCheckTest, TheTablesAreBounded) {
  LoginMemoryLimits limits;
  // Remembered logins and running checks have separate limits, so two checks may run although only
  // one login will be kept.
  limits.max_entries = 1;
  limits.max_checks = 2;
  state_.logins = std::make_shared<LoginMemory>(limits);
  auto alice = send(basic("alice:alice-pw"));
  auto bob = send(basic("bob:bob-pw"));
  // A third value finds two checks running: busy at once, paid for like any busy answer.
  auto third = send(basic("alice:wrong"));
  ASSERT_TRUE(third->answered());
  EXPECT_EQ(third->outcome.get(), CredentialCheck::busy);
  EXPECT_EQ(third->paid, 1);
  // The request turned away was not registered as a check.
  EXPECT_EQ(state_.logins->checks_in_flight(), 2u);
  EXPECT_EQ(run_hashes(), 2u);
  EXPECT_EQ(alice->outcome.get(), CredentialCheck::accepted);
  EXPECT_EQ(bob->outcome.get(), CredentialCheck::accepted);
  // One login is kept: the one checked last.
  EXPECT_EQ(state_.logins->size(), 1u);
  expect_nothing_held();
}

TEST_F(SharedCheckTest, RequestsThatLeaveStopWaiting) {
  const std::string alice = basic("alice:alice-pw");
  {
    SCOPED_TRACE("a waiter leaves; the check goes on for the others");
    std::stop_source leaving;
    auto first = send(alice);
    auto waiter = send(alice, 0s, true, leaving.get_token());
    leaving.request_stop();
    // The stop request takes effect when the context is polled, so the waiter has no answer before
    // this.
    settle();
    ASSERT_TRUE(waiter->answered());
    // Leaving before the outcome costs a waiter nothing.
    EXPECT_EQ(waiter->paid, 0);
    EXPECT_FALSE(first->answered());
    EXPECT_EQ(run_hashes(), 1u);
    EXPECT_EQ(first->outcome.get(), CredentialCheck::accepted);
    expect_nothing_held();
  }
  {
    SCOPED_TRACE("everyone leaves before the check's turn: it is given up");
    // The block above left this login in memory, which would answer at once and start no check.
    state_.logins = std::make_shared<LoginMemory>();
    std::vector<async::Permit> held;
    // With no verification permit to be had, the check stays waiting and no hash job is queued
    // yet.
    for (std::size_t i = 0; i < verification_permits; ++i) held.push_back(*state_.verifications->try_acquire());
    std::stop_source leaving;
    auto first = send(alice, 0s, true, leaving.get_token());
    auto waiter = send(alice, 0s, true, leaving.get_token());
    // Two requests, one admission permit: it belongs to the shared check and not to each request.
    EXPECT_EQ(state_.admission->available(), admission_permits - 1);
    leaving.request_stop();
    settle();
    EXPECT_TRUE(first->answered());
    EXPECT_TRUE(waiter->answered());
    // Returns the test's own permits. An abandoned check that was still waiting would now get one
    // and queue a hash job, which the next line rules out.
    held.clear();
    EXPECT_EQ(run_hashes(), 0u);
    expect_nothing_held();
    EXPECT_EQ(state_.logins->size(), 0u);
  }
}

TEST(LoadAuth, DisabledOrMisconfigured) {
  test::TempDir dir;
  AuthConfig off;
  // With auth disabled, neither the missing file nor the bad realm is an error: the load succeeds
  // and yields a null state.
  off.htpasswd_file = dir / "missing";
  off.realm = "bad\"realm";
  auto none = load_auth(off);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  AuthConfig no_file;
  no_file.enabled = true;
  EXPECT_EQ(load_auth(no_file).error().report(), "auth.enabled requires auth.htpasswd_file");

  // "users" is never created in this directory, so the realm error shows that the realm is checked
  // before the file is opened.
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
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // load_auth reads it.
  std::ofstream(dir / "users") << "# users\nalice:" << alice_bcrypt << "\n";
  AuthConfig config = enabled_with(dir / "users");
  config.realm = "Team Files";
  auto state = load_auth(config);
  ASSERT_TRUE(state) << state.error().report();
  ASSERT_NE(*state, nullptr);
  // The realm is placed between quotes as it stands, which is why load_auth refuses quotes and
  // backslashes in it.
  EXPECT_EQ((*state)->challenge, "Basic realm=\"Team Files\", charset=\"UTF-8\"");
  EXPECT_EQ((*state)->users.size(), 1u);
  // Written as numbers, unlike in the tests above, so a change to either permit constant fails
  // here.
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
  // The new count is never zero here, so as a bool it says that the payment went through.
  auto count = [&checks] { return ++checks; };
  const std::vector<std::string> alice{basic("alice:alice-pw")};

  auto first = load_auth(config);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(run_check(**first, alice, pool.get_executor(), t0, count), CredentialCheck::accepted);
  EXPECT_EQ(run_check(**first, alice, pool.get_executor(), t0, count), CredentialCheck::accepted);
  // The second login was recalled from the memory inside the state and paid nothing.
  EXPECT_EQ(checks, 1);
  auto second = load_auth(config);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(run_check(**second, alice, pool.get_executor(), t0, count), CredentialCheck::accepted);
  // The second state starts with an empty memory, so the same login at the same time is checked
  // and paid for again.
  EXPECT_EQ(checks, 2);
}

}  // namespace
}  // namespace qb::auth
