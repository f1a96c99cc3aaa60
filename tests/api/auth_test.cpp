#include <poll.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/auth_middleware.hpp"
#include "api/http_client.hpp"
#include "api/test_server.hpp"
#include "auth/auth_state.hpp"
#include "auth/detail/apr1_md5.hpp"
#include "auth/login_memory.hpp"
#include "auth/password_hash.hpp"
#include "common/async/semaphore.hpp"
#include "common/log.hpp"
#include "preview/routes.hpp"
#include "support/auth_fixture.hpp"
#include "support/process.hpp"

namespace qb::test {
namespace {

using namespace std::chrono_literals;

const std::string token_env = "QB_TEST_AUTH_INGEST_TOKEN";
const std::string token = "admin-token";
const std::string challenge = "Basic realm=\"Quillbarrow\", charset=\"UTF-8\"";

// GET requests for `targets`, each on its own connection from `from`, all sent before any reply is read.
class Burst {
 public:
  Burst(std::uint16_t port, const std::string& from, const std::vector<std::string>& targets,
        const std::string& authorization) {
    for (const auto& target : targets) {
      clients_.push_back(std::make_unique<TestClient>(port, from));
      clients_.back()->write_raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
                                 "\r\n\r\n");
    }
  }

  // Waits, at most 10 s, until a reply has begun to arrive on some connection.
  bool wait_for_a_reply() {
    std::vector<pollfd> waiting;
    for (auto& client : clients_) waiting.push_back({client->socket().native_handle(), POLLIN, 0});
    return ::poll(waiting.data(), waiting.size(), 10000) > 0;
  }

  // Every reply's status, counted.
  std::map<unsigned, int> tally() {
    std::map<unsigned, int> statuses;
    for (auto& client : clients_) ++statuses[client->read_reply().result_int()];
    return statuses;
  }

 private:
  std::vector<std::unique_ptr<TestClient>> clients_;
};

class AuthServerTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init(log::Filter::parse("off").value(), false); }
  void TearDown() override { ::unsetenv(token_env.c_str()); }

  // A server with authentication on, reading `password_file`.
  std::unique_ptr<TestServer> start(const std::string& password_file, std::function<void(Config&)> adjust = {}) {
    std::ofstream(dir_ / "users") << password_file;
    ::setenv(token_env.c_str(), token.c_str(), 1);
    return std::make_unique<TestServer>([this, adjust](Config& c, ServeHooks&) {
      c.auth.enabled = true;
      c.auth.htpasswd_file = dir_ / "users";
      c.server.admin_token_env = token_env;
      if (adjust) adjust(c);
    });
  }

  // alice ("alice-pw") hashed as create-password writes her, and the default rate limits.
  std::unique_ptr<TestServer> start_with_alice_at_cost_12() {
    auto hash = auth::hash_password("alice-pw");
    if (!hash) throw std::runtime_error(hash.error().report());
    return start("alice:" + *hash + "\n", [](Config& c) {
      c.server.requests_per_minute = 120;
      c.server.burst = 30;
    });
  }

  TempDir dir_;
};

