/*
 * Checks how embedded reader files become HTTP replies, first by calling the reply functions
 * directly, then by sending requests to a running server under both /reader and /preview/reader.
 * Expected bytes and tags are read from the asset table, so the tests still hold when a file's
 * content changes. Plain files are revalidated by their tag, while pages get a random nonce and
 * are not stored. To check a page, the nonce is cut out of the policy header, put into the
 * template, and the result compared with the body.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "api/http_client.hpp"
#include "api/test_server.hpp"
#include "common/log.hpp"
#include "preview/reader/reader_assets.hpp"
#include "support/gunzip.hpp"

namespace qb::test {
namespace {

namespace http = boost::beast::http;

// The policy is split around the nonce. policy_nonce needs both parts to match exactly, so a
// change to a single directive makes the page tests fail.
const std::string csp_head = "default-src 'none'; script-src 'nonce-";
const std::string csp_tail =
    "' 'strict-dynamic' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline' blob: data:; img-src blob: data:; "
    "font-src 'self' blob: data:; connect-src 'self' blob:; worker-src 'self' blob:; frame-src 'self' blob:; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";
const std::string revalidate = "private, max-age=0, must-revalidate";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Keeps the reply's own order and duplicates, so comparing with an expected list also catches
// extra, missing or reordered headers.
Headers headers_of(const preview::ReaderReply& r) {
  Headers out;
  for (const auto& [name, value] : r.headers) out.emplace_back(name, value);
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the pattern is not
  // replaced again. The pattern must not be empty, as it would match at every position and the
  // loop would not end.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The nonce that a page reply's policy names.
std::string policy_nonce(std::string_view csp) {
  // An empty result means the policy differs somewhere; the callers then fail on their check for
  // 64 characters.
  if (!csp.starts_with(csp_head) || !csp.ends_with(csp_tail)) return {};
  return std::string(csp.substr(csp_head.size(), csp.size() - csp_head.size() - csp_tail.size()));
}

TEST(ReaderServe, ContentTypeFollowsTheLastExtension) {
  // Anything without a known extension falls back to octet-stream: an unknown one like bcmap, none
  // at all, or a bare dot at the end. In pdf.min.mjs only the part after the second dot counts.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"reader.js", "text/javascript; charset=utf-8"},
      {"vendor/pdfjs/pdf.min.mjs", "text/javascript; charset=utf-8"},
      {"vendor/pdfjs/wasm/openjpeg.wasm", "application/wasm"},
      {"vendor/fonts/ibm-vga-8x16.woff", "font/woff"},
      {"vendor/fonts/literata-regular.woff2", "font/woff2"},
      {"reader.css", "text/css"},
      {"THIRD_PARTY.md", "text/markdown"},
      {"vendor/fonts/SOURCES.txt", "text/plain"},
      {"vendor/djvu/package.json", "application/json"},
      {"vendor/pdfjs/standard_fonts/LiberationSans-Bold.ttf", "font/ttf"},
      {"vendor/pdfjs/standard_fonts/FoxitSerif.pfb", "application/x-font-type1"},
      {"vendor/milkdrop/LICENSE.butterchurn", "application/octet-stream"},
      {"vendor/pdfjs/cmaps/78-EUC-H.bcmap", "application/octet-stream"},
      {"vendor/djvu/GNU_GPL_v2", "application/octet-stream"},
      {"vendor/x.d/LICENSE", "application/octet-stream"},  // a dot in a folder name is no extension
      {"vendor/x.JS", "application/octet-stream"},         // exact, lower case
      {"file.", "application/octet-stream"},
  };
  for (auto [path, type] : cases) EXPECT_EQ(preview::reader_content_type(path), type) << path;
}

TEST(ReaderServe, FileRepliesCarryTheTagAndRevalidate) {
  const std::string path = "vendor/pdfjs/pdf.min.mjs";
  auto file = preview::reader_asset(path);
  // Must stop the test here, since the lines below read through the result.
  ASSERT_TRUE(file);
  const std::string tag(file->etag);
  // The same four headers are expected on the full reply and on the 304, so a client keeps its
  // type and caching rules after revalidating.
  const Headers expected{{"Content-Type", "text/javascript; charset=utf-8"},
                         {"ETag", tag},
                         {"Cache-Control", revalidate},
                         {"X-Content-Type-Options", "nosniff"}};
  struct Case {
    std::vector<std::string> if_none_match;  // header values in order
    bool not_modified;
  };
  // Tags are compared strictly: a weak tag and "*" count as no match and get the whole file. The
  // tag is 16 hex digits within quotes, so substr(1, 16) is the bare digits, which do not match
  // either.
  const Case cases[] = {
      {{}, false},
      {{tag}, true},
      {{"\"0000000000000000\", " + tag}, true},
      {{" \t" + tag + " \t,\"x\""}, true},
      {{"W/" + tag}, false},
      {{"*"}, false},
      {{tag.substr(1, 16)}, false},
      {{tag + " \xc3\xa9"}, false},  // not visible ASCII: treated as absent
      {{"\"x\"", tag}, false},       // only the first header counts
      {{tag, "\"x\""}, true},
  };
  for (const auto& c : cases) {
    http::fields request;
    // insert adds another field of the same name where set would replace the first; the cases with
    // two header values depend on that.
    for (const auto& v : c.if_none_match) request.insert(http::field::if_none_match, v);
    auto reply = preview::serve_reader_asset(path, request);
    // front() on an empty list is undefined, so the case without a header gets a label of its own.
    SCOPED_TRACE(c.if_none_match.empty() ? std::string("(none)") : c.if_none_match.front());
    EXPECT_EQ(reply.status, c.not_modified ? http::status::not_modified : http::status::ok);
    EXPECT_EQ(headers_of(reply), expected);
    if (c.not_modified) {
      EXPECT_TRUE(reply.body().empty());
    } else {
      EXPECT_EQ(reply.body().data(), file->bytes.data());  // the table's bytes, not a copy
      EXPECT_EQ(reply.body().size(), file->bytes.size());
    }
  }
}

TEST(ReaderServe, MissesAnswerEmpty404) {
  // The path is looked up as it stands: dot segments, a leading or trailing slash and a different
  // case all miss instead of being normalised.
  for (std::string_view miss : {"", "Index.html", "./index.html", "../index.html", "vendor/pdfjs/",
                                "vendor/pdfjs/LICENSE/", "/vendor/pdfjs/LICENSE"}) {
    auto reply = preview::serve_reader_asset(miss, {});
    EXPECT_EQ(reply.status, http::status::not_found) << miss;
    EXPECT_TRUE(reply.headers.empty());
    EXPECT_TRUE(reply.body().empty());
  }
}

TEST(ReaderServe, PagesGetAFreshNonceInTheirPolicyAndNoCaching) {
  // Two whole placeholders and one cut short at the very end. Both whole ones must get the same
  // nonce, and the short one must stay as it is.
  const std::string page =
      "<script nonce=\"__NONCE__\" type=module src=\"reader.js\"></script>"
      "<script nonce=\"__NONCE__\">1</script>__NONCE_";
  auto first = preview::reader_page_reply(page);
  auto second = preview::reader_page_reply(page);
  std::string nonces[2];
  int i = 0;
  for (const auto* reply : {&first, &second}) {
    EXPECT_EQ(reply->status, http::status::ok);
    auto headers = headers_of(*reply);
    // Stops before the indexing below could run past the end. An exact four also shows that a page
    // carries no ETag.
    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"}));
    EXPECT_EQ(headers[1].first, "Content-Security-Policy");
    EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
    EXPECT_EQ(headers[3], (std::pair<std::string, std::string>{"Referrer-Policy", "no-referrer"}));
    std::string nonce = policy_nonce(headers[1].second);
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{64}"))) << headers[1].second;
    EXPECT_EQ(reply->body(), replace_all(page, "__NONCE__", nonce));
    nonces[i++] = nonce;
  }
  // Two replies from the same template must differ, so the nonce belongs to the reply and not to
  // the page or the process.
  EXPECT_NE(nonces[0], nonces[1]);
}

// Through the server: the routes at the root and under /preview, the preview stack's compression, 404s that the
// page fallback does not answer.
class ReaderRoutes : public SharedServerSuite {};

TEST_F(ReaderRoutes, ScriptsAreCompressedAndRevalidatedAtBothMounts) {
  const std::string path = "vendor/pdfjs/pdf.min.mjs";
  auto file = preview::reader_asset(path);
  ASSERT_TRUE(file);
  for (std::string prefix : {"/reader/", "/preview/reader/"}) {
    SCOPED_TRACE(prefix);
    TestClient client(port());
    auto plain = client.get(prefix + path);
    EXPECT_EQ(plain.result(), http::status::ok);
    EXPECT_EQ(plain.body(), file->bytes);
    EXPECT_EQ(header(plain, "content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header(plain, "etag"), file->etag);
    EXPECT_EQ(header(plain, "cache-control"), revalidate);
    EXPECT_EQ(header(plain, "x-content-type-options"), "nosniff");
    // The client offered no encoding, so the bytes must arrive uncompressed.
    EXPECT_EQ(header(plain, "content-encoding"), "(absent)");

    auto zipped = client.get(prefix + path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(zipped.result(), http::status::ok);
    EXPECT_EQ(header(zipped, "content-encoding"), "gzip");
    EXPECT_EQ(gunzip(zipped.body()), file->bytes);

    // The tag is that of the uncompressed bytes, yet it must also match when the client accepts
    // gzip. A 304 has no body, hence no content encoding.
    auto again = client.get(prefix + path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", std::string(file->etag)}});
    EXPECT_EQ(again.result(), http::status::not_modified);
    EXPECT_EQ(header(again, "content-encoding"), "(absent)");
    EXPECT_TRUE(again.body().empty());
    EXPECT_EQ(header(again, "content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(header(again, "etag"), file->etag);
    EXPECT_EQ(header(again, "cache-control"), revalidate);
    EXPECT_EQ(header(again, "x-content-type-options"), "nosniff");
  }
}

TEST_F(ReaderRoutes, WasmIsCompressedFontsAreNot) {
  TestClient client(port());
  auto wasm = client.get("/reader/vendor/pdfjs/wasm/openjpeg.wasm", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(wasm.result(), http::status::ok);
  EXPECT_EQ(header(wasm, "content-type"), "application/wasm");
  EXPECT_EQ(header(wasm, "content-encoding"), "gzip");
  EXPECT_EQ(gunzip(wasm.body()), preview::reader_asset("vendor/pdfjs/wasm/openjpeg.wasm")->bytes);

  // WOFF data is already compressed inside the font, so a second pass would cost time for little
  // gain. The client offers gzip here too, which shows that the content type decides.
  auto font = client.get("/reader/vendor/fonts/ibm-vga-8x16.woff", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(font.result(), http::status::ok);
  EXPECT_EQ(header(font, "content-type"), "font/woff");
  EXPECT_EQ(header(font, "content-encoding"), "(absent)");
  EXPECT_EQ(font.body(), preview::reader_asset("vendor/fonts/ibm-vga-8x16.woff")->bytes);
}

TEST_F(ReaderRoutes, HeadAnswersTheHeadersOnly) {
  TestClient client(port());
  auto reply = client.send(TestClient::make(http::verb::head, "/reader/vendor/fonts/SOURCES.txt"));
  EXPECT_EQ(reply.result(), http::status::ok);
  // The tag must be the one of the file itself, so a client can check for changes without fetching
  // the body.
  EXPECT_EQ(header(reply, "etag"), preview::reader_asset("vendor/fonts/SOURCES.txt")->etag);
  EXPECT_TRUE(reply.body().empty());
}

TEST_F(ReaderRoutes, MissesAre404NotThePage) {
  // If the server resolved the escaped dots, /reader/%2e%2e/reader/index.html would reach the real
  // page. The doubled slash must not be merged either.
  for (std::string target :
       {"/reader/", "/reader/Index.html", "/reader/./index.html", "/reader/%2e%2e/reader/index.html", "/reader/%2E%2E",
        "/reader/vendor/pdfjs/", "/reader//vendor/pdfjs/LICENSE", "/reader/vendor/PDFJS/LICENSE", "/preview/reader/",
        "/preview/reader/Index.html", "/preview/reader/no-such-file.js"}) {
    SCOPED_TRACE(target);
    auto reply = fetch(port(), target);
    EXPECT_EQ(reply.result(), http::status::not_found);
    // The empty body tells this 404 apart from an answer by the page fallback.
    EXPECT_TRUE(reply.body().empty());
    EXPECT_EQ(header(reply, "etag"), "(absent)");
  }
}

TEST_F(ReaderRoutes, ReaderPageGetsANewNonceEachTime) {
  auto page = preview::reader_asset("index.html");
  if (!page) GTEST_SKIP() << "the reader page is not in the table yet";
  std::string nonces[2];
  for (auto& nonce : nonces) {
    auto reply = fetch(port(), "/reader/index.html");
    EXPECT_EQ(reply.result(), http::status::ok);
    EXPECT_EQ(header(reply, "content-type"), "text/html; charset=utf-8");
    // With a tag, a client could revalidate and show a stored body whose nonce belongs to an
    // earlier policy.
    EXPECT_EQ(header(reply, "etag"), "(absent)");
    EXPECT_EQ(header(reply, "cache-control"), "no-store");
    EXPECT_EQ(header(reply, "referrer-policy"), "no-referrer");
    nonce = policy_nonce(header(reply, "content-security-policy"));
    EXPECT_EQ(nonce.size(), 64u);
    // Built from the table's template and the nonce in the header, so this fails if the body and
    // the policy carry different nonces.
    EXPECT_EQ(reply.body(), replace_all(std::string(page->bytes), "__NONCE__", nonce));
    EXPECT_EQ(reply.body().find("__NONCE__"), std::string::npos);
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

}  // namespace
}  // namespace qb::test
