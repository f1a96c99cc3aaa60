/*
 * Sends real HTTP requests to a running server and compares the replies with the embedded assets,
 * so routing, caching, conditional requests and compression are tested as a client meets them.
 * Each test opens its own TestClient on the fixture's port and takes the expected bytes, tags and
 * version from the asset functions, so a changed asset needs no edit here. Cache rules differ by
 * target: the page is sent with no-cache, while an asset's lifetime depends on its query.
 */
#include <gtest/gtest.h>

#include <zlib.h>
#include "support/gunzip.hpp"

#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "api/test_server.hpp"
#include "api/web/web_assets.hpp"
#include "common/log.hpp"

namespace qb::test {
namespace {

// The names of the reply's headers, in the order they were sent.
std::vector<std::string> header_names(const HttpReply& r) {
  std::vector<std::string> names;
  for (const auto& field : r) names.emplace_back(field.name_string());
  return names;
}

using test::gunzip;

class WebClientTest : public SharedServerSuite {};

TEST_F(WebClientTest, EveryClientPathAndUnroutedGetAnswersThePage) {
  const auto& page = api::index_page_asset();
  const std::string version{api::web_asset_version()};
  TestClient client(port());
  // Unknown paths, even below /api/v1, answer 200 with the page and not 404. The version in "/?v="
  // makes no difference: only the assets become immutable through it.
  for (std::string target :
       std::vector<std::string>{"/", "/search", "/recent", "/top", "/browse/music", "/browse/a/b", "/torrent/abc",
                                "/torrent/0123456789abcdef0123456789abcdef01234567?q=x&sort=time", "/api/v1/nothing",
                                "/no/such/path", "/?v=" + version, "/search?q=%3Cb%3E"}) {
    SCOPED_TRACE(target);
    auto reply = client.get(target);
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), page.bytes);
    EXPECT_EQ(header(reply, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(reply, "etag"), page.etag);
    EXPECT_EQ(header(reply, "cache-control"), "no-cache");
    // Only the length is checked, as the value is not known to the test.
    EXPECT_EQ(header(reply, "x-request-id").size(), 36u);
    EXPECT_EQ(header(reply, "x-content-type-options"), "nosniff");
  }
}

TEST_F(WebClientTest, AssetsAreCachedForAYearOnlyUnderTheirVersion) {
  const std::string v = "v=" + std::string(api::web_asset_version());
  const std::string immutable = "public, max-age=31536000, immutable";
  const std::string revalidate = "public, max-age=0, must-revalidate";
  struct Case {
    std::string target;
    const api::WebAsset& asset;
    std::string cache_control;
  };
  // Query handling is checked through the whole server here: a bare "?" counts as no version, and
  // "v%3D" is not decoded into "v=". A wrong version still gets the current bytes, but must be
  // revalidated.
  const Case cases[] = {
      {"/assets/app.css?" + v, api::app_css_asset(), immutable},
      {"/assets/app.css?x=1&" + v, api::app_css_asset(), immutable},
      {"/assets/app.css", api::app_css_asset(), revalidate},
      {"/assets/app.css?v=0123456789abcdef", api::app_css_asset(), revalidate},
      {"/assets/app.css?v%3D" + std::string(api::web_asset_version()), api::app_css_asset(), revalidate},
      {"/assets/app.js?" + v, api::app_js_asset(), immutable},
      {"/assets/app.js?", api::app_js_asset(), revalidate},
  };
  TestClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = client.get(c.target);
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(reply.body(), c.asset.bytes);
    EXPECT_EQ(header(reply, "content-type"), c.asset.content_type);
    EXPECT_EQ(header(reply, "etag"), c.asset.etag);
    EXPECT_EQ(header(reply, "cache-control"), c.cache_control);
  }
}

