/*
 * Checks which endpoint RouteTable picks for a method and raw path, and what it hands back when no
 * route fits. The endpoints are small coroutines that answer with a name, so a test matches a
 * path, runs the chosen endpoint through name_of and compares the text. Fixture registers routes
 * that overlap or nearly miss each other, and the case list walks through them. The remaining
 * tests cover a route with its own 405 maker and the Allow strings by themselves.
 */
#include "api/detail/route_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace qb::api::detail {
namespace {

// Each endpoint answers with its own name in the body, so a match can be told apart.
Handler named(std::string name) {
  // The closure owns a copy of the name and the coroutine reads it through that closure, so the
  // Handler must stay alive until the awaitable has finished.
  return [name](RequestPtr) -> boost::asio::awaitable<Response> { co_return text_response(http::status::ok, name); };
}

// The name an endpoint answers with.
std::string name_of(const Handler& endpoint) {
  boost::asio::io_context io;
  std::string body;
  // A null request will do because the endpoints made by named never look at it. The coroutine
  // writes body by reference, and io.run() returns only when that work is done, so body is set
  // before it is returned.
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { body = (co_await endpoint(nullptr)).message.body(); },
      boost::asio::detached);
  io.run();
  return body;
}

struct Fixture {
  RouteTable table;

  Fixture() {
    // The maker puts the Allow value into the endpoint's name, so one comparison checks both:
    // DELETE on / must give "405 GET,HEAD".
    table.set_method_not_allowed([](std::string allow) { return named("405 " + allow); });
    // A GET that meets no route gets the first handler, a POST the second.
    table.set_fallback(named("fallback"), named("fallback 405"));
    table.add(http::verb::get, "/", named("root"));
    table.add(http::verb::get, "/api/v1/search", named("search"));
    table.add(http::verb::get, "/api/v1/search/stats", named("search stats"));
    table.add(http::verb::get, "/api/v1/torrents/{info_hash}", named("torrent"));
    table.add(http::verb::post, "/api/v1/ingest", named("ingest"));
    table.add(http::verb::get, "/browse/{*path}", named("browse"));
    // Overlaps the wildcard on the next line: /reader/index.html must reach this literal route,
    // while /reader/js/app.js falls to the wildcard.
    table.add(http::verb::get, "/reader/index.html", named("reader literal"));
    table.add(http::verb::get, "/reader/{*asset}", named("reader"));
  }
};

TEST(RouteTable, MatchesPathsMethodsAndParameters) {
  Fixture f;
  struct Case {
    http::verb method;
    const char* path;
    const char* endpoint;  // the name the endpoint answers with
    // Captured values after percent-decoding: a%20b%2Fc is one segment and gives "a b/c", so an
    // encoded slash does not split it.
    std::vector<std::string> params;
  } cases[] = {
      {http::verb::get, "/", "root", {}},
      {http::verb::head, "/", "root", {}},
      {http::verb::get, "/api/v1/search", "search", {}},
      {http::verb::get, "/api/v1/search/", "fallback", {}},
      {http::verb::get, "/api/v1/search/stats", "search stats", {}},
      {http::verb::get, "/api/v1/torrents/ABCdef", "torrent", {"ABCdef"}},
      {http::verb::get, "/api/v1/torrents/a%20b%2Fc", "torrent", {"a b/c"}},
      {http::verb::get, "/api/v1/torrents/", "fallback", {}},
      {http::verb::get, "/api/v1/torrents/a/b", "fallback", {}},
      {http::verb::get, "/browse/video/2024", "browse", {"video/2024"}},
      {http::verb::get, "/browse/", "fallback", {}},
      {http::verb::get, "/reader/index.html", "reader literal", {}},
      {http::verb::get, "/reader/js/app.js", "reader", {"js/app.js"}},
      {http::verb::get, "/api/v1/nothing", "fallback", {}},
      {http::verb::post, "/api/v1/nothing", "fallback 405", {}},
      {http::verb::delete_, "/", "405 GET,HEAD", {}},
      {http::verb::post, "/api/v1/search", "405 GET,HEAD", {}},
      {http::verb::get, "/api/v1/ingest", "405 POST", {}},
      {http::verb::head, "/api/v1/ingest", "405 POST", {}},
      {http::verb::post, "/api/v1/ingest", "ingest", {}},
      {http::verb::get, "/api/v1/%73earch", "fallback", {}},  // routes match the raw path
  };
  for (const auto& c : cases) {
    auto match = f.table.match(c.method, c.path);
    // Both checks end the test on failure, since the lines after them dereference the pointer and
    // call the handler behind it.
    ASSERT_NE(match.endpoint, nullptr) << c.path;
    ASSERT_TRUE(*match.endpoint) << c.path;
    EXPECT_EQ(name_of(*match.endpoint), c.endpoint) << to_std(http::to_string(c.method)) << " " << c.path;
    EXPECT_EQ(match.params, c.params) << c.path;
  }
}

// A route registered with its own 405 maker answers a wrong method with it (the preview's stack); the others keep
// the table's.
TEST(RouteTable, ARouteMayMakeItsOwn405) {
  RouteTable table;
  table.set_method_not_allowed([](std::string allow) { return named("main 405 " + allow); });
  table.add(http::verb::get, "/stream", named("stream"), [](std::string allow) { return named("own 405 " + allow); });
  table.add(http::verb::post, "/api/v1/ingest", named("ingest"));
  for (auto [method, path, want] : {std::tuple{http::verb::post, "/stream", "own 405 GET,HEAD"},
                                    std::tuple{http::verb::get, "/api/v1/ingest", "main 405 POST"}}) {
    EXPECT_EQ(name_of(*table.match(method, path).endpoint), want) << path;
  }
}

TEST(RouteTable, AllowValues) {
  // Registering GET also allows HEAD, which is listed right after it; POST adds nothing.
  EXPECT_EQ(RouteTable::allow_value({http::verb::get}), "GET,HEAD");
  EXPECT_EQ(RouteTable::allow_value({http::verb::post}), "POST");
  EXPECT_EQ(RouteTable::allow_value({http::verb::get, http::verb::post}), "GET,HEAD,POST");
}

}  // namespace
}  // namespace qb::api::detail
