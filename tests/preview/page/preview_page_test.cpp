/*
 * Checks the embedded preview page, the function that answers a request with either the whole page
 * or 304, and the coroutine handler in front of it. Requests come from page_request, and
 * header_names reads back which headers an answer carries. Expected tags and bodies are taken from
 * preview_page_document, so the tests keep holding when the page's text changes.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "preview/page/preview_page.hpp"
#include "siphash13.hpp"

namespace {

namespace http = qb::api::http;
using qb::preview::preview_page_document;
using qb::preview::preview_page_response;

// Each value goes in as an If-None-Match header of its own, not joined with commas, so a test can
// send the header twice; an empty list sends none. The 11 is Beast's number for HTTP/1.1.
qb::api::HttpRequest page_request(const std::vector<std::string>& if_none_match = {}) {
  qb::api::HttpRequest request{http::verb::get, "/preview/", 11};
  for (const auto& value : if_none_match) request.insert(http::field::if_none_match, value);
  return request;
}

// Keeps the message's own order, so comparing with a full list also catches an extra, missing or
// moved header.
std::vector<std::string> header_names(const qb::api::HttpResponse& message) {
  std::vector<std::string> names;
  for (const auto& field : message) names.emplace_back(field.name_string());
  return names;
}

// The tag is a strong one: 16 hex digits of a 64-bit hash inside two quotes, hence 18 characters.
TEST(PreviewPage, TagIsTheHashOfTheEmbeddedDocument) {
  const auto& document = preview_page_document();
  ASSERT_FALSE(document.bytes.empty());
  EXPECT_EQ(document.etag, "\"" + qb::embed::siphash13_hex(document.bytes) + "\"");
  EXPECT_EQ(document.etag.size(), 18U);
  EXPECT_TRUE(document.bytes.starts_with("<!doctype html>"));
}

// The page must work under /preview (requests to the root paths) and /preview/ (requests below it), so it names
// no server path absolutely.
TEST(PreviewPage, DocumentNamesNoAbsoluteServerPath) {
  const std::string_view page = preview_page_document().bytes;
  // Each pattern starts at the opening quote or attribute, so a relative path such as "api/..."
  // passes while "/api/..." fails.
  for (std::string_view absolute : {"\"/api/", "'/api/", "`/api/", "\"/stream", "`/stream", "\"/reader/", "`/reader/",
                                    "\"/external-stream", "\"/preview/", "src=\"/", "href=\"/"}) {
    EXPECT_EQ(page.find(absolute), std::string_view::npos) << absolute;
  }
}

TEST(PreviewPage, FullAnswerCarriesTypeTagAndNoCache) {
  const auto& document = preview_page_document();
  const auto response = preview_page_response(page_request());
  const auto& message = response.message;
  EXPECT_EQ(message.result(), http::status::ok);
  EXPECT_EQ(header_names(message), (std::vector<std::string>{"Content-Type", "ETag", "Cache-Control"}));
  EXPECT_EQ(message[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(qb::api::to_std(message[http::field::etag]), document.etag);
  EXPECT_EQ(message[http::field::cache_control], "no-cache");
  EXPECT_EQ(response.body(), document.bytes);
}

TEST(PreviewPage, IfNoneMatchRule) {
  const std::string tag{preview_page_document().etag};
  struct Case {
    std::vector<std::string> headers;
    bool not_modified;
  };
  // A match needs one comma-separated entry equal to the tag, quotes included, once spaces and
  // tabs around it are dropped. The weak form and the star count as no match and get the full
  // page.
  const Case cases[] = {
      {{tag}, true},
      {{"\"0000000000000000\", " + tag + " , \"1111111111111111\""}, true},
      {{"\t" + tag + "\t,\"x\""}, true},
      {{"\"x\"," + tag}, true},
      {{"W/" + tag}, false},
      {{"*"}, false},
      {{tag.substr(1, 16)}, false},          // without its quotes
      {{"\"x\"", tag}, false},               // only the first header counts
      {{tag + ", \"caf\xc3\xa9\""}, false},  // not visible ASCII: as if absent
      {{""}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    const auto response = preview_page_response(page_request(c.headers));
    const auto& message = response.message;
    // Only the first header labels a failure, so the two-header case shows up as "x".
    std::string shown = c.headers.empty() ? "(none)" : c.headers.front();
    if (c.not_modified) {
      EXPECT_EQ(message.result(), http::status::not_modified) << shown;
      // A 304 drops Content-Type together with the body but repeats the tag and the caching rule.
      EXPECT_EQ(header_names(message), (std::vector<std::string>{"ETag", "Cache-Control"})) << shown;
      EXPECT_EQ(qb::api::to_std(message[http::field::etag]), tag);
      EXPECT_EQ(message[http::field::cache_control], "no-cache");
      EXPECT_TRUE(response.body().empty()) << shown;
    } else {
      EXPECT_EQ(message.result(), http::status::ok) << shown;
      // Comparing sizes keeps a failure from printing the whole page.
      EXPECT_EQ(response.body().size(), preview_page_document().bytes.size()) << shown;
    }
  }
}

TEST(PreviewPage, HandlerAnswersLikeTheResponseFunction) {
  boost::asio::io_context io;
  qb::api::Handler handler = qb::preview::preview_page;
  auto request = std::make_shared<qb::api::Request>();
  // The tag stands second in the list, so a 304 here shows that the handler passes on the
  // request's real header.
  request->message = page_request({"W/\"x\", " + std::string(preview_page_document().etag)});
  auto future = boost::asio::co_spawn(io, handler(request), boost::asio::use_future);
  // The coroutine runs only inside run(), which returns once it has finished; calling get() before
  // that would block forever.
  io.run();
  const auto response = future.get();
  EXPECT_EQ(response.message.result(), http::status::not_modified);
  EXPECT_EQ(response.stream, nullptr);
}

}  // namespace
