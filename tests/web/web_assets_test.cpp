/*
 * Checks the embedded page, stylesheet and script, and the two pure functions that decide how they
 * are cached. The hash is first pinned to fixed reference values; the asset tests then use that
 * same hash to recompute each tag and the shared version. The last two tests pass query strings
 * and If-None-Match values straight to the functions, without a server.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "api/web/etag_match.hpp"
#include "api/web/web_assets.hpp"
#include "siphash13.hpp"

namespace {

using qb::api::app_css_asset;
using qb::api::app_js_asset;
using qb::api::asset_cache_control;
using qb::api::if_none_match_hits;
using qb::api::index_page_asset;
using qb::api::web_asset_version;

// Expected values from an independent SipHash-1-3 (CPython's string hash with both keys zero).
TEST(SipHash13, MatchesReferenceValues) {
  // Bytes 0 to 63 make eight full 8-byte blocks and an empty tail, so this input covers the loop
  // over several blocks.
  std::string counting;
  for (int i = 0; i < 64; ++i) counting.push_back(static_cast<char>(i));
  struct Case {
    std::string input;
    std::string hex;
  };
  // Nine 0xff bytes give one block and a one-byte tail, both with the high bit set, where sign
  // extension of a char would change the result.
  const Case cases[] = {
      {"a", "407448d2b89b1813"},
      {"abcdefg", "6db12aae9070f506"},          // tail only
      {"abcdefgh", "3f7b849c0b8e35ea"},         // one full block, empty tail
      {"hello, world!!!", "0a3eca49bb0ce1fb"},  // block plus 7-byte tail
      {counting, "75e05fd5bbc870c6"},
      {std::string(9, '\xff'), "e271c8ef95f59694"},
  };
  for (const auto& c : cases) EXPECT_EQ(qb::embed::siphash13_hex(c.input), c.hex) << c.input.size();
}

TEST(WebAssets, TagsAreTheHashOfTheEmbeddedBytes) {
  for (const auto* asset : {&index_page_asset(), &app_css_asset(), &app_js_asset()}) {
    EXPECT_FALSE(asset->bytes.empty());
    EXPECT_EQ(asset->etag, "\"" + qb::embed::siphash13_hex(asset->bytes) + "\"") << asset->content_type;
  }
  // The version hashes the stylesheet followed by the script; the other order would give another
  // value.
  std::string both{app_css_asset().bytes};
  both += app_js_asset().bytes;
  EXPECT_EQ(web_asset_version(), qb::embed::siphash13_hex(both));
}

TEST(WebAssets, PageLinksTheCurrentAssetVersion) {
  const std::string_view page = index_page_asset().bytes;
  const std::string version{web_asset_version()};
  // Searching up to the closing quote proves that the link ends right after the version.
  EXPECT_NE(page.find("href=\"/assets/app.css?v=" + version + "\""), std::string_view::npos);
  EXPECT_NE(page.find("src=\"/assets/app.js?v=" + version + "\" defer"), std::string_view::npos);
  // A placeholder left in the page would mean the version was not filled in.
  EXPECT_EQ(page.find("@ASSET_VERSION@"), std::string_view::npos);
  EXPECT_NE(page.find("<title>Quillbarrow · Torrent index</title>"), std::string_view::npos);
}

TEST(WebAssets, ContentTypes) {
  EXPECT_EQ(index_page_asset().content_type, "text/html; charset=utf-8");
  EXPECT_EQ(app_css_asset().content_type, "text/css; charset=utf-8");
  EXPECT_EQ(app_js_asset().content_type, "text/javascript; charset=utf-8");
}

TEST(AssetCacheControl, OnlyTheExactVersionPartIsImmutable) {
  const std::string v = "v=" + std::string(web_asset_version());
  const std::string immutable = "public, max-age=31536000, immutable";
  const std::string revalidate = "public, max-age=0, must-revalidate";
  struct Case {
    std::optional<std::string> query;
    std::string expected;
  };
  // The version must equal one whole part between '&' signs. An extra digit, a missing one (15 of
  // 16), a prefix or a capital V all fall back to revalidation, while empty parts around it do no
  // harm.
  const Case cases[] = {
      {v, immutable},
      {"x=1&" + v, immutable},
      {v + "&x=1", immutable},
      {"&&" + v + "&", immutable},
      {std::nullopt, revalidate},
      {"", revalidate},
      {"v=0000000000000000", revalidate},
      {v + "0", revalidate},
      {"x" + v, revalidate},
      {"v%3D" + std::string(web_asset_version()), revalidate},  // percent-encoded: not decoded
      {"V=" + std::string(web_asset_version()), revalidate},
      {"v=" + std::string(web_asset_version()).substr(0, 15), revalidate},
  };
  for (const auto& c : cases) {
    // Keeps a missing query (nullopt) apart from an empty one; the view points into the case,
    // which outlives the call.
    auto query = c.query ? std::optional<std::string_view>(*c.query) : std::nullopt;
    EXPECT_EQ(asset_cache_control(query), c.expected) << (c.query ? *c.query : "(none)");
  }
}

TEST(IfNoneMatch, MatchesOnlyTheExactStrongTag) {
  const std::string tag = "\"da965bdadafd00af\"";
  struct Case {
    std::optional<std::string> header;
    bool hit;
  };
  // Spaces and tabs around a list entry are ignored, but the tag itself is compared byte for byte.
  // Weak tags and "*" do not hit, and one byte outside visible ASCII spoils the whole header, even
  // after a matching tag.
  const Case cases[] = {
      {tag, true},
      {"\"0000000000000000\",  " + tag + "  ", true},
      {"\t" + tag + "\t,\"x\"", true},
      {"\"a\"," + tag + ",\"b\"", true},
      {std::nullopt, false},
      {"", false},
      {"da965bdadafd00af", false},  // without its quotes
      {"W/" + tag, false},
      {"*", false},
      {"\"DA965BDADAFD00AF\"", false},  // case-sensitive
      {tag + " \xc3\xa9", false},       // a byte outside visible ASCII: treated as absent
      {tag + "\x01", false},
      {tag + "\x7f", false},
  };
  for (const auto& c : cases) {
    auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    EXPECT_EQ(if_none_match_hits(header, tag), c.hit) << (c.header ? *c.header : "(none)");
  }
}

}  // namespace
