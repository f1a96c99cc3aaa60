/*
 * Runs the HTTP server on a local port and checks its replies as a client sees them: status,
 * headers, body and whether the connection stays open. A typical test builds a TestServer, seeds
 * its database when it needs torrents, talks to it through a TestClient, and ends by requiring
 * stop() to succeed. Rate limit tests move the server's clock by hand instead of waiting. Other
 * tests call run_server directly to see why it refuses to start, or capture standard output to
 * check the log lines written at start and shutdown.
 */
#include <gtest/gtest.h>

#include <zlib.h>
#include "support/gunzip.hpp"

#include <algorithm>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "api/http_client.hpp"
#include "api/test_server.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "main/serve.hpp"

namespace qb::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* ubuntu_hash = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* empty_hash = "89abcdef0123456789abcdef0123456789abcdef";

using test::gunzip;

// Stores one torrent with a single file and 50 seeders, and one with no files. A failed ASSERT in
// here returns from seed only: the calling test is marked as failed but carries on.
void seed(const Database& db) {
  ASSERT_TRUE(upsert_torrent(db, torrent_record(ubuntu_hash, "Ubuntu 24.04 Desktop amd64",
                                                {{"ubuntu-24.04-desktop-amd64.iso", 6000000000}}, 50)));
  ASSERT_TRUE(upsert_torrent(db, torrent_record(empty_hash, "Nameless thing", {})));
}

class ServerTest : public ::testing::Test {
 protected:
  // Logging is off by default; the tests that read log lines call log::init again with the default
  // filter before they start a server.
  void SetUp() override { log::init(log::Filter::parse("off").value(), false); }
};

