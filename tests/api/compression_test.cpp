/*
 * Checks how replies are gzip-compressed: which statuses and content types qualify, which
 * Accept-Encoding values select gzip, from what body size on, and which headers change with it.
 * The first two tests run tables through the predicates compress_when and accepts_gzip; the other
 * two pass whole responses through compress_response and inspect the result. Compressed bodies are
 * decoded again before they are compared, so the exact compressed bytes are not pinned. The last
 * test compares data pointers, because equal contents alone cannot tell shared bytes from a copy.
 */
#include "api/detail/compression.hpp"

#include <gtest/gtest.h>

#include <zlib.h>
#include "support/gunzip.hpp"

#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "api/web/web_assets.hpp"
#include "api/web_client.hpp"
#include "preview/page/preview_page.hpp"
#include "preview/reader/reader_assets.hpp"
#include "preview/reader/reader_route.hpp"

namespace qb::api::detail {
namespace {

namespace asio = boost::asio;

// Fails the calling test when the stream has no proper end, so a truncated body is noticed even if
// the decoded part looks right. The check does not abort: the decoded text is still returned for
// the caller's own comparison.
std::string gunzip(std::string_view data) {
  bool complete = false;
  std::string out = test::gunzip(data, &complete);
  EXPECT_TRUE(complete) << "the gzip stream did not end";
  return out;
}

// Each value becomes a separate header field, since insert appends where set would replace. An
// empty list gives a request with no Accept-Encoding at all.
HttpRequest request_accepting(std::initializer_list<std::string_view> values) {
  HttpRequest request{http::verb::get, "/", 11};
  for (auto v : values) request.insert(http::field::accept_encoding, boost::beast::string_view(v.data(), v.size()));
  return request;
}

// The rows pin the edges of the match: "text/" qualifies but "text" does not, "Text/html" fails on
// its capital letter, and a tab inside the value is accepted while non-ASCII bytes are not. Of the
// statuses tried only 200 qualifies; even 201 with a JSON body is left alone.
TEST(Compression, CompressibleKinds) {
  struct Case {
    http::status status;
    std::optional<std::string> type;
    bool compress;
  } cases[] = {
      {http::status::ok, "text/html; charset=utf-8", true},
      {http::status::ok, "application/json", true},
      {http::status::ok, "application/javascript", true},
      {http::status::ok, "application/wasm", true},
      {http::status::ok, "image/svg+xml", true},
      {http::status::ok, "text/", true},
      {http::status::ok, "text", false},
      {http::status::ok, "Text/html", false},
      {http::status::ok, "image/png", false},
      {http::status::ok, "application/octet-stream", false},
      {http::status::ok, "", false},
      {http::status::ok, std::nullopt, false},
      {http::status::ok, "text/plain; name=\xC3\xA9", false},
      {http::status::ok, "text/plain;\tcharset=utf-8", true},
      {http::status::not_modified, "text/html", false},
      {http::status::not_found, "application/json", false},
      {http::status::partial_content, "text/plain", false},
      {http::status::created, "application/json", false},
  };
  for (const auto& c : cases) {
    http::fields headers;
    // A row with nullopt sends no Content-Type field, which is a separate case from a field
    // holding an empty string.
    if (c.type) headers.set(http::field::content_type, *c.type);
    EXPECT_EQ(compress_when(c.status, headers), c.compress) << c.type.value_or("(none)") << " " << int(c.status);
  }
}

// Gzip has to win against identity, not merely be listed. An entry without q counts as 1, so
// "gzip;q=0.5, identity" compares 0.5 with 1 and loses, while "gzip;q=0.001" wins with no identity
// entry beside it. A lone "*" does not select gzip.
TEST(Compression, ClientChoiceOfGzip) {
  struct Case {
    std::vector<std::string_view> values;
    bool gzip;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"GZip"}, true},
      {{"x-gzip"}, true},
      {{"gzip, deflate, br"}, true},
      {{"br"}, false},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0.001"}, true},
      {{"gzip;q=0.5, identity"}, false},
      {{"identity;q=0.5, gzip"}, true},
      {{"gzip, identity"}, false},  // equal preference: the later entry wins
      {{"identity, gzip"}, true},
      {{"gzip;q=1.0001"}, false},  // invalid quality: entry ignored
      {{"gzip;q=2"}, false},
      {{"gzip; q=0.8"}, true},
      {{"gzip;Q=1"}, true},
      {{"deflate", "gzip"}, true},  // several headers are read together
      {{"*"}, false},
      {{"gzip\xC3\xA9"}, false},
  };
  for (const auto& c : cases) {
    HttpRequest request{http::verb::get, "/", 11};
    for (auto v : c.values) request.insert(http::field::accept_encoding, boost::beast::string_view(v.data(), v.size()));
    EXPECT_EQ(accepts_gzip(request), c.gzip) << (c.values.empty() ? "(none)" : c.values[0]);
  }
}

