/*
 * Calls the API's handler coroutines directly, with no listening server, and checks the response,
 * the captured log and the state left behind. The fixture seeds a database with one torrent and
 * hands out an AppState whose blocking work goes to a pool of one thread, while the coroutine
 * itself runs on an io_context driven by the test's own thread. Failures come from a statement
 * fault set on the database before the handler starts. Timing comes from parking the single pool
 * thread on a promise, so that a request can be abandoned while its job is still queued.
 */
#include "api/handlers.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/ingest_handler.hpp"
#include "api/stats_cache.hpp"
#include "api/test_server.hpp"
#include "common/log.hpp"
#include "common/rate_limiter.hpp"
#include "db/torrent_reads.hpp"
#include "search/slot.hpp"

namespace qb::api {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class HandlerTest : public ::testing::Test {
 protected:
  // Opening the database reads dir_, which is already built here because members are initialised
  // in the order of their declaration.
  HandlerTest() : db_(*open_database(dir_ / "q.db", 16)) {
    EXPECT_TRUE(upsert_torrent(
        db_, test::torrent_record("0123456789abcdef0123456789abcdef01234567", "Ubuntu ISO", {{"ubuntu.iso", 10}})));
    // Set again for each test, since every test gets a new fixture and one of them changes the
    // filter.
    log::init(log::Filter::default_filter(), false);
  }

  // Each call builds new limiters, counters and an empty statistics cache, so nothing in those
  // carries over between two runs in one test. With admin_token null, a test of ingest has to put
  // in its own token.
  AppState state() {
    return AppState{.db = db_,
                    .rate_limiter = RateLimiter::for_http(120, 30),
                    .reading_limiter = RateLimiter::for_http_reading(120, 30),
                    .crawler_stats = std::make_shared<CrawlerStats>(),
                    .stats_cache = std::make_shared<DatabaseStatsCache>(),
                    .admin_token = nullptr,
                    .auth_state = nullptr,
                    .blocking = pool_.get_executor()};
  }

  static RequestPtr request(std::string target) {
    auto r = std::make_shared<Request>();
    r->message = HttpRequest{http::verb::get, target, 11};
    // Has to follow the assignment of the message, because the parts are taken from its target.
    r->set_target_parts();
    return r;
  }

  // Runs `handler` to its response; the captured standard output (the log) goes to `log`.
  Response run(asio::awaitable<Response> (*handler)(AppState, RequestPtr), RequestPtr request, std::string* log,
               std::function<void()> while_running = {}) {
    asio::io_context io;
    std::optional<Response> response;
    ::testing::internal::CaptureStdout();
    auto task = handler(state(), std::move(request));
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr, Response r) { response = std::move(r); });
    // The short first run lets the handler get as far as queueing its job before the callback
    // acts. If that run used up all the work, the context is stopped and a further run() would
    // return at once, hence the restart.
    if (while_running) {
      io.run_for(20ms);
      while_running();
      io.restart();
    }
    io.run();
    *log = ::testing::internal::GetCapturedStdout();
    return std::move(*response);
  }

  // Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
  // in "aaa".
  static int count(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  // The order matters: db_ lives inside dir_, and destruction goes backwards, so the pool joins
  // its thread first, then the database goes, and its directory last.
  testing::TempDir dir_;
  Database db_;
  asio::thread_pool pool_{1};
};

