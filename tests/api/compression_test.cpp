#include "api/detail/compression.hpp"

#include <gtest/gtest.h>

#include <zlib.h>
#include "support/gunzip.hpp"

#include <optional>
#include <vector>

namespace qb::api::detail {
namespace {

std::string gunzip(std::string_view data) {
  bool complete = false;
  std::string out = test::gunzip(data, &complete);
  EXPECT_TRUE(complete) << "the gzip stream did not end";
  return out;
}

HttpRequest request_accepting(std::initializer_list<std::string_view> values) {
  HttpRequest request{http::verb::get, "/", 11};
  for (auto v : values) request.insert(http::field::accept_encoding, boost::beast::string_view(v.data(), v.size()));
  return request;
}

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
    if (c.type) headers.set(http::field::content_type, *c.type);
    EXPECT_EQ(compress_when(c.status, headers), c.compress) << c.type.value_or("(none)") << " " << int(c.status);
  }
}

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
  auto json_of = [](std::size_t n) {
    Response r = json_response(http::status::ok, std::string(n, 'a'));
    r.message.set(http::field::content_length, std::to_string(n));
    r.message.set(http::field::accept_ranges, "bytes");
    return r;
  };
  auto gzip_client = request_accepting({"gzip"});

  Response small = compress_response(gzip_client, json_of(255));
  EXPECT_EQ(small.message.body(), std::string(255, 'a'));
  EXPECT_EQ(small.message.find(http::field::vary), small.message.end());
  EXPECT_EQ(small.message.find(http::field::content_encoding), small.message.end());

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

  Response named = json_of(300);
  named.message.set(http::field::vary, "Origin, Accept-Encoding");
  named = compress_response(gzip_client, std::move(named));
  EXPECT_EQ(std::distance(named.message.equal_range(http::field::vary).first,
                          named.message.equal_range(http::field::vary).second),
            1);
  EXPECT_EQ(named.message[http::field::content_encoding], "gzip");

  for (auto field : {http::field::content_encoding, http::field::content_range}) {
    Response kept = json_of(300);
    kept.message.set(field, "x");
    kept = compress_response(gzip_client, std::move(kept));
    EXPECT_EQ(kept.message.body(), std::string(300, 'a'));
    EXPECT_EQ(kept.message.find(http::field::vary), kept.message.end());
  }

  Response missing = make_response(http::status::not_found, "application/json", std::string(1000, 'x'));
  missing = compress_response(gzip_client, std::move(missing));
  EXPECT_EQ(missing.message.body(), std::string(1000, 'x'));
}

// An embedded file's reply holds no copy of it: plain, its body is the file's own bytes; compressed, the gzip form
// made once and shared by every reply.
TEST(Compression, StaticBodiesAreSentFromWhereTheyLie) {
  static const std::string file = [] {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "export const line" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
    return text;
  }();
  auto reply = [](std::string_view type) {
    Response r = make_response(http::status::ok, type, "");
    r.static_body = file;
    return r;
  };
  const std::string& made = gzip_once(file);
  EXPECT_EQ(&gzip_once(file), &made);
  EXPECT_EQ(gunzip(made), file);

  auto gzip_client = request_accepting({"gzip"});
  for (int i = 0; i < 3; ++i) {
    Response zipped = compress_response(gzip_client, reply("text/javascript; charset=utf-8"));
    EXPECT_EQ(zipped.message[http::field::content_encoding], "gzip");
    EXPECT_EQ(zipped.body().data(), made.data());
    EXPECT_EQ(zipped.body().size(), made.size());
    EXPECT_EQ(zipped.message.body(), "");
    EXPECT_TRUE(zipped.message.chunked());
  }
  // The rules still decide first: not for a client without gzip, nor for a kind that is not compressed.
  for (auto [request, type] : {std::pair{request_accepting({}), "text/javascript"}, {gzip_client, "font/woff2"}}) {
    Response plain = compress_response(request, reply(type));
    EXPECT_EQ(plain.body().data(), file.data()) << type;
    EXPECT_EQ(plain.body().size(), file.size()) << type;
    EXPECT_EQ(plain.message.body(), "") << type;
  }
}

}  // namespace
}  // namespace qb::api::detail