TEST_F(AuthServerTest, EveryRouteNeedsCredentials) {
  auto server = start("alice:" + alice_bcrypt + "\nbob:" + auth::detail::apr1_md5("bob-pw", "salt") + "\n");
  const std::vector<std::string> targets = {"/healthz",
                                            "/metrics",
                                            "/",
                                            "/search?q=x",
                                            "/api/v1/stats",
                                            "/api/v1/search?q=x",
                                            "/no/such/page",
                                            "/stream?source=x",
                                            "/external-stream/" + std::string(63, 'a'),
                                            "/external-stream/" + std::string(63, 'a') + "A"};
  for (const auto& target : targets) {
    auto refused = fetch(server->port(), target);
    EXPECT_EQ(refused.result(), http::status::unauthorized) << target;
    EXPECT_EQ(refused.body(), "authentication required");
    EXPECT_EQ(header(refused, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(refused, "www-authenticate"), challenge);
    EXPECT_EQ(header(refused, "cache-control"), "no-store");
    // Refused before the route's own layers: no request id, no security headers.
    EXPECT_EQ(header(refused, "x-request-id"), "(absent)");
    EXPECT_EQ(header(refused, "x-content-type-options"), "(absent)");
  }
  // Stream links carry their own token: they pass without credentials to the preview, which judges them.
  for (std::string prefix : {"", "/preview"}) {
    auto link = fetch(server->port(), prefix + "/external-stream/" + std::string(64, 'a'));
    EXPECT_EQ(link.result(), http::status::forbidden);
    EXPECT_EQ(link.body(), "stream link is invalid or expired");
  }
  auto ok = fetch(server->port(), "/healthz", {{"authorization", basic("alice:alice-pw")}});
  EXPECT_EQ(ok.result(), http::status::ok);
  EXPECT_EQ(header(ok, "x-request-id").size(), 36u);
  EXPECT_EQ(fetch(server->port(), "/metrics", {{"authorization", basic("bob:bob-pw")}}).result(), http::status::ok);
  EXPECT_TRUE(server->stop());
}

TEST_F(AuthServerTest, CredentialForms) {
  auto server = start("alice:" + alice_bcrypt + "\nbob:" + auth::detail::apr1_md5("bob:pw", "salt") + "\n");
  struct Case {
    std::vector<std::string> authorization;
    http::status expected;
  };
  using enum http::status;
  const std::vector<Case> cases = {
      {{basic("alice:alice-pw")}, ok},
      {{"basic " + basic("alice:alice-pw").substr(6)}, ok},
      {{"BASIC " + basic("alice:alice-pw").substr(6)}, ok},
      {{"Basic\t" + basic("alice:alice-pw").substr(6)}, unauthorized},
      {{basic("bob:bob:pw")}, ok},                   // the password holds a colon
      {{basic("bob:bob:pw", false)}, unauthorized},  // Base64 without its padding
      {{basic("alice:alice-pw"), basic("alice:alice-pw")}, unauthorized},
      {{basic("alice:alice-pwx")}, unauthorized},
      {{basic("alice:")}, unauthorized},
      {{basic("carol:alice-pw")}, unauthorized},
      {{basic("alice:alice-pw" + std::string(59, 'x'))}, unauthorized},  // 73 bytes for bcrypt
      {{"Bearer " + token}, unauthorized},
  };
  for (const auto& c : cases) {
    auto request = TestClient::make(http::verb::get, "/healthz");
    for (const auto& value : c.authorization) request.insert(http::field::authorization, value);
    TestClient client(server->port());
    EXPECT_EQ(client.send(std::move(request)).result(), c.expected) << c.authorization[0];
  }
  EXPECT_TRUE(server->stop());
}

TEST_F(AuthServerTest, IngestTokenOrCredentials) {
  auto server = start("alice:" + alice_bcrypt + "\n");
  const std::string body = R"({"magnet":"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567"})";
  auto post = [&](std::initializer_list<std::pair<std::string, std::string>> headers) {
    auto request = TestClient::make(http::verb::post, "/api/v1/ingest", headers, body);
    request.set(http::field::content_type, "application/json");
    TestClient client(server->port());
    return client.send(std::move(request));
  };
  // The administrator token alone passes.
  auto with_token = post({{"authorization", "Bearer " + token}});
  EXPECT_EQ(with_token.result(), http::status::created) << with_token.body();
  // A wrong token without credentials is refused here, not by the endpoint.
  auto wrong = post({{"authorization", "Bearer nope"}});
  EXPECT_EQ(wrong.result(), http::status::unauthorized);
  EXPECT_EQ(wrong.body(), "authentication required");
  EXPECT_EQ(header(wrong, "www-authenticate"), challenge);
  // Valid credentials reach the endpoint, which wants its token.
  auto credentials = post({{"authorization", basic("alice:alice-pw")}});
  EXPECT_EQ(credentials.result(), http::status::unauthorized);
  EXPECT_EQ(credentials.body(), R"({"error":"invalid bearer token"})");
  // The exemption is for POST only.
  EXPECT_EQ(fetch(server->port(), "/api/v1/ingest", {{"authorization", "Bearer " + token}}).result(),
            http::status::unauthorized);
  EXPECT_TRUE(server->stop());
}

// Embedded files spend the reading allowance, but a password check costs a main token whatever the route, so
// guessing passwords against them stays as limited as anywhere else; a login that passed lately costs nothing.
TEST_F(AuthServerTest, PasswordChecksSpendTheMainAllowance) {
  auto server = start("alice:" + alice_bcrypt + "\n", [](Config& c) {
    c.server.requests_per_minute = 120;
    c.server.burst = 30;
  });
  TestClient client(server->port());
  const auto good = basic("alice:alice-pw");
  // The first is checked (one main token); the rest are recalled.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(client.get("/reader/reader.js", {{"authorization", good}}).result(), http::status::ok) << i;
  }
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(client.get("/reader/reader.js", {{"authorization", basic("alice:guess")}}).result(),
              http::status::unauthorized)
        << i;
    ASSERT_EQ(client.get("/preview/").result(), http::status::unauthorized) << i;
  }
  for (int i = 0; i < 9; ++i) ASSERT_EQ(client.get("/healthz", {{"authorization", good}}).result(), http::status::ok);
  // The bucket is empty: the next guess is refused before its password is checked. The login already checked
  // still reads, but it has no main token left for the API.
  EXPECT_EQ(client.get("/reader/reader.js", {{"authorization", basic("alice:guess")}}).result(),
            http::status::too_many_requests);
  EXPECT_EQ(client.get("/reader/reader.js", {{"authorization", good}}).result(), http::status::ok);
  EXPECT_EQ(client.get("/healthz", {{"authorization", good}}).result(), http::status::too_many_requests);

  // Full again after 15 s. A refused request of a main route spends its one token, not two.
  server->clock.advance(15s);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(client.get("/healthz", {{"authorization", basic("alice:guess")}}).result(), http::status::unauthorized)
        << i;
  }
  EXPECT_EQ(client.get("/healthz", {{"authorization", good}}).result(), http::status::too_many_requests);
  EXPECT_TRUE(server->stop());
}