TEST_F(HandlerTest, DatabaseFailureIsOneLoggedInternalError) {
  db_.set_statement_fault([](std::string_view) -> std::optional<int> {
    return 10; /* SQLITE_IOERR */
  });
  std::string log;
  Response r = run(search_handler, request("/api/v1/search?q=ubuntu"), &log);
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  EXPECT_EQ(r.message.body(), R"({"error":"internal server error"})");
  EXPECT_EQ(count(log, "ERROR quillbarrow::api: request failed error="), 1) << log;
  // The first line end after the message must be the last character of the whole output, so
  // nothing may follow that line.
  EXPECT_EQ(log.find("\n", log.find("request failed")), log.size() - 1) << "one line, no chain of causes: " << log;

  Response detail = run(
      torrent_handler,
      [] {
        auto r = request("/api/v1/torrents/0123456789abcdef0123456789abcdef01234567");
        // No router runs here, so the path parameter is filled in by hand. It names the seeded
        // torrent, which leaves the fault as the reason for the failure rather than a missing
        // record.
        r->params = {"0123456789abcdef0123456789abcdef01234567"};
        return r;
      }(),
      &log);
  EXPECT_EQ(detail.message.result(), http::status::internal_server_error);
  EXPECT_EQ(count(log, "request failed"), 1) << log;
}

TEST_F(HandlerTest, PanickingTaskIsAnInternalError) {
  // Throws instead of returning an error code, so the failure leaves the blocking job as an
  // exception; its text must show up in the log line.
  db_.set_statement_fault([](std::string_view) -> std::optional<int> { throw std::runtime_error("bad state"); });
  std::string log;
  Response r = run(search_handler, request("/api/v1/search?q=ubuntu"), &log);
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  EXPECT_EQ(r.message.body(), R"({"error":"internal server error"})");
  EXPECT_NE(log.find("ERROR quillbarrow::api: request failed error=blocking task panicked: bad state\n"),
            std::string::npos)
      << log;
}

TEST_F(HandlerTest, AbandonedSearchIsCancelledAndLoggedAtDebugOnly) {
  // A client that walks away is no fault of the server: many of them must not flood the log with errors.
  log::init(*log::Filter::parse("quillbarrow=debug"), false);
  // The one blocking thread is busy, so the search waits; the request is abandoned before it runs.
  std::promise<void> release;
  // Occupies the pool's only thread until the promise is set, so a job queued later cannot start
  // before that.
  asio::post(pool_, [gate = release.get_future().share()] { gate.wait(); });
  // Kept in a variable because the callback must abandon the very request object that the handler
  // holds.
  auto abandoned = request("/api/v1/search?q=ubuntu");
  std::string log;
  Response r = run(search_handler, abandoned, &log, [&] {
    // Abandon first, release second: in the other order the freed thread could start the search
    // before it was marked.
    abandoned->abandon->abandon();
    release.set_value();
  });
  log::init(log::Filter::default_filter(), false);
  EXPECT_EQ(r.message.result(), http::status::internal_server_error);
  EXPECT_EQ(count(log, "ERROR"), 0) << log;
  EXPECT_EQ(count(log, "DEBUG quillbarrow::api: search abandoned error=search cancelled\n"), 1) << log;
}

TEST_F(HandlerTest, IngestGivenUpBeforeItsWriteStoresNothing) {
  // The one blocking thread is busy, so the ingest waits; its request is given up (its client left, or the
  // timeout answered) before the write starts. No one learns of the ingest, so it must not happen; and it is no
  // failure of the server to log.
  const std::string hash = "fedcba9876543210fedcba9876543210fedcba98";
  std::promise<void> release;
  asio::post(pool_, [gate = release.get_future().share()] { gate.wait(); });
  auto given_up = std::make_shared<Request>();
  given_up->message = HttpRequest{http::verb::post, "/api/v1/ingest", 11};
  given_up->message.set(http::field::content_type, "application/json");
  // Matches the token set below, so the request is not turned away for its credentials, which
  // would also leave nothing stored and prove nothing.
  given_up->message.set(http::field::authorization, "Bearer t");
  given_up->message.body() = R"({"magnet":"magnet:?xt=urn:btih:)" + hash + R"("})";
  given_up->set_target_parts();
  AppState with_token = state();
  with_token.admin_token = std::make_shared<const std::string>("t");
  asio::io_context io;
  std::optional<Response> response;
  ::testing::internal::CaptureStdout();
  // Spawned by hand because run() builds its own state, which has no admin token.
  asio::co_spawn(io, ingest_handler(with_token, given_up),
                 [&](std::exception_ptr, Response r) { response = std::move(r); });
  io.run_for(20ms);
  given_up->abandon->abandon();
  release.set_value();
  io.restart();
  io.run();
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(response);
  EXPECT_NE(response->message.result(), http::status::created);
  EXPECT_EQ(count(log, "ERROR"), 0) << log;
  // Two layers: the outer result says that the read worked, the inner optional whether the torrent
  // exists. Checking only the first would miss a stored record.
  auto stored = torrent_detail(db_, hash);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->has_value());
}