TEST_F(ServerTest, HealthMetricsAndCrawlerCounters) {
  TestServer server;
  TestClient client(server.port());  // one keep-alive connection for all of them

  auto health = client.get("/healthz");
  EXPECT_EQ(health.result(), http::status::ok);
  EXPECT_EQ(health.body(), R"({"status":"ok"})");
  EXPECT_EQ(header(health, "content-type"), "application/json");
  // A request without an id is given one of 36 characters, the length of a UUID in text form.
  EXPECT_EQ(header(health, "x-request-id").size(), 36u);
  EXPECT_EQ(header(health, "x-content-type-options"), "nosniff");
  EXPECT_EQ(header(health, "referrer-policy"), "same-origin");
  EXPECT_EQ(header(health, "x-frame-options"), "SAMEORIGIN");

  auto head = client.send(TestClient::make(http::verb::head, "/healthz"));
  EXPECT_EQ(head.result(), http::status::ok);
  // HEAD reports the length of the GET body, the 15 bytes of {"status":"ok"}, without sending it.
  EXPECT_EQ(header(head, "content-length"), "15");
  EXPECT_EQ(head.body(), "");

  auto crawler = client.get("/api/v1/crawler/stats");
  EXPECT_EQ(crawler.result(), http::status::ok);
  EXPECT_NE(crawler.body().find(",\"nodes_known\":0,"), std::string::npos) << crawler.body();
  EXPECT_EQ(crawler.body().back(), '}');

  auto metrics = client.get("/metrics", {{"x-request-id", "abc"}});
  EXPECT_EQ(metrics.result(), http::status::ok);
  EXPECT_EQ(header(metrics, "content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // An id sent by the client comes back unchanged instead of a new one.
  EXPECT_EQ(header(metrics, "x-request-id"), "abc");
  EXPECT_NE(metrics.body().find("\nquillbarrow_queue_drops_total 0\n"), std::string::npos);
  EXPECT_TRUE(metrics.body().starts_with("quillbarrow_dht_queries_total 0\n")) << metrics.body();
  // Each metric ends its line with a newline, so adding or removing a line in this output changes
  // the count expected here.
  EXPECT_EQ(std::count(metrics.body().begin(), metrics.body().end(), '\n'), 19) << metrics.body();

  auto search_stats = client.get("/api/v1/search/stats");
  // With no search index running the keys are still present, with null for each value except the
  // state.
  EXPECT_EQ(search_stats.body(),
            R"({"state":"disabled","documents":null,"terms":null,"revision":null,"overlay_documents":null,)"
            R"("estimated_memory_bytes":null,"index_bytes":null})");
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, SearchValidationAndResults) {
  TestServer server;
  seed(server.db());
  TestClient client(server.port());
  struct Case {
    std::string target;
    http::status status;
    // The marker is one character in the source but several bytes in UTF-8, so the loop strips it
    // by its string size.
    std::string body;  // exact, or a prefix when it ends in "…"
  } cases[] = {
      {"/api/v1/search?q=" + std::string(256, 'a'), http::status::ok, "[]"},
      {"/api/v1/search?q=" + std::string(257, 'a'), http::status::bad_request, R"({"error":"invalid search bounds"})"},
      {"/api/v1/search?q=" +
           [] {
             // Each %C3%A9 decodes to a two-byte character. 128 of them make 256 bytes and pass
             // although the encoded text is 768 characters long; 129 make 258 bytes and are
             // refused. The limit therefore counts decoded bytes, neither characters nor raw query
             // length.
             std::string s;
             for (int i = 0; i < 128; ++i) s += "%C3%A9";
             return s;
           }(),
       http::status::ok, "[]"},
      {"/api/v1/search?q=" +
           [] {
             std::string s;
             for (int i = 0; i < 129; ++i) s += "%C3%A9";
             return s;
           }(),
       http::status::bad_request, R"({"error":"invalid search bounds"})"},
      {"/api/v1/search?limit=100", http::status::ok, "[{…"},
      {"/api/v1/search?limit=101", http::status::bad_request, R"({"error":"invalid search bounds"})"},
      {"/api/v1/search?limit=0", http::status::ok, "[{…"},
      {"/api/v1/search?offset=10000", http::status::ok, "[]"},
      {"/api/v1/search?offset=10001", http::status::bad_request, R"({"error":"invalid search bounds"})"},
      {"/api/v1/search?limit=-1", http::status::bad_request,
       "Failed to deserialize query string: invalid digit found in string"},
      {"/api/v1/search?limit=", http::status::bad_request,
       "Failed to deserialize query string: cannot parse integer from empty string"},
      {"/api/v1/search?limit=abc", http::status::bad_request,
       "Failed to deserialize query string: invalid digit found in string"},
      {"/api/v1/search?q=a&q=b", http::status::bad_request, "Failed to deserialize query string: duplicate field `q`"},
      {"/api/v1/search?category=unknown", http::status::ok, "[{…"},
      {"/api/v1/search?category=Video", http::status::bad_request, R"({"error":"unknown category"})"},
      {"/api/v1/search?category=", http::status::bad_request, R"({"error":"unknown category"})"},
      {"/api/v1/search?category=video%20", http::status::bad_request, R"({"error":"unknown category"})"},
      {"/api/v1/search?q=ubuntu&sort=sideways", http::status::ok, "[{\"info_hash\":\"0123456789abcdef…"},
      {"/api/v1/search?q=nothingmatchesthis", http::status::ok, "[]"},
      {"/api/v1/search", http::status::ok, "[{…"},
  };
  // Refusals come in two shapes: a query string that cannot be read gives plain text, while a
  // value that was read but is out of range or unknown gives a JSON error. limit=0 is accepted and
  // still returns rows, and an unrecognised sort is not an error.
  for (const auto& c : cases) {
    auto r = client.get(c.target);
    EXPECT_EQ(r.result(), c.status) << c.target;
    if (c.body.ends_with("…")) {
      std::string prefix = c.body.substr(0, c.body.size() - std::string("…").size());
      EXPECT_TRUE(r.body().starts_with(prefix)) << c.target << " -> " << r.body();
    } else {
      EXPECT_EQ(r.body(), c.body) << c.target;
    }
    bool plain = c.body.starts_with("Failed");
    // Only the reader's own messages start with "Failed", so the expected content type follows
    // from the expected body.
    EXPECT_EQ(header(r, "content-type"), plain ? "text/plain; charset=utf-8" : "application/json") << c.target;
  }

  auto hits = client.get("/api/v1/search?q=ubuntu");
  // Search rows carry the file count but not the file list, which the detail route returns.
  EXPECT_EQ(hits.body().find("\"files\""), std::string::npos) << hits.body();
  EXPECT_NE(hits.body().find(R"("name":"Ubuntu 24.04 Desktop amd64","total_size":6000000000,"file_count":1,)"
                             R"("category":"software","source":"dht")"),
            std::string::npos)
      << hits.body();
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, TorrentDetail) {
  TestServer server;
  seed(server.db());
  TestClient client(server.port());
  std::string upper = ubuntu_hash;
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto found = client.get("/api/v1/torrents/" + upper);
  EXPECT_EQ(found.result(), http::status::ok);
  // An upper-case hash in the path finds the torrent, and the reply gives the hash in lower case.
  EXPECT_TRUE(found.body().starts_with(std::string("{\"info_hash\":\"") + ubuntu_hash + "\"")) << found.body();
  EXPECT_NE(found.body().find(R"("files":[{"path":"ubuntu-24.04-desktop-amd64.iso","size":6000000000}],"seeders":50,)"),
            std::string::npos)
      << found.body();

  auto no_files = client.get(std::string("/api/v1/torrents/") + empty_hash);
  // A torrent without files answers with an empty array, not null or a missing key.
  EXPECT_NE(no_files.body().find(R"("files":[],)"), std::string::npos) << no_files.body();

  const std::string invalid = R"({"error":"info hash must be exactly 40 hexadecimal characters"})";
  // One character too few, one too many, and the right length with a non-hexadecimal letter are
  // all malformed and give 400. Forty valid digits that match no torrent give 404.
  struct Case {
    std::string segment;
    http::status status;
    std::string body;
  } cases[] = {
      {std::string(39, 'a'), http::status::bad_request, invalid},
      {std::string(41, 'a'), http::status::bad_request, invalid},
      {std::string(39, 'a') + "g", http::status::bad_request, invalid},
      {std::string(40, 'f'), http::status::not_found, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    auto r = client.get("/api/v1/torrents/" + c.segment);
    EXPECT_EQ(r.result(), c.status) << c.segment;
    EXPECT_EQ(r.body(), c.body) << c.segment;
    EXPECT_EQ(header(r, "content-type"), "application/json");
  }
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, DatabaseStatisticsWarmUpThenAnswer) {
  TestServer server;
  seed(server.db());
  TestClient client(server.port());
  // The first request finds no figures yet and is refused with 503 instead of waiting for them.
  auto first = client.get("/api/v1/stats");
  EXPECT_EQ(first.result(), http::status::service_unavailable);
  EXPECT_EQ(first.body(), R"({"error":"database statistics are warming up; retry shortly"})");
  // Declared outside the loop so that the last reply is still there for the ASSERT, which fails
  // with its status if the figures never arrived. The 500 tries sleep for about five seconds in
  // total.
  HttpReply later;
  for (int i = 0; i < 500; ++i) {  // the refresh runs in the background: poll, bounded
    later = client.get("/api/v1/stats");
    if (later.result() == http::status::ok) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(later.result(), http::status::ok);
  // The size is taken from the file on disk, so the reported number must agree with the real
  // database file and not with an estimate.
  auto bytes = std::filesystem::file_size(server.dir() / "quillbarrow.db");
  EXPECT_EQ(later.body(), R"({"torrents":2,"files":1,"database_bytes":)" + std::to_string(bytes) + "}");
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, MethodsWithoutRoutes) {
  TestServer server;
  TestClient client(server.port());
  auto post_search = client.send(TestClient::make(http::verb::post, "/api/v1/search"));
  EXPECT_EQ(post_search.result(), http::status::method_not_allowed);
  EXPECT_EQ(header(post_search, "allow"), "GET,HEAD");
  EXPECT_EQ(header(post_search, "x-content-type-options"), "nosniff");
  // A POST to a path with no route is answered with 405 as well, whereas a GET of the same path is
  // not.
  auto post_unknown = client.send(TestClient::make(http::verb::post, "/api/v1/nothing"));
  EXPECT_EQ(post_unknown.result(), http::status::method_not_allowed);
  EXPECT_EQ(header(post_unknown, "allow"), "GET,HEAD");
  auto get_unknown = client.get("/api/v1/nothing");
  EXPECT_NE(get_unknown.result(), http::status::method_not_allowed);
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, RateLimitRefillsWithTheClock) {
  TestServer server([](Config& config, ServeHooks&) {
    // 120 requests a minute is two tokens a second, and the bucket holds 30 at most.
    config.server.requests_per_minute = 120;
    config.server.burst = 30;
  });
  TestClient client(server.port());
  // The bucket starts full, so exactly 30 requests pass before the first refusal.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(client.get("/healthz").result(), http::status::ok) << i;
  auto refused = client.get("/healthz");
  EXPECT_EQ(refused.result(), http::status::too_many_requests);
  EXPECT_EQ(refused.body(), R"({"error":"rate limit exceeded"})");
  EXPECT_EQ(refused.body().size(), 31u);
  EXPECT_EQ(header(refused, "content-type"), "application/json");
  // The refusal goes out without the request id and security headers that normal replies carry;
  // header() reports a missing field as "(absent)".
  EXPECT_EQ(header(refused, "x-request-id"), "(absent)");
  EXPECT_EQ(header(refused, "x-content-type-options"), "(absent)");
  EXPECT_EQ(header(refused, "retry-after"), "(absent)");
  // Every route that does work draws from the same bucket, the 405 replies included; a path without a route
  // answers the page, which spends the reading allowance instead.
  EXPECT_EQ(client.send(TestClient::make(http::verb::post, "/api/v1/search")).result(),
            http::status::too_many_requests);
  EXPECT_EQ(client.send(TestClient::make(http::verb::post, "/api/v1/nothing")).result(),
            http::status::too_many_requests);
  EXPECT_EQ(client.get("/api/v1/nothing").result(), http::status::ok);

  // One second brings back two tokens: two requests pass, on different routes because they share
  // the bucket, and the third is refused.
  server.clock.advance(1s);
  EXPECT_EQ(client.get("/healthz").result(), http::status::ok);
  EXPECT_EQ(client.get("/metrics").result(), http::status::ok);
  EXPECT_EQ(client.get("/healthz").result(), http::status::too_many_requests);
  EXPECT_TRUE(server.stop());
}

// Opening a book in the preview loads dozens of embedded files at once: with the default limits they spend a
// reading allowance of their own (8 times the burst, 10 times the rate), bounded like the main one, which they leave
// to the searches and the routes that do work.
TEST_F(ServerTest, EmbeddedFilesSpendTheReadingAllowance) {
  // With these settings the reading allowance is 8 x 30 = 240 tokens, refilled at 10 x 120 = 1200
  // a minute, or 20 a second.
  TestServer server([](Config& config, ServeHooks&) {
    config.server.requests_per_minute = 120;
    config.server.burst = 30;
  });
  seed(server.db());
  TestClient client(server.port());
  // Fetched for its etag, which one entry below sends back to get a revalidation. This request
  // already costs one reading token, which the loop further down has to allow for.
  const std::string etag = header(client.get("/reader/reader.js"), "etag");
  struct File {
    http::verb method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<File> files = {
      {http::verb::get, "/reader/index.html", {}},
      {http::verb::get, "/reader/reader.js", {}},
      {http::verb::get, "/reader/reader.js", {{"If-None-Match", etag}}},
      {http::verb::get, "/preview/reader/vendor/pdfjs/pdf.min.mjs", {{"Accept-Encoding", "gzip"}}},
      {http::verb::head, "/preview/reader/index.html", {}},
      {http::verb::get, "/preview", {}},
      {http::verb::get, "/preview/", {}},
      {http::verb::get, "/logo.svg", {}},
      {http::verb::get, "/preview/logo.svg", {}},
      {http::verb::get, "/", {}},
      {http::verb::get, "/assets/app.js", {{"Accept-Encoding", "gzip"}}},
      {http::verb::get, "/assets/app.css", {}},
      {http::verb::get, "/search", {}},
      {http::verb::get, "/torrent/x", {}},
      {http::verb::get, "/no/such/page", {}},  // unrouted: the page
      {http::verb::head, "/api/v1/nothing", {}},
  };
  // Sends one entry with its extra headers on the shared connection and gives back only the
  // status, since the replies differ widely in content and only being refused or not matters here.
  auto send = [&](const File& file) {
    auto request = TestClient::make(file.method, file.target);
    for (const auto& [name, value] : file.headers) request.insert(name, value);
    return client.send(std::move(request)).result();
  };
  // The first request above took one; 239 more pass, whatever their mix.
  for (int i = 0; i < 239; ++i) {
    // The index wraps around the list, so the 239 requests mix all the entries: whole files,
    // revalidations, HEAD requests, pages and unrouted paths must each cost exactly one token.
    const File& file = files[static_cast<std::size_t>(i) % files.size()];
    ASSERT_NE(send(file), http::status::too_many_requests) << i << " " << file.target;
  }
  // With the bucket empty every kind of entry is refused, which shows that none of them is free or
  // charged elsewhere.
  for (const File& file : files) EXPECT_EQ(send(file), http::status::too_many_requests) << file.target;

  // The main allowance is whole: 30 searches and other work, then nothing. Made-up reader paths, the bare reader
  // folder and the methods the file routes refuse spend it too.
  EXPECT_EQ(client.get("/api/v1/search?q=ubuntu").result(), http::status::ok);
  EXPECT_EQ(client.get("/reader/no-such-file.js").result(), http::status::not_found);
  EXPECT_EQ(client.get("/preview/reader/").result(), http::status::not_found);
  EXPECT_EQ(client.send(TestClient::make(http::verb::post, "/reader/reader.js")).result(),
            http::status::method_not_allowed);
  EXPECT_EQ(client.send(TestClient::make(http::verb::post, "/no/such/page")).result(),
            http::status::method_not_allowed);
  // A request that ends in an upstream error is charged like any other.
  EXPECT_EQ(client.get("/stream?source=x&file=0").result(), http::status::bad_gateway);
  EXPECT_EQ(client.get("/preview/api/status?source=" + std::string(ubuntu_hash)).result(), http::status::not_found);
  // The seven requests above and these 23 add up to the burst of 30.
  for (int i = 0; i < 23; ++i) ASSERT_EQ(client.get("/healthz").result(), http::status::ok) << i;
  EXPECT_EQ(client.get("/api/v1/search?q=ubuntu").result(), http::status::too_many_requests);
  // A missing reader file is refused here by the main bucket, so asking for made-up names cannot
  // draw on the larger reading allowance.
  EXPECT_EQ(client.get("/reader/no-such-file.js").result(), http::status::too_many_requests);

  // One second refills 20 reading tokens and 2 main ones.
  server.clock.advance(1s);
  // Twenty pass and the next is refused, matching the reading rate. The two main tokens that
  // follow go to a search and a health check, and the third request is refused.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client.get("/reader/formats.js").result(), http::status::ok) << i;
  EXPECT_EQ(client.get("/reader/formats.js").result(), http::status::too_many_requests);
  EXPECT_EQ(client.get("/api/v1/search?q=ubuntu").result(), http::status::ok);
  EXPECT_EQ(client.get("/healthz").result(), http::status::ok);
  EXPECT_EQ(client.get("/healthz").result(), http::status::too_many_requests);
  EXPECT_TRUE(server.stop());
}

// Embedded files are compressed once: every gzip reply of a file carries the same bytes, and a revalidation
// answers 304 without any content or a Content-Length that would describe the file's.
TEST_F(ServerTest, EmbeddedFileRepliesOverTheWire) {
  TestServer server;
  TestClient client(server.port());
  // A script from the reader, one from the main page and an HTML page take the same path, so the
  // expectations hold for each.
  for (std::string target : {"/reader/vendor/pdfjs/pdf.worker.min.mjs", "/assets/app.js", "/preview/"}) {
    auto plain = client.get(target);
    ASSERT_EQ(plain.result(), http::status::ok) << target;
    auto first = client.get(target, {{"Accept-Encoding", "gzip"}});
    auto second = client.get(target, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(header(first, "content-encoding"), "gzip") << target;
    EXPECT_EQ(gunzip(first.body()), plain.body()) << target;
    // Equal bytes are a stricter check than equal content, since two separate gzip runs may differ
    // and still unpack to the same file.
    EXPECT_EQ(second.body(), first.body()) << target;
    // HEAD must announce the same encoding that a GET with this header would have.
    auto head = client.send(TestClient::make(http::verb::head, target, {{"Accept-Encoding", "gzip"}}));
    EXPECT_EQ(header(head, "content-encoding"), "gzip") << target;

    // The etag comes from the plain reply while the request also accepts gzip: both forms share
    // one etag, and the 304 names no encoding.
    auto revalidated = client.get(target, {{"If-None-Match", header(plain, "etag")}, {"Accept-Encoding", "gzip"}});
    EXPECT_EQ(revalidated.result(), http::status::not_modified) << target;
    EXPECT_EQ(revalidated.body(), "") << target;
    EXPECT_EQ(header(revalidated, "content-length"), "(absent)") << target;
    EXPECT_EQ(header(revalidated, "transfer-encoding"), "(absent)") << target;
    EXPECT_EQ(header(revalidated, "content-encoding"), "(absent)") << target;
    EXPECT_EQ(header(revalidated, "etag"), header(plain, "etag")) << target;
  }
  // The connection goes on after the bodiless replies.
  EXPECT_EQ(client.get("/healthz").result(), http::status::ok);
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, HalfClosedClientsGetTheirReplies) {
  // A whole request, then the end of the client's sending half (what `nc -N` and socat do): the server reads the
  // end of the stream while it answers, and the client still reads the whole reply.
  TestServer server;
  seed(server.db());
  // The targets range from a tiny body to a large embedded script and include a database search,
  // so the end of the stream can arrive at different points of the server's work.
  for (std::string target : {"/api/v1/search?q=ubuntu", "/healthz", "/metrics", "/preview/healthz",
                             "/reader/vendor/pdfjs/pdf.worker.min.mjs"}) {
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(target);
      // Each round needs a new connection, because nothing more can be sent after half_close().
      TestClient client(server.port());
      client.write_raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
      client.half_close();
      auto reply = client.read_reply();
      EXPECT_EQ(reply.result(), http::status::ok);
      // The announced length must equal what arrived, so a reply cut short by the client's half
      // close would be noticed.
      EXPECT_EQ(header(reply, "content-length"), std::to_string(reply.body().size()));
      if (target.starts_with("/api/v1/search")) {
        EXPECT_NE(reply.body().find(ubuntu_hash), std::string::npos);
      }
      // With the client's sending side closed no further request can come, so the server closes
      // after the reply even though HTTP/1.1 would keep the connection.
      EXPECT_TRUE(client.closed_by_server());
    }
  }
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, CompressionOverTheWire) {
  TestServer server;
  seed(server.db());
  TestClient client(server.port());
  auto zipped = client.get("/metrics", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(header(zipped, "content-encoding"), "gzip");
  EXPECT_EQ(header(zipped, "vary"), "accept-encoding");
  // The compressed reply is sent in chunks, so it carries no length; announcing the plain size
  // would be wrong for the compressed bytes.
  EXPECT_EQ(header(zipped, "content-length"), "(absent)");
  EXPECT_EQ(header(zipped, "transfer-encoding"), "chunked");
  EXPECT_TRUE(gunzip(zipped.body()).starts_with("quillbarrow_dht_queries_total 0\n"));

  // A body as small as this one is sent as it is even to a client that accepts gzip, and keeps its
  // real length.
  auto small = client.get("/healthz", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(header(small, "content-encoding"), "(absent)");
  EXPECT_EQ(header(small, "content-length"), "15");

  auto missing = client.get(std::string("/api/v1/torrents/") + std::string(40, 'f'), {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(header(missing, "content-encoding"), "(absent)");

  // HTTP/1.0 clients cannot take chunked bodies: the compressed length is announced instead.
  auto old = TestClient::make(http::verb::get, "/metrics", {{"Accept-Encoding", "gzip"}});
  // Beast writes the version as major times ten plus minor, so 10 is HTTP/1.0.
  old.version(10);
  auto old_reply = client.send(old);
  EXPECT_EQ(header(old_reply, "content-encoding"), "gzip");
  EXPECT_EQ(header(old_reply, "content-length"), std::to_string(old_reply.body().size()));
  // HTTP/1.0 closes after a reply unless keep-alive was asked for, which this request did not do.
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, DeclaredBodyTooLargeAnswers413AndCloses) {
  TestServer server;
  TestClient client(server.port());
  // The declared length is one byte over 64 KiB and no body follows, so the refusal must come from
  // the header alone; a server that waited for the body would leave read_reply hanging.
  client.write_raw("POST /api/v1/search HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n");
  auto reply = client.read_reply();
  EXPECT_EQ(reply.result(), http::status::payload_too_large);
  EXPECT_EQ(reply.body(), "length limit exceeded");
  EXPECT_EQ(header(reply, "x-request-id").size(), 36u);
  // The connection cannot be reused, since the announced body bytes could still arrive and be
  // taken for the next request.
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, MalformedRequestsAreRefused) {
  TestServer server;
  {
    TestClient client(server.port());
    // The Host line lacks its colon, so the header cannot be parsed and the server cannot tell
    // where a next request would begin.
    client.write_raw("GET / HTTP/1.1\r\nHost x\r\n\r\n");
    EXPECT_EQ(client.read_reply().result(), http::status::bad_request);
    EXPECT_TRUE(client.closed_by_server());
  }
  {
    TestClient client(server.port());
    // The syntax is valid here and only the size is at fault, which has a status of its own, 431.
    client.write_raw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n");
    EXPECT_EQ(client.read_reply().result(), http::status::request_header_fields_too_large);
  }
  // A new connection still works, so a refused request ends only its own connection and not the
  // server.
  EXPECT_EQ(fetch(server.port(), "/healthz").result(), http::status::ok);
  EXPECT_TRUE(server.stop());
}

TEST_F(ServerTest, StartUpRefusals) {
  testing::TempDir dir;
  auto db = open_database(dir / "q.db", 16);
  ASSERT_TRUE(db);
  struct Case {
    std::function<void(Config&)> adjust;
    // Comparing the whole chain checks the order as well: the outermost message first, the system
    // error last.
    std::vector<std::string> chain;  // the message, then its causes
  } cases[] = {
      {[](Config& c) {
         // No file called users exists in the test directory, so opening it fails at start-up and
         // not at the first login.
         c.auth.enabled = true;
         c.auth.htpasswd_file = "users";
       },
       {"failed to open auth.htpasswd_file", "No such file or directory (os error 2)"}},
      // Authentication is checked before anything else starts.
      {[](Config& c) {
         // DHT is switched on and the password file is missing too, yet only the realm is
         // reported, so the realm is checked before both.
         c.dht.enabled = true;
         c.auth.enabled = true;
         c.auth.realm = "";
         c.auth.htpasswd_file = "users";
       },
       {"auth.realm must be printable ASCII without quotes or backslashes"}},
  };
  auto chain_of = [](const Error& e) {
    std::vector<std::string> chain{e.message()};
    for (auto& cause : e.causes()) chain.push_back(cause);
    return chain;
  };
  for (const auto& c : cases) {
    // A new configuration for each case keeps one adjustment from leaking into the next.
    Config config = test_config(dir / "q.db");
    c.adjust(config);
    auto status = run_server(config, *db, {});
    // This must stop the test, because error() is read next and exists only on a refusal.
    ASSERT_FALSE(status);
    EXPECT_EQ(chain_of(status.error()), c.chain);
  }

  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The socket stays open to the end of the test, so the
  // port is still taken when run_server tries to bind it.
  boost::asio::ip::udp::socket udp_taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Config dht_config = test_config(dir / "q.db");
  dht_config.dht.enabled = true;
  dht_config.dht.bind = *NetAddress::parse("127.0.0.1:" + std::to_string(udp_taken.local_endpoint().port()));
  auto dht_status = run_server(dht_config, *db, {});
  ASSERT_FALSE(dht_status);
  EXPECT_EQ(chain_of(dht_status.error()),
            (std::vector<std::string>{"failed to start DHT listener", "could not bind DHT UDP socket",
                                      "Address already in use (os error 98)"}));

  // The same arrangement for TCP: the acceptor holds a port chosen by the system and the server is
  // told to use it. The number 98 in the expected text is the Linux code for an address in use.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Config config = test_config(dir / "q.db");
  config.server.bind.port = taken.local_endpoint().port();
  auto status = run_server(config, *db, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(chain_of(status.error()),
            (std::vector<std::string>{"failed to bind HTTP server to " + config.server.bind.to_string(),
                                      "Address already in use (os error 98)"}));
}

TEST_F(ServerTest, DhtStartsWithTheServerAndStopsWithIt) {
  log::init(log::Filter::default_filter(), false);
  ::testing::internal::CaptureStdout();
  std::string out;
  {
    TestServer server([](Config& c, ServeHooks&) {
      c.dht.enabled = true;
      c.dht.bind = *NetAddress::parse("127.0.0.1:0");
      // With no bootstrap routers the node has nobody to contact first, which keeps the test off
      // the outside network.
      c.dht.bootstrap_routers.clear();
    });
    EXPECT_EQ(fetch(server.port(), "/api/v1/crawler/stats").result(), http::status::ok);
    auto status = server.stop();
    // The output is taken after stop(), so the shutdown lines are included, and before the checks,
    // so that a failure message is printed and not swallowed by the capture.
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status) << (status ? "" : status.error().report());
  }
  // Only the start of the address is compared, because the port is picked by the system.
  EXPECT_NE(out.find("INFO quillbarrow::dht: DHT listener started address=127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("dht=true\n"), std::string::npos) << out;
  // No DHT task failed on the way out.
  EXPECT_EQ(out.find("task failed"), std::string::npos) << out;
}

TEST_F(ServerTest, AdminTokenIsTakenVerbatim) {
  const std::string name = "QB_TEST_ADMIN_TOKEN";
  ::unsetenv(name.c_str());
  // Unset, empty and not valid UTF-8 all count as having no token, so the caller has a single null
  // case to handle.
  EXPECT_EQ(read_admin_token(name), nullptr);
  ::setenv(name.c_str(), "", 1);
  EXPECT_EQ(read_admin_token(name), nullptr);
  ::setenv(name.c_str(), "\xff\xfe", 1);
  EXPECT_EQ(read_admin_token(name), nullptr);
  ::setenv(name.c_str(), " secret ", 1);
  ASSERT_NE(read_admin_token(name), nullptr);
  // The surrounding spaces are part of the token and are not trimmed.
  EXPECT_EQ(*read_admin_token(name), " secret ");
  // A variable name that is empty, holds an equals sign or holds a NUL byte is refused. The
  // explicit length of 21 keeps the NUL and the X after it; a plain C lookup would stop at the NUL
  // and find the variable, which is still set at this point.
  EXPECT_EQ(read_admin_token(""), nullptr);
  EXPECT_EQ(read_admin_token("A=B"), nullptr);
  EXPECT_EQ(read_admin_token(std::string("QB_TEST_ADMIN_TOKEN\0X", 21)), nullptr);
  ::unsetenv(name.c_str());
}

TEST_F(ServerTest, SigtermClosesIdleConnectionsAndReturnsSuccess) {
  log::init(log::Filter::default_filter(), false);
  ::testing::internal::CaptureStdout();
  std::string out;
  {
    TestServer server;
    // After its one reply this connection stays open with no request under way, and such a
    // connection must not hold up the shutdown.
    TestClient idle(server.port());
    EXPECT_EQ(idle.get("/healthz").result(), http::status::ok);
    auto status = server.stop();
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(status) << (status ? "" : status.error().report());
    // Checked after stop() has returned, on a client that never closed its own side, so it was the
    // server that ended the connection.
    EXPECT_TRUE(idle.closed_by_server());
  }
  // The line shows the configured address, hence port 0 and not the port the client used.
  EXPECT_NE(out.find("INFO quillbarrow::api: quillbarrow listening address=127.0.0.1:0 dht=false\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("INFO quillbarrow::api: shutdown signal received; draining for up to 30s\n"), std::string::npos)
      << out;
  // The idle connection must be closed at once instead of using up the grace period.
  EXPECT_EQ(out.find("shutdown grace expired"), std::string::npos) << out;
}

TEST_F(ServerTest, GraceExpiresWhileARequestIsStillBeingRead) {
  log::init(log::Filter::default_filter(), false);
  ::testing::internal::CaptureStdout();
  std::string out;
  {
    ::setenv("QB_TEST_GRACE_INGEST_TOKEN", "t", 1);
    // The ingest route needs a token, which comes from the named environment variable, and the
    // grace is cut to 200 ms so that the test does not wait for the default 30 s.
    TestServer server([](Config& config, ServeHooks& hooks) {
      config.server.admin_token_env = "QB_TEST_GRACE_INGEST_TOKEN";
      hooks.shutdown_grace = 200ms;
    });
    ::unsetenv("QB_TEST_GRACE_INGEST_TOKEN");  // read once, at the start
    TestClient busy(server.port());
    // Ten body bytes are announced and three are sent, so the request can never complete and keeps
    // the server busy.
    busy.write_raw(
        "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Type: application/json\r\n"
        "Content-Length: 10\r\n\r\nabc");
    // Without this wait stop() could run before the server had begun reading the request, and the
    // connection might be closed as an idle one with no expiry to observe.
    ASSERT_TRUE(busy.wait_until_server_read_all());  // the server is reading the body
    auto status = server.stop();
    out = ::testing::internal::GetCapturedStdout();
    // Running out of grace is logged as a warning, yet the server still reports success and closes
    // the unfinished connection.
    EXPECT_TRUE(status);
    EXPECT_TRUE(busy.closed_by_server());
  }
  EXPECT_NE(out.find("WARN quillbarrow::api: shutdown grace expired; forcing exit\n"), std::string::npos) << out;
}

}  // namespace
}  // namespace qb::test