TEST(Compression, SizeThresholdVaryAndHeaders) {
  // Sets Content-Length and Accept-Ranges by hand so that the checks on the compressed reply can
  // show their removal.
  auto json_of = [](std::size_t n) {
    Response r = json_response(http::status::ok, std::string(n, 'a'));
    r.message.set(http::field::content_length, std::to_string(n));
    r.message.set(http::field::accept_ranges, "bytes");
    return r;
  };
  auto gzip_client = request_accepting({"gzip"});

  // 255 bytes is one below the threshold. Such a reply is plain for every client, so it carries no
  // Vary either.
  Response small = compress_response(gzip_client, json_of(255));
  EXPECT_EQ(small.message.body(), std::string(255, 'a'));
  EXPECT_EQ(small.message.find(http::field::vary), small.message.end());
  EXPECT_EQ(small.message.find(http::field::content_encoding), small.message.end());

  // 256 is the smallest size that gets compressed. The old length no longer fits the new body, so
  // the reply drops it and goes out chunked.
  Response big = compress_response(gzip_client, json_of(256));
  EXPECT_EQ(big.message[http::field::content_encoding], "gzip");
  EXPECT_EQ(big.message[http::field::vary], "accept-encoding");
  EXPECT_EQ(big.message.find(http::field::content_length), big.message.end());
  EXPECT_EQ(big.message.find(http::field::accept_ranges), big.message.end());
  EXPECT_TRUE(big.message.chunked());
  EXPECT_EQ(gunzip(big.message.body()), std::string(256, 'a'));

  // A client that does not take gzip still learns that the answer varies.
  Response plain = compress_response(request_accepting({}), json_of(300));
  EXPECT_EQ(plain.message.body(), std::string(300, 'a'));
  EXPECT_EQ(plain.message[http::field::vary], "accept-encoding");
  EXPECT_EQ(plain.message.find(http::field::content_encoding), plain.message.end());

  // The existing Vary already names the header in different letter case. Counting the fields shows
  // that no second Vary was added.
  Response named = json_of(300);
  named.message.set(http::field::vary, "Origin, Accept-Encoding");
  named = compress_response(gzip_client, std::move(named));
  EXPECT_EQ(std::distance(named.message.equal_range(http::field::vary).first,
                          named.message.equal_range(http::field::vary).second),
            1);
  EXPECT_EQ(named.message[http::field::content_encoding], "gzip");

  // The mere presence of either header keeps the reply untouched, as the value "x" has no meaning
  // of its own. Without Vary, too, the reply is passed through as it came.
  for (auto field : {http::field::content_encoding, http::field::content_range}) {
    Response kept = json_of(300);
    kept.message.set(field, "x");
    kept = compress_response(gzip_client, std::move(kept));
    EXPECT_EQ(kept.message.body(), std::string(300, 'a'));
    EXPECT_EQ(kept.message.find(http::field::vary), kept.message.end());
  }

  // Size, type and client would all allow compression here, so the 404 status alone is what keeps
  // the body plain.
  Response missing = make_response(http::status::not_found, "application/json", std::string(1000, 'x'));
  missing = compress_response(gzip_client, std::move(missing));
  EXPECT_EQ(missing.message.body(), std::string(1000, 'x'));
}

// An embedded file's reply holds no copy of it, whichever part answers it: plain, its body is the executable's own
// bytes; compressed, the gzip form made once and shared by every reply. A reply waiting for a client that does not
// read then costs no more than its head.
TEST(Compression, EmbeddedFileRepliesHoldNoCopy) {
  const WebAsset& script = app_js_asset();
  const std::string_view worker = preview::reader_asset("vendor/pdfjs/pdf.worker.min.mjs")->bytes;
  const std::string_view font = preview::reader_asset("vendor/fonts/ibm-vga-8x16.woff")->bytes;
  // The route is a coroutine, so it is spawned on a local io_context. run() has to come before
  // get(): nothing else drives the context, and the future would never become ready. get() also
  // rethrows an exception from the route.
  auto reader_file = [](std::string path, const HttpRequest& message) {
    auto request = std::make_shared<Request>();
    request->message = message;
    request->params = {std::move(path)};
    asio::io_context io;
    auto reply = asio::co_spawn(io, preview::reader_asset_route()(request), asio::use_future);
    io.run();
    return reply.get();
  };
  struct Case {
    const char* name;
    std::function<Response(const HttpRequest&)> answer;
    std::string_view bytes;
    bool compressible;
  } cases[] = {
      {"web client script",
       [&](const HttpRequest& r) { return asset_response(r, script.bytes, script.etag, script.content_type, "x"); },
       script.bytes, true},
      {"preview page", preview::preview_page_response, preview::preview_page_document().bytes, true},
      {"reader file", [&](const HttpRequest& r) { return reader_file("vendor/pdfjs/pdf.worker.min.mjs", r); }, worker,
       true},
      {"reader font", [&](const HttpRequest& r) { return reader_file("vendor/fonts/ibm-vga-8x16.woff", r); }, font,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain_client = request_accepting({});
    Response plain = compress_response(plain_client, c.answer(plain_client));
    // The same address as the embedded bytes proves that nothing was copied. The message's own
    // body stays empty because body() reads the bytes from outside it.
    EXPECT_EQ(plain.body().data(), c.bytes.data());
    EXPECT_EQ(plain.body().size(), c.bytes.size());
    EXPECT_EQ(plain.message.body(), "");

    const auto gzip_client = request_accepting({"gzip"});
    // Two separately built replies must point at one buffer: the gzip_once result for compressible
    // files, or the embedded bytes themselves for the font, which is sent as it is even to a gzip
    // client.
    Response first = compress_response(gzip_client, c.answer(gzip_client));
    Response second = compress_response(gzip_client, c.answer(gzip_client));
    const std::string_view expected = c.compressible ? std::string_view(gzip_once(c.bytes)) : c.bytes;
    EXPECT_EQ(first.body().data(), expected.data());
    EXPECT_EQ(second.body().data(), expected.data());
    EXPECT_EQ(first.message.body(), "");
    EXPECT_EQ(first.message.chunked(), c.compressible);
    if (c.compressible) {
      EXPECT_EQ(gunzip(first.body()), c.bytes);
    }
  }
}

}  // namespace
}  // namespace qb::api::detail
