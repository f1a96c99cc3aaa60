// Request framing and request bodies, tried from a raw socket against a whole server on 127.0.0.1.

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "api/http_client.hpp"
#include "api/test_server.hpp"
#include "common/log.hpp"
#include "support/auth_fixture.hpp"

namespace qb::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* ubuntu_hash = "0123456789abcdef0123456789abcdef01234567";

// The ingest endpoint reads a body only for a request whose head carries its token.
const std::string token_env = "QB_TEST_FRAMING_INGEST_TOKEN";
const std::string token = "framing-token";
const std::string bearer = "Authorization: Bearer " + token + "\r\n";

void take_token(Config& config) { config.server.admin_token_env = token_env; }

class HttpFramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::init(log::Filter::parse("off").value(), false);
    ::setenv(token_env.c_str(), token.c_str(), 1);
  }
  void TearDown() override { ::unsetenv(token_env.c_str()); }
};

// Every byte the server sends until it closes the connection. The client's receive limit bounds the wait;
// `ended`, when given, tells how the read ended (end of stream, or the limit).
std::string read_until_close(TestClient& client, boost::system::error_code* ended = nullptr) {
  std::string out;
  char chunk[4096];
  while (true) {
    boost::system::error_code ec;
    std::size_t n = client.socket().read_some(boost::asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) {
      if (ended) *ended = ec;
      break;
    }
  }
  return out;
}

// Each response in `bytes`, in order, read by an HTTP parser.
std::vector<HttpReply> replies(const std::string& bytes) {
  std::vector<HttpReply> out;
  std::size_t at = 0;
  while (at < bytes.size()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    boost::system::error_code ec;
    while (!ec && !parser.is_done() && at < bytes.size())
      at += parser.put(boost::asio::buffer(bytes.data() + at, bytes.size() - at), ec);
    if (!parser.is_done() && !ec) parser.put_eof(ec);
    if (ec || !parser.is_done()) {
      ADD_FAILURE() << "unparsable reply: " << bytes.substr(at);
      break;
    }
    out.push_back(parser.release());
  }
  return out;
}

std::vector<unsigned> statuses(const std::string& bytes) {
  std::vector<unsigned> out;
  for (const auto& reply : replies(bytes)) out.push_back(reply.result_int());
  return out;
}