// At the cost create-password writes a check takes about a quarter of a second of CPU, so wrong passwords sent
// at once from one address would fill every admission permit if waiting for a check or being turned away busy
// were free.
TEST_F(AuthServerTest, WrongPasswordFloodLeavesALoggedInAddressAnswered) {
  auto server = start_with_alice_at_cost_12();
  const auto good = basic("alice:alice-pw");
  TestClient user(server->port(), "127.0.0.2");
  ASSERT_EQ(user.get("/", {{"authorization", good}}).result(), http::status::ok);

  Burst flood(server->port(), "127.0.0.3", std::vector<std::string>(100, "/"), basic("alice:guess"));
  // The first answers are those that never wait for a check: by then the rest wait or are being checked.
  ASSERT_TRUE(flood.wait_for_a_reply());
  for (const std::string target : {"/", "/assets/app.css", "/assets/app.js", "/search", "/healthz"}) {
    EXPECT_EQ(user.get(target, {{"authorization", good}}).result(), http::status::ok) << target;
  }
  // The flooding address pays a main token for each check before it waits: 30 are checked (or turned away busy),
  // the rest are refused without a check.
  auto statuses = flood.tally();
  EXPECT_EQ(statuses[429], 70);
  EXPECT_EQ(statuses[401] + statuses[503], 30);
  EXPECT_TRUE(server->stop());
}

TEST_F(AuthServerTest, LoggedInReaderOpensSixtyFilesAtOnce) {
  auto server = start_with_alice_at_cost_12();
  const auto good = basic("alice:alice-pw");
  ASSERT_EQ(fetch(server->port(), "/preview/", {{"authorization", good}}).result(), http::status::ok);
  const std::vector<std::string> files = {"reader.js",      "reader.css", "index.html", "continuous-book.js",
                                          "scrolling.js",   "fonts.js",   "formats.js", "range-file.js",
                                          "media-probe.js", "nfo.js",     "nfo.css",    "nfo-format.js"};
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < 60; ++i) targets.push_back("/reader/" + files[i % files.size()]);
  auto statuses = Burst(server->port(), "127.0.0.1", targets, good).tally();
  EXPECT_EQ(statuses[200], 60);
  EXPECT_EQ(statuses[503], 0);
  EXPECT_TRUE(server->stop());
}

// A reader page opening 60 files at once: at its first login, again once that login has lapsed unused, and again in
// the last third of the renewed login's minute. Each burst is answered 200 whole, for one password check per login;
// the last burst is answered from memory and renews the login in the background.
TEST_F(AuthServerTest, ReaderBurstsShareOneCheckPerLogin) {
  auto server = start_with_alice_at_cost_12();
  const auto good = basic("alice:alice-pw");
  std::vector<std::string> targets;
  for (int i = 0; i < 60; ++i) targets.push_back(i % 2 ? "/reader/reader.js" : "/reader/reader.css");
  log::init(log::Filter::parse("quillbarrow::api=debug").value(), false);
  ::testing::internal::CaptureStdout();
  for (auto after : {0s, 61s, 45s}) {
    server->clock.advance(after);
    auto statuses = Burst(server->port(), "127.0.0.1", targets, good).tally();
    EXPECT_EQ(statuses[200], 60) << "after " << after.count() << " s";
  }
  // Past the end of the login the renewal replaced: answered once the renewal is over, without a check of its own.
  server->clock.advance(20s);
  auto after_renewal = fetch(server->port(), "/healthz", {{"authorization", good}});
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(after_renewal.result(), http::status::ok);
  auto count = [&log](const std::string& needle) {
    int n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("password checked passed=true renewal=false"), 2) << log;
  EXPECT_EQ(count("password checked passed=true renewal=true"), 1) << log;
  EXPECT_EQ(count("password checked"), 3) << log;
  EXPECT_TRUE(server->stop());
}

