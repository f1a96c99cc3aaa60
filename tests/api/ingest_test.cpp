/*
 * Drives the ingest endpoint over real HTTP connections to a server started inside the test. The
 * fixture puts the administrator token into an environment variable, starts a server configured
 * with that variable's name, and posts bodies to its port. The tests then check status, headers
 * and body text for storing and updating a magnet, for token matching, for a server without a
 * token, and for the order in which bad requests are refused. The variable is process-wide, so it
 * is set before a server is built and cleared after the test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "api/http_client.hpp"
#include "api/test_server.hpp"
#include "common/log.hpp"

namespace qb::test {
namespace {

// The configuration carries the name of the variable, not the token itself.
const std::string token_env = "QB_TEST_INGEST_TOKEN";
const std::string token = "s3cret-admin-token";
// Forty hex digits, the text form of a 20-byte info hash; replies are expected to show it
// unchanged as info_hash.
const std::string hex = "0123456789abcdef0123456789abcdef01234567";
const std::string magnet = "magnet:?xt=urn:btih:" + hex + "&dn=Big+Buck+Bunny";

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init(log::Filter::parse("off").value(), false); }
  // Without this the token would stay in the process environment and reach tests that run later.
  void TearDown() override { ::unsetenv(token_env.c_str()); }

  // A server whose administrator token is `value` (none when absent).
  static std::unique_ptr<TestServer> start(std::optional<std::string> value, std::uint64_t body_limit = 65536) {
    // The environment must be settled before the TestServer is constructed. The else branch
    // matters too: it removes a value left by an earlier start() in the same test.
    if (value)
      ::setenv(token_env.c_str(), value->c_str(), 1);
    else
      ::unsetenv(token_env.c_str());
    // body_limit is captured by value, so the callback does not depend on this function's
    // parameter staying alive.
    return std::make_unique<TestServer>([body_limit](Config& c, ServeHooks&) {
      c.server.admin_token_env = token_env;
      c.server.max_body_bytes = body_limit;
    });
  }

  static HttpReply post(std::uint16_t port, std::string body,
                        std::initializer_list<std::pair<std::string, std::string>> headers) {
    // A new client for each call, so no connection state carries over from one request to the
    // next.
    TestClient client(port);
    return client.send(TestClient::make(http::verb::post, "/api/v1/ingest", headers, std::move(body)));
  }
};

TEST_F(IngestTest, StoresAMagnetThenUpdatesIt) {
  auto server = start(token);
  // The files are posted with b/film.mkv before a.nfo, and the reply is expected to list them
  // sorted by path. total_size is the sum of the two sizes, 700 + 1 = 701, and the name comes from
  // the magnet's dn with each plus read as a space.
  std::string body =
      R"({"magnet":")" + magnet + R"(","files":[{"path":"b/film.mkv","size":700},{"path":"a.nfo","size":1}]})";
  auto first = post(server->port(), body, {{"content-type", "application/json"}, {"authorization", "Bearer " + token}});
  EXPECT_EQ(first.result(), http::status::created) << first.body();
  EXPECT_EQ(header(first, "content-type"), "application/json");
  // 36 characters is the length of a UUID in text form, hyphens included.
  EXPECT_EQ(header(first, "x-request-id").size(), 36u);
  std::string prefix =
      R"({"created":true,"torrent":{"info_hash":")" + hex +
      R"(","name":"Big Buck Bunny","total_size":701,"file_count":2,"category":"video","source":"manual",)";
  // Only the start and, below, the end of the body are compared; what lies between them is left
  // open.
  EXPECT_EQ(first.body().substr(0, prefix.size()), prefix) << first.body();
  EXPECT_NE(first.body().find(R"("files":[{"path":"a.nfo","size":1},{"path":"b/film.mkv","size":700}],"seeders":0,)"
                              R"("leechers":0}})"),
            std::string::npos)
      << first.body();

  // The same info hash makes this an update, answered 200 instead of 201. The request also shows
  // that a charset parameter on the content type and a lower-case bearer scheme are accepted.
  auto second = post(server->port(), R"({"magnet":")" + magnet + R"(","name":"Renamed","seeders":9})",
                     {{"content-type", "application/json; charset=utf-8"}, {"authorization", "bearer " + token}});
  EXPECT_EQ(second.result(), http::status::ok) << second.body();
  // The expected text is exactly 18 characters long, so substr must be changed along with it.
  EXPECT_EQ(second.body().substr(0, 18), R"({"created":false,")");
  EXPECT_TRUE(server->stop());
}

TEST_F(IngestTest, TokenChecks) {
  auto server = start(token);
  const std::string body = R"({"magnet":")" + magnet + R"("})";
  struct Case {
    std::vector<std::string> authorization;
    http::status expected;
  };
  // Order matters in the first two rows: the first post creates the torrent, so the second, with
  // the same magnet, gets 200. The scheme is matched without regard to case, but exactly one space
  // must follow it, the token must match in full, and a repeated header is refused even when both
  // copies are right.
  const std::vector<Case> cases = {
      {{"Bearer " + token}, http::status::created},
      {{"BEARER " + token}, http::status::ok},
      {{"Bearer  " + token}, http::status::unauthorized},
      {{"Bearer " + token + "x"}, http::status::unauthorized},
      {{"Bearer " + token.substr(1)}, http::status::unauthorized},
      {{"Bearer\t" + token}, http::status::unauthorized},
      {{"Basic " + token}, http::status::unauthorized},
      {{}, http::status::unauthorized},
      {{"Bearer " + token, "Bearer " + token}, http::status::unauthorized},
  };
  for (const auto& c : cases) {
    auto request = TestClient::make(http::verb::post, "/api/v1/ingest", {{"content-type", "application/json"}}, body);
    // insert appends a field where set would replace it, which is what lets the last row send the
    // header twice.
    for (const auto& value : c.authorization) request.insert(http::field::authorization, value);
    TestClient client(server->port());
    auto reply = client.send(std::move(request));
    EXPECT_EQ(reply.result(), c.expected) << (c.authorization.empty() ? "" : c.authorization[0]);
    if (c.expected == http::status::unauthorized) {
      EXPECT_EQ(reply.body(), R"({"error":"invalid bearer token"})");
      EXPECT_EQ(header(reply, "www-authenticate"), "(absent)");
    }
  }
  EXPECT_TRUE(server->stop());
}

TEST_F(IngestTest, WithoutATokenTheEndpointIsDisabled) {
  // The first round leaves the variable unset and the second sets it through an engaged optional.
  // Both must disable the endpoint with 503 rather than answer 401.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto server = start(value);
    auto reply = post(server->port(), R"({"magnet":")" + magnet + R"("})",
                      {{"content-type", "application/json"}, {"authorization", "Bearer "}});
    EXPECT_EQ(reply.result(), http::status::service_unavailable);
    EXPECT_EQ(reply.body(), R"({"error":"ingest endpoint is disabled"})");
    EXPECT_TRUE(server->stop());
  }
}

TEST_F(IngestTest, BodyAndMagnetRefusals) {
  // The limit of 8192 leaves room for the 4097-character magnet below, so that row is refused for
  // its magnet and not for its body size.
  auto server = start(token, 8192);
  const std::pair<std::string, std::string> json{"content-type", "application/json"};
  const std::pair<std::string, std::string> bearer{"authorization", "Bearer " + token};
  const std::pair<std::string, std::string> wrong{"authorization", "Bearer nope"};
  // Builds a magnet of exactly size characters. The fixed part takes 64 (20 + 40 + 4), so
  // padded(4096) adds 4032 letters; a size below 64 would wrap the unsigned subtraction.
  auto padded = [](std::size_t size) {
    std::string m = "magnet:?xt=urn:btih:" + hex + "&dn=";
    return m + std::string(size - m.size(), 'x');
  };
  struct Case {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    http::status status;
    std::string body_start;
  };
  // Several rows break two rules at once to pin the order of the checks: a wrong token with a
  // broken body or a wrong content type still gets 401. Malformed JSON gives 400, well-formed JSON
  // of the wrong shape 422. An ld+json body gets past the content type check, as its answer is
  // about the magnet. The last two rows bracket the magnet length: 4097 characters are refused,
  // 4096 stored.
  const std::vector<Case> cases = {
      {R"({"magnet":"m"})",
       {bearer},
       http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {R"({"magnet":"m"})",
       {{"content-type", "text/plain"}, bearer},
       http::status::unsupported_media_type,
       "Expected request with `Content-Type: application/json`"},
      {R"({"magnet":"m"})",
       {{"content-type", "application/jsonx"}, bearer},
       http::status::unsupported_media_type,
       "Expected"},
      // The token is judged from the head, before the content type and before any body is read.
      {"{", {json, wrong}, http::status::unauthorized, R"({"error":"invalid bearer token"})"},
      {R"({"magnet":"m"})",
       {{"content-type", "text/plain"}, wrong},
       http::status::unauthorized,
       R"({"error":"invalid bearer token"})"},
      {"{", {json, bearer}, http::status::bad_request, "Failed to parse the request body as JSON: "},
      {R"({"name":"x"})",
       {json, bearer},
       http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: missing field `magnet`"},
      {R"({"magnet":"m","files":null})",
       {json, bearer},
       http::status::unprocessable_entity,
       "Failed to deserialize the JSON body into the target type: files: invalid type: null"},
      {R"({"magnet":"m"})",
       {{"content-type", "application/ld+json"}, bearer},
       http::status::bad_request,
       R"({"error":"invalid magnet URI"})"},
      {R"({"magnet":"magnet:?xt=urn:btmh:1220)" + std::string(64, 'a') + R"("})",
       {json, bearer},
       http::status::bad_request,
       R"({"error":"invalid magnet URI"})"},
      {R"({"magnet":")" + padded(4097) + R"("})",
       {json, bearer},
       http::status::bad_request,
       R"({"error":"invalid magnet URI"})"},
      {R"({"magnet":")" + padded(4096) + R"("})", {json, bearer}, http::status::created, R"({"created":true)"},
  };
  for (const auto& c : cases) {
    auto request = TestClient::make(http::verb::post, "/api/v1/ingest", {}, c.body);
    for (const auto& [name, value] : c.headers) request.insert(name, value);
    TestClient client(server->port());
    auto reply = client.send(std::move(request));
    EXPECT_EQ(reply.result(), c.status) << c.body.substr(0, 80);
    // Compares only as many characters as the row gives, so a row may state just the start of a
    // long message.
    EXPECT_EQ(reply.body().substr(0, c.body_start.size()), c.body_start) << reply.body();
  }

  // A body that turns out longer than the limit while it is read.
  {
    TestClient client(server->port());
    // 9000 bytes is 2328 in hex, the chunk size written below, and is over the limit of 8192. A
    // chunked request declares no length, so the excess can show only while the body is read.
    std::string chunk(9000, ' ');
    client.write_raw(
        "POST /api/v1/ingest HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nAuthorization: Bearer " + token +
        "\r\nTransfer-Encoding: chunked\r\n\r\n2328\r\n" + chunk + "\r\n0\r\n\r\n");
    auto reply = client.read_reply();
    EXPECT_EQ(reply.result(), http::status::payload_too_large);
    EXPECT_EQ(reply.body(), "Failed to buffer the request body: length limit exceeded");
  }
  // Other methods on the route get 405.
  EXPECT_EQ(fetch(server->port(), "/api/v1/ingest").result(), http::status::method_not_allowed);
  EXPECT_TRUE(server->stop());
}

}  // namespace
}  // namespace qb::test