void set_receive_limit(TestClient& client, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(client.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A request smuggled behind the first one: if the server ever answers it, framing was lost.
const std::string smuggled =
    std::string("GET /api/v1/torrents/") + ubuntu_hash + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

TEST_F(HttpFramingTest, NoSmuggledRequestIsEverServed) {
  TestServer server([](Config& config, auto&) { take_token(config); });
  ASSERT_TRUE(upsert_torrent(server.db(), torrent_record(ubuntu_hash, "Ubuntu", {{"ubuntu.iso", 10}})));
  const std::string post = "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + bearer;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      // Transfer codings other than exactly a final "chunked": the body would be read as the next request.
      {"TE chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
      {"TE gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"TE xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"TE identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
      {"TE empty", post + "Transfer-Encoding: \r\n\r\n" + smuggled},
      {"TE quoted", post + "Transfer-Encoding: \"chunked\"\r\n\r\n" + smuggled},
      {"TE chunked twice in one line", post + "Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"TE gzip framed by a length", post + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc" + smuggled},
      {"TE.TE, unknown line first",
       post + "Transfer-Encoding: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"TE.TE, chunked twice",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"TE with a blank before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + smuggled},
      // Both framings at once, either order.
      {"CL.TE", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"TE.CL", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled},
      {"two different lengths", post + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n" + smuggled},
      // A transfer coding on HTTP/1.0, which has none.
      {"TE on HTTP/1.0",
       "POST /api/v1/ingest HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n" +
           bearer + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      // HTTP/1.1 demands exactly one Host.
      {"no Host", "POST /api/v1/ingest HTTP/1.1\r\nContent-Length: 0\r\n\r\n" + smuggled},
      {"two Hosts", "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nHost: y\r\nContent-Length: 0\r\n\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    client.write_raw(c.bytes);
    EXPECT_EQ(statuses(read_until_close(client)), std::vector<unsigned>{400});
  }

  // The same connection framed soundly serves both requests: the test would see a second one.
  for (std::string coding : {"chunked", "CHUNKED"}) {
    TestClient client(server.port());
    client.write_raw(post + "Transfer-Encoding: " + coding + "\r\n\r\n2\r\n{}\r\n0\r\n\r\n" + smuggled);
    EXPECT_EQ(statuses(read_until_close(client)), (std::vector<unsigned>{422, 200})) << coding;
  }
  EXPECT_TRUE(server.stop());
}

TEST_F(HttpFramingTest, CloseInAnyConnectionLineEndsTheConnectionAfterItsResponse) {
  // Two pipelined requests in one write. Every Connection line of the first counts, as one comma list with
  // blanks, in any letter case: a "close" anywhere ends the connection after the first response, and HTTP/1.0
  // stays open only with "keep-alive" and no "close". The second request closes the connection itself, so
  // that each case ends with the end of the stream either way.
  TestServer server;
  const std::string second = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* version;
    std::string connection_lines;
    std::size_t responses;
    const char* reply_connection;  // the first response's Connection header
  } cases[] = {
      {"1.1", "Connection: keep-alive\r\nConnection: close\r\n", 1, "close"},
      {"1.1", "Connection: close\r\nConnection: keep-alive\r\n", 1, "close"},
      {"1.1", "Connection: keep-alive, close\r\n", 1, "close"},
      {"1.1", "Connection: te\r\nConnection: x-a ,\t CLOSE\t\r\n", 1, "close"},
      {"1.1", "Connection: ,,Close,\r\n", 1, "close"},
      {"1.1", "Connection: x-a\r\nConnection: \r\nConnection: close\r\n", 1, "close"},
      {"1.0", "Connection: keep-alive, close\r\n", 1, "(absent)"},
      {"1.0", "Connection: keep-alive\r\nConnection: close\r\n", 1, "(absent)"},
      {"1.0", "Connection: close\r\nConnection: keep-alive\r\n", 1, "(absent)"},
      {"1.0", "", 1, "(absent)"},
      {"1.0", "Connection: x-a\r\n", 1, "(absent)"},
      // No "close" token, only words that contain it or look like it.
      {"1.1", "", 2, "(absent)"},
      {"1.1", "Connection: keep-alive\r\nConnection: x-a\r\n", 2, "(absent)"},
      {"1.1", "Connection: closed, x-close\r\nConnection: close-x\r\n", 2, "(absent)"},
      {"1.0", "Connection: keep-alive\r\n", 2, "keep-alive"},
      {"1.0", "Connection: x-a\r\nConnection: Keep-Alive\r\n", 2, "keep-alive"},
      {"1.0", "Connection: x-a, KEEP-ALIVE \r\n", 2, "keep-alive"},
  };
  for (const auto& c : cases) {
    std::string shown = std::string("HTTP/") + c.version + " | " + c.connection_lines;
    for (std::size_t at; (at = shown.find("\r\n")) != std::string::npos;) shown.replace(at, 2, " | ");
    SCOPED_TRACE(shown);
    TestClient client(server.port());
    set_receive_limit(client, 10s);
    client.write_raw("GET /healthz HTTP/" + std::string(c.version) + "\r\nHost: x\r\n" + c.connection_lines + "\r\n" +
                     second);
    boost::system::error_code ended;
    auto got = replies(read_until_close(client, &ended));
    EXPECT_EQ(ended, boost::asio::error::eof) << ended.message();
    EXPECT_EQ(got.size(), c.responses);
    if (got.empty()) continue;
    EXPECT_EQ(got[0].result(), http::status::ok);
    EXPECT_EQ(header(got[0], "connection"), c.reply_connection);
    EXPECT_EQ(got[0].count(http::field::connection), c.reply_connection == std::string("(absent)") ? 0u : 1u);
  }
  EXPECT_TRUE(server.stop());
}

TEST_F(HttpFramingTest, StalledBodyIsAnswered408AndFreesThePermit) {
  TestServer server([](Config& config, auto&) {
    take_token(config);
    config.server.request_timeout_seconds = 3;
    config.server.max_concurrency = 1;
  });
  const std::string head = "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + bearer;
  TestClient stalled(server.port());
  set_receive_limit(stalled, 25s);  // far above the request timeout, which comes before the body's own deadline
  stalled.write_raw(head + "Content-Length: 100\r\n\r\n{");

  auto timed_out = stalled.read_reply();
  EXPECT_EQ(timed_out.result(), http::status::request_timeout);
  EXPECT_EQ(timed_out.body(), "");
  EXPECT_EQ(header(timed_out, "connection"), "close");
  EXPECT_EQ(header(timed_out, "x-request-id").size(), 36u);  // it passed the route's stack
  EXPECT_TRUE(stalled.closed_by_server());

  // The route serves again afterwards: the stalled request let go of the one permit.
  TestClient later(server.port());
  later.write_raw(head + "Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(later.read_reply().result(), http::status::unprocessable_entity);
  EXPECT_TRUE(server.stop());
}

TEST_F(HttpFramingTest, IngestHeadIsJudgedBeforeItsBody) {
  // Each head announces a body and sends none of it yet. A refusal, the login's or the endpoint's, comes at once
  // with the body unread, and the connection then ends; a head that passes gets its answer once the body has come.
  TempDir dir;
  std::ofstream(dir / "users") << "alice:" << alice_bcrypt << "\n";
  const std::string json = "Content-Type: application/json\r\n";
  const std::string body = std::string(R"({"magnet":"magnet:?xt=urn:btih:)") + ubuntu_hash + R"("})";
  struct Case {
    const char* name;
    std::string headers;
    http::status status;
    std::string reply;  // the reply's body; for an ingest that passes, its start
  };
  struct Setting {
    const char* name;
    std::function<void(Config&)> configure;
    std::vector<Case> cases;
  };
  const std::vector<Setting> settings = {
      {"no token configured",
       [](Config&) {},
       {{"token", bearer + json, http::status::service_unavailable, R"({"error":"ingest endpoint is disabled"})"}}},
      {"authentication off",
       take_token,
       {
           {"no token", json, http::status::unauthorized, R"({"error":"invalid bearer token"})"},
           {"wrong token", "Authorization: Bearer nope\r\n" + json, http::status::unauthorized,
            R"({"error":"invalid bearer token"})"},
           {"token, body not JSON", bearer + "Content-Type: text/plain\r\n", http::status::unsupported_media_type,
            "Expected request with `Content-Type: application/json`"},
           {"token", bearer + json, http::status::created, R"({"created":true,)"},
       }},
      {"authentication on",
       [&dir](Config& config) {
         take_token(config);
         config.auth.enabled = true;
         config.auth.htpasswd_file = dir / "users";
       },
       {
           {"neither login nor token", json, http::status::unauthorized, "authentication required"},
           {"wrong password", "Authorization: " + basic("alice:nope") + "\r\n" + json, http::status::unauthorized,
            "authentication required"},
           {"login without token", "Authorization: " + basic("alice:alice-pw") + "\r\n" + json,
            http::status::unauthorized, R"({"error":"invalid bearer token"})"},
           {"token without login", bearer + json, http::status::created, R"({"created":true,)"},
       }},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    TestServer server([&setting](Config& config, auto&) { setting.configure(config); });
    for (const auto& c : setting.cases) {
      SCOPED_TRACE(c.name);
      TestClient client(server.port());
      client.write_raw("POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\n" + c.headers +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
      const bool passes = c.status == http::status::created;
      if (passes) {
        ASSERT_TRUE(client.wait_until_server_read_all());
        client.write_raw(body);
      }
      auto reply = client.read_reply();
      EXPECT_EQ(reply.result(), c.status);
      EXPECT_EQ(reply.body().substr(0, passes ? c.reply.size() : std::string::npos), c.reply);
      if (!passes) {
        EXPECT_EQ(header(reply, "connection"), "close");
        EXPECT_TRUE(client.closed_by_server());
      }
    }
    EXPECT_TRUE(server.stop());
  }
}

TEST_F(HttpFramingTest, UnreadableBodiesAnswer400AndClose) {
  TestServer server([](Config& config, auto&) { take_token(config); });
  const std::string sized = "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + bearer;
  const std::string chunked = sized + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;  // the client shuts its side after sending
    http::status status;
  } cases[] = {
      {"chunk size of letters", chunked + "zz\r\n", false, http::status::bad_request},
      {"negative chunk size", chunked + "-1\r\n", false, http::status::bad_request},
      {"chunk size beyond 64 bits", chunked + "100000000000000000000\r\n", false, http::status::bad_request},
      {"no line end after chunk data", chunked + "2\r\n{}XY0\r\n\r\n", false, http::status::bad_request},
      {"chunk larger than the body limit", chunked + "ffffffff\r\n", false, http::status::payload_too_large},
      {"short body, then half-close", sized + "Content-Length: 10\r\n\r\n{\"ma", true, http::status::bad_request},
      {"chunked body cut, then half-close", chunked + "10\r\n{\"ma", true, http::status::bad_request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    client.write_raw(c.bytes);
    if (c.half_close) ::shutdown(client.socket().native_handle(), SHUT_WR);
    auto reply = client.read_reply();
    EXPECT_EQ(reply.result(), c.status);
    EXPECT_EQ(reply.body().rfind("Failed to buffer the request body: ", 0), 0u) << reply.body();
    EXPECT_EQ(header(reply, "connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_TRUE(server.stop());
}

// Sends `bytes` until they are all sent or the server ends the connection, without a signal when it does.
void send_until_refused(TestClient& client, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    ssize_t n = ::send(client.socket().native_handle(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

TEST_F(HttpFramingTest, OverlongChunkLinesAre400WithoutWaitingForTheirEnd) {
  // A megabyte of chunk extension or of leading zeros: the server answers once a line passes its bound, while
  // the client has sent a few KiB of it, so it never holds more; the rest only meets a closing connection.
  TestServer server([](Config& config, auto&) { take_token(config); });
  const std::string head = "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + bearer +
                           "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char filler;
  } cases[] = {{"chunk extension", "1;e=", 'e'}, {"zero-padded chunk size", "", '0'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    const std::string line = c.start + std::string(1024 * 1024, c.filler);
    client.write_raw(head + line.substr(0, 8 * 1024));
    auto reply = client.read_reply();
    EXPECT_EQ(reply.result(), http::status::bad_request);
    EXPECT_EQ(reply.body(), "Failed to buffer the request body: chunk line too long");
    EXPECT_EQ(header(reply, "connection"), "close");
    send_until_refused(client, line.substr(8 * 1024));
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_TRUE(server.stop());
}

TEST_F(HttpFramingTest, RoutesThatTakeNoBodyAnswerWithoutReadingIt) {
  // Each request announces a body that never comes: the reply cannot wait for it. The connection then ends, as
  // nothing says where the next request would start.
  TempDir dir;
  std::ofstream(dir / "users") << "alice:" << alice_bcrypt << "\n";
  TestServer server([&dir](Config& config, auto&) {
    config.auth.enabled = true;
    config.auth.htpasswd_file = dir / "users";
  });
  const std::string alice = "Authorization: " + basic("alice:alice-pw") + "\r\n";
  const std::string pending = "Host: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    http::status status;
  } cases[] = {
      {"405", "POST /healthz HTTP/1.1\r\n" + alice + pending, http::status::method_not_allowed},
      {"405 without a route", "PUT /nothing HTTP/1.1\r\n" + alice + pending, http::status::method_not_allowed},
      {"refused credentials", "GET /api/v1/stats HTTP/1.1\r\n" + pending, http::status::unauthorized},
      {"refused stream link", "GET /external-stream/" + std::string(64, 'a') + " HTTP/1.1\r\n" + pending,
       http::status::forbidden},
      {"GET", "GET /healthz HTTP/1.1\r\n" + alice + pending, http::status::ok},
      {"HEAD of a file", "HEAD /assets/app.css HTTP/1.1\r\n" + alice + pending, http::status::ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(server.port());
    client.write_raw(c.head);
    auto reply = client.read_reply(c.head.starts_with("HEAD"));
    EXPECT_EQ(reply.result(), c.status);
    EXPECT_EQ(header(reply, "connection"), "close");
    EXPECT_TRUE(client.closed_by_server());
  }
  EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace qb::test