TEST_F(AuthServerTest, AcceptsEntriesWrittenByHtpasswd) {
  const std::string tool = "/usr/bin/htpasswd";
  if (!std::filesystem::exists(tool)) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << tool << " missing";
    GTEST_SKIP() << tool << " is not installed";
  }
  auto entry = [&](std::vector<std::string> args) {
    args.insert(args.begin(), tool);
    auto r = run_process(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, r.out.find('\n'));
  };
  std::string bcrypt = entry({"-nbB", "-C", "4", "bee", "bcrypt secret"});
  std::string apr1 = entry({"-nbm", "emm", "apr1 secret"});
  auto server = start("# written by htpasswd\n" + bcrypt + "\n" + apr1 + "\n");
  EXPECT_EQ(fetch(server->port(), "/healthz", {{"authorization", basic("bee:bcrypt secret")}}).result(),
            http::status::ok);
  EXPECT_EQ(fetch(server->port(), "/healthz", {{"authorization", basic("emm:apr1 secret")}}).result(),
            http::status::ok);
  EXPECT_EQ(fetch(server->port(), "/healthz", {{"authorization", basic("emm:bcrypt secret")}}).result(),
            http::status::unauthorized);
  EXPECT_TRUE(server->stop());

  // Other schemes stop the server at start with the line of the entry.
  Config config = test_config(dir_ / "q.db");
  auto db = open_database(config.database.path, config.database.cache_size_mib);
  ASSERT_TRUE(db);
  config.auth.enabled = true;
  config.auth.htpasswd_file = dir_ / "refused";
  for (std::string flag : {"-nb2", "-nb5", "-nbs", "-nbd", "-nbp"}) {
    std::ofstream(dir_ / "refused") << apr1 << "\n\n" << entry({flag, "s", "secret"}) << "\n";
    auto status = run_server(config, *db, {});
    ASSERT_FALSE(status) << flag;
    EXPECT_EQ(status.error().report(), "invalid auth.htpasswd_file entry on line 3") << flag;
  }
}