TEST_F(HandlerTest, SearchStatusAnswersWithoutTheBlockingPool) {
  // The one blocking thread stays busy: the status is read on the asynchronous worker and answers at once.
  std::promise<void> release;
  asio::post(pool_, [gate = release.get_future().share()] { gate.wait(); });
  asio::io_context io;
  std::optional<Response> response;
  asio::co_spawn(io, search_stats_handler(state(), request("/api/v1/search/stats")),
                 [&](std::exception_ptr, Response r) { response = std::move(r); });
  io.run_for(5s);  // returns as soon as the handler is done
  release.set_value();
  ASSERT_TRUE(response.has_value()) << "the handler waited for the blocking pool";
  EXPECT_EQ(response->message.result(), http::status::ok);
  // No search slot was set on this database, which gives "disabled"; the next test sets an empty
  // one and gets "warming".
  EXPECT_EQ(response->message.body(),
            R"({"state":"disabled","documents":null,"terms":null,"revision":null,"overlay_documents":null,)"
            R"("estimated_memory_bytes":null,"index_bytes":null})");
  io.run();
}

// A failed fold leaves a store to answer from; the status says what failed, as JSON text, after the counters.
TEST_F(HandlerTest, SearchStatusShowsTheLastFoldFailure) {
  auto slot = std::make_shared<SearchIndexSlot>();
  db_.set_search_slot(slot);
  std::string log;
  // Left without its closing brace so that the error member can be appended for the second check.
  const std::string warming =
      R"({"state":"warming","documents":null,"terms":null,"revision":null,"overlay_documents":null,)"
      R"("estimated_memory_bytes":null,"index_bytes":null)";
  EXPECT_EQ(run(search_stats_handler, request("/api/v1/search/stats"), &log).message.body(), warming + "}");
  // The temporary ends with this statement, before the handler runs. The quotes and the line end
  // in the text are there to be escaped in the reply.
  slot->lock_ignoring_poison().fold_error() = "store file not saved: \"x\" \n";
  EXPECT_EQ(run(search_stats_handler, request("/api/v1/search/stats"), &log).message.body(),
            warming + R"(,"error":"store file not saved: \"x\" \n"})");
}

TEST_F(HandlerTest, StatisticsRefreshFailureIsLogged) {
  // Fails just the statements that contain count(*); nullopt lets the others go ahead.
  db_.set_statement_fault([](std::string_view sql) -> std::optional<int> {
    if (sql.find("count(*)") != std::string_view::npos) return 10;
    return std::nullopt;
  });
  auto s = state();
  std::string log;
  asio::io_context io;
  ::testing::internal::CaptureStdout();
  // Detached drops the outcome, so the log and the cache are what is left to check; s is kept
  // because its cache pointer is read again below.
  asio::co_spawn(io, refresh_database_stats(s), asio::detached);
  io.run();
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ERROR quillbarrow::api: database statistics refresh failed error="), std::string::npos) << log;
  auto visit = s.stats_cache->visit(std::chrono::steady_clock::now());
  EXPECT_FALSE(visit.stats);
  EXPECT_TRUE(visit.start_refresh);  // not left marked as refreshing
}

}  // namespace
}  // namespace qb::api