TEST_F(WebClientTest, ConditionalRequests) {
  const auto& page = api::index_page_asset();
  const std::string etag{page.etag};
  struct Case {
    std::string if_none_match;
    http::status status;
  };
  // The tag is 16 hex digits between quotes, so substr(1, 16) yields the digits alone. The last
  // case holds the right tag, yet the non-ASCII entry after it voids the header and the full page
  // is sent.
  const Case cases[] = {
      {"\"0000000000000000\" ,  " + etag + "  ", http::status::not_modified},
      {etag, http::status::not_modified},
      {etag.substr(1, 16), http::status::ok},  // without its quotes
      {"W/" + etag, http::status::ok},
      {"*", http::status::ok},
      {etag + ", \"caf\xc3\xa9\"", http::status::ok},  // not ASCII: as if absent
  };
  TestClient client(port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    // A client path with no file of its own, so the tag compared is that of the page.
    auto reply = client.get("/torrent/anything", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(reply.result(), c.status);
    EXPECT_EQ(header(reply, "etag"), etag);
    EXPECT_EQ(header(reply, "content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(reply, "cache-control"), "no-cache");
    // A 304 carries the same headers as the 200 but no body.
    EXPECT_EQ(reply.body().size(), c.status == http::status::ok ? page.bytes.size() : 0u);
  }

  // Only the first If-None-Match header counts.
  auto request = TestClient::make(http::verb::get, "/assets/app.js");
  // insert adds a second field where set would replace the first. The matching tag comes second,
  // so a server that joined both headers would answer 304 and fail here.
  request.insert("If-None-Match", "\"0000000000000000\"");
  request.insert("If-None-Match", std::string(api::app_js_asset().etag));
  EXPECT_EQ(client.send(request).result(), http::status::ok);

  // Requested without a version, so the 304 must repeat the revalidate rule and not the immutable
  // one.
  auto css = client.get("/assets/app.css", {{"If-None-Match", std::string(api::app_css_asset().etag)}});
  EXPECT_EQ(css.result(), http::status::not_modified);
  EXPECT_EQ(header(css, "cache-control"), "public, max-age=0, must-revalidate");
  auto names = header_names(css);
  // Gives the position of a header, ignoring case, or names.size() when it is absent.
  auto at = [&](std::string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (boost::beast::iequals(names[i], boost::beast::string_view(name.data(), name.size()))) return i;
    return names.size();
  };
  EXPECT_LT(at("Content-Type"), at("ETag"));
  EXPECT_LT(at("ETag"), at("Cache-Control"));
  // Together with the two checks above this proves all three headers present: an absent one would
  // have the position names.size(), which is not below any other.
  EXPECT_LT(at("Cache-Control"), names.size());
}

TEST_F(WebClientTest, HeadGivesTheHeadersWithoutTheBody) {
  TestClient client(port());
  auto reply = client.send(TestClient::make(http::verb::head, "/assets/app.js"));
  EXPECT_EQ(reply.result(), http::status::ok);
  EXPECT_EQ(reply.body(), "");
  // The length is that of the body a GET would return, although none follows.
  EXPECT_EQ(header(reply, "content-length"), std::to_string(api::app_js_asset().bytes.size()));
  EXPECT_EQ(header(reply, "etag"), api::app_js_asset().etag);
  EXPECT_EQ(header(reply, "content-type"), "text/javascript; charset=utf-8");
}

TEST_F(WebClientTest, OtherMethodsAreRefused) {
  TestClient client(port());
  // The method is refused before the path matters: even the unrouted API path answers 405 and not
  // the page.
  for (const char* target : {"/", "/assets/app.css", "/browse/music", "/api/v1/nothing"}) {
    SCOPED_TRACE(target);
    auto reply = client.send(TestClient::make(http::verb::post, target));
    EXPECT_EQ(reply.result(), http::status::method_not_allowed);
    EXPECT_EQ(header(reply, "allow"), "GET,HEAD");
  }
}

TEST_F(WebClientTest, CompressedForClientsThatAcceptGzip) {
  TestClient client(port());
  auto reply = client.get("/assets/app.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(reply.result(), http::status::ok);
  EXPECT_EQ(header(reply, "content-encoding"), "gzip");
  // Comparing with the complete asset also catches a truncated stream, for which gunzip returns
  // only the part it could inflate.
  EXPECT_EQ(gunzip(reply.body()), api::app_js_asset().bytes);
  // The tag is the same with and without compression, so a client can revalidate a copy it
  // received in either form.
  EXPECT_EQ(header(reply, "etag"), api::app_js_asset().etag);

  // A tag match wins over compression: with no body to encode, the reply must not name an
  // encoding.
  auto not_modified =
      client.get("/", {{"Accept-Encoding", "gzip"}, {"If-None-Match", std::string(api::index_page_asset().etag)}});
  EXPECT_EQ(not_modified.result(), http::status::not_modified);
  EXPECT_EQ(header(not_modified, "content-encoding"), "(absent)");
}

}  // namespace
}  // namespace qb::test