// The middleware alone, with a blocking pool that does not run, so requests stay inside the check. Requests with
// the same credentials share one check, so each of these logs in as a user of its own.
TEST(AuthMiddleware, SixtyFifthConcurrentCheckIsBusyAtOnce) {
  namespace asio = boost::asio;
  auto auth = std::make_shared<AuthState>(auth_state({}));
  for (std::size_t i = 0; i < auth::admission_permits; ++i) {
    auth->users.emplace("user" + std::to_string(i),
                        std::make_shared<const std::string>(auth::detail::apr1_md5("pw" + std::to_string(i), "salt")));
  }

  asio::io_context io;
  asio::io_context stalled;  // the blocking pool, run only at the end
  // The database is never opened: the inner handler does not touch it.
  api::AppState state{.db = Database("unused.db", 16)};
  state.auth_state = auth;
  state.blocking = stalled.get_executor();
  int reached = 0;
  api::Handler next = [&reached](api::RequestPtr) -> asio::awaitable<api::Response> {
    ++reached;
    co_return api::text_response(http::status::ok, "inner");
  };
  auto request = [](std::size_t user) {
    auto r = std::make_shared<api::Request>();
    const auto n = std::to_string(user);
    r->message = TestClient::make(http::verb::get, "/healthz", {{"authorization", basic("user" + n + ":pw" + n)}});
    r->set_target_parts();
    return r;
  };
  std::vector<std::future<api::Response>> admitted;
  for (std::size_t i = 0; i < auth::admission_permits; ++i)
    admitted.push_back(asio::co_spawn(io, api::auth_middleware(state, request(i), next), asio::use_future));
  io.poll();
  EXPECT_EQ(auth->admission->available(), 0u);
  EXPECT_EQ(auth->verifications->available(), 0u);

  auto stranger = std::make_shared<api::Request>();
  stranger->message = TestClient::make(http::verb::get, "/healthz", {{"authorization", basic("user0:guess")}});
  stranger->set_target_parts();
  auto busy = asio::co_spawn(io, api::auth_middleware(state, stranger, next), asio::use_future);
  io.poll();
  ASSERT_EQ(busy.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto reply = busy.get();
  EXPECT_EQ(reply.message.result(), http::status::service_unavailable);
  EXPECT_EQ(reply.message.body(), "authentication busy; retry shortly");
  EXPECT_EQ(reply.message[http::field::retry_after], "1");
  EXPECT_EQ(reply.message[http::field::cache_control], "no-store");

  // Once the pool runs, every admitted request is checked and passes.
  while (reached < static_cast<int>(auth::admission_permits)) {
    stalled.restart();
    stalled.poll();
    io.restart();
    io.poll();
  }
  for (auto& f : admitted) EXPECT_EQ(f.get().message.body(), "inner");
  EXPECT_EQ(auth->admission->available(), auth::admission_permits);
  EXPECT_EQ(auth->verifications->available(), auth::verification_permits);
}

// A client that leaves while its login waits for a turn at the hash is let go at once, and the check nobody waits
// for any more gives its admission permit back.
TEST(AuthMiddleware, AbandonedRequestStopsWaitingForItsCheck) {
  namespace asio = boost::asio;
  auto auth = std::make_shared<AuthState>(auth_state({{"bob", auth::detail::apr1_md5("bob-pw", "salt")}}));
  asio::io_context io;
  api::AppState state{.db = Database("unused.db", 16)};
  state.auth_state = auth;
  state.blocking = io.get_executor();
  std::vector<async::Permit> held;
  for (std::size_t i = 0; i < auth::verification_permits; ++i) held.push_back(*auth->verifications->try_acquire());

  api::Handler next = [](api::RequestPtr) -> asio::awaitable<api::Response> {
    co_return api::text_response(http::status::ok, "inner");
  };
  auto request = std::make_shared<api::Request>();
  request->message = TestClient::make(http::verb::get, "/healthz", {{"authorization", basic("bob:bob-pw")}});
  request->set_target_parts();
  auto reply = asio::co_spawn(io, api::auth_middleware(state, request, next), asio::use_future);
  io.poll();
  ASSERT_NE(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(auth->admission->available(), auth::admission_permits - 1);

  request->abandon->abandon();
  io.restart();
  io.poll();
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_NE(reply.get().message.body(), "inner");
  EXPECT_EQ(auth->admission->available(), auth::admission_permits);
  EXPECT_EQ(auth->logins->checks_in_flight(), 0u);
}

// Stream links pass on method and path alone, and only while the preview runs (it supplies the exemption).
TEST(AuthMiddleware, StreamLinkExemption) {
  namespace asio = boost::asio;
  auto auth = std::make_shared<AuthState>(auth_state({{"bob", auth::detail::apr1_md5("bob-pw", "salt")}}));
  asio::io_context io;
  api::AppState state{.db = Database("unused.db", 16)};
  state.auth_state = auth;
  state.blocking = io.get_executor();

  api::Handler next = [](api::RequestPtr) -> asio::awaitable<api::Response> {
    co_return api::text_response(http::status::ok, "inner");
  };
  const std::string token(64, 'e');
  struct Case {
    http::verb method;
    std::string target;
    bool preview;
    http::status expected;
  };
  using enum http::status;
  const std::vector<Case> cases = {
      {http::verb::get, "/external-stream/" + token, true, ok},
      {http::verb::head, "/external-stream/" + token, true, ok},
      {http::verb::get, "/preview/external-stream/" + token + "?download=1", true, ok},
      {http::verb::get, "/external-stream/" + token, false, unauthorized},
      {http::verb::post, "/external-stream/" + token, true, unauthorized},
      {http::verb::get, "/external-stream/" + token.substr(1), true, unauthorized},
      {http::verb::get, "/external-stream/E" + token.substr(1), true, unauthorized},
      {http::verb::get, "/preview/external-stream/x/" + token, true, unauthorized},
  };
  for (const auto& c : cases) {
    state.exempt_from_authentication = c.preview ? preview::is_stream_link_request : nullptr;
    auto request = std::make_shared<api::Request>();
    request->message = TestClient::make(c.method, c.target);
    request->set_target_parts();
    auto reply = asio::co_spawn(io, api::auth_middleware(state, request, next), asio::use_future);
    io.restart();
    io.run();
    EXPECT_EQ(reply.get().message.result(), c.expected) << c.target;
  }
}

}  // namespace
}  // namespace qb::test
