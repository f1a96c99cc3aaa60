// The preview's pure pieces: query decoding, source normalization, Range, content headers, error replies,
// status texts, stream links and the start-up overrides.

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "preview/error_reply.hpp"
#include "preview/preview_query.hpp"
#include "preview/preview_state.hpp"
#include "preview/range.hpp"
#include "preview/status.hpp"
#include "preview/torrents/stream_links.hpp"
#include "support/temp_dir.hpp"

namespace qb::preview {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Forty lowercase hex digits, the form a v1 hash has after normalizing. The tests cut or extend it
// to get names and hashes of the wrong length.
const std::string hex40 = "0123456789abcdef0123456789abcdef01234567";

// Surrounding whitespace is dropped first, Unicode spaces included. What is left must start with a
// lowercase "magnet:" and is then kept as it is, or be 40 hex digits, which are lowercased and put
// into a magnet link.
TEST(PreviewQuery, NormalizeSource) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The prefix "0x" is accepted but "0X" is not. The last two cases sit on the length limit:
  // "magnet:?" is 8 characters, so 4088 more make 4096, which passes, and 4089 make 4097, which is
  // refused.
  std::vector<Case> cases{
      {"  " + upper + "\t\n", "magnet:?xt=urn:btih:" + hex40},
      {"\u00a0" + hex40 + "\u3000", "magnet:?xt=urn:btih:" + hex40},
      {"0x" + hex40, "magnet:?xt=urn:btih:" + hex40},
      {"0X" + hex40, std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {hex40.substr(1), std::nullopt},
      {hex40 + "0", std::nullopt},
      {hex40.substr(1) + "g", std::nullopt},
      {"magnet:anything at all", "magnet:anything at all"},
      {"Magnet:?xt=urn:btih:" + hex40, std::nullopt},
      {"magnet:?" + std::string(4088, 'a'), "magnet:?" + std::string(4088, 'a')},
      {"magnet:?" + std::string(4089, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_source(c.in);
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, *c.out);
    } else {
      ASSERT_FALSE(got) << c.in;
      // Every refusal gives this one text, whatever was wrong with the input.
      EXPECT_EQ(got.error().message(), "source must be a magnet URI or 40-character v1 info hash");
    }
  }
}

TEST(PreviewQuery, DecodingAndSourceChoice) {
  // The "%2B3" decodes to "+3", and the number parser takes the plus sign. Repeating the unknown
  // key "other" does no harm, while repeating a known key is an error, as the list of bad queries
  // below shows.
  auto q = read_preview_query("source=&magnet=magnet%3A%3Fx&file=%2B3&other=1&other=2");
  ASSERT_TRUE(q) << q.error().report();
  EXPECT_EQ(select_source(*q), "");  // present though empty, so it wins
  EXPECT_EQ(q->file, 3u);
  auto m = read_preview_query("id=" + hex40 + "&magnet=a+b");
  ASSERT_TRUE(m);
  // A magnet is chosen before an id, and a bare plus in a query decodes to a space.
  EXPECT_EQ(select_source(*m), "a b");
  auto none = read_preview_query(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(select_source(*none));

  // The long number is 2^64, one more than 64 unsigned bits can hold. A repeated key is refused
  // even when both values are the same.
  for (std::string bad :
       {"file=-1", "file=", "file=3.0", "file=18446744073709551616", "file=1&file=1", "source=a&source=a"}) {
    auto r = read_preview_query(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("Failed to deserialize query string")) << r.error().message();
  }
}

// Both ends of a ByteRange are inclusive, and its flag tells whether a Range header asked for it.
// A well-formed range that selects nothing in the file gives 416; a malformed or unsupported one
// gives 400.
TEST(PreviewRange, ParseRange) {
  struct Case {
    std::optional<std::string> header;
    std::uint64_t length;
    std::variant<ByteRange, std::pair<int, std::string>> want;
  };
  using E = std::pair<int, std::string>;
  // With 100 bytes, "-10" starts at 100 - 10 = 90, while "-500" is cut to start at 0 and an end of
  // 999999 is cut to 99. A start of 100 is already outside. The tab and the 0x7f byte fail with
  // different texts: the tab is let through as header text and fails as a number. An empty file is
  // refused with or without a header.
  std::vector<Case> cases{
      {std::nullopt, 100, ByteRange{0, 99, false}},
      {"bytes=0-", 100, ByteRange{0, 99, true}},
      {"bytes=-500", 100, ByteRange{0, 99, true}},
      {"bytes=-10", 100, ByteRange{90, 99, true}},
      {"bytes=0-999999", 100, ByteRange{0, 99, true}},
      {"bytes=+1-2", 100, ByteRange{1, 2, true}},
      {"bytes=99-99", 100, ByteRange{99, 99, true}},
      {"bytes=10-5", 100, E{416, "range is outside file of 100 bytes"}},
      {"bytes=100-", 100, E{416, "range is outside file of 100 bytes"}},
      {"bytes=0-1,5-6", 100, E{400, "multiple ranges are not supported"}},
      {"Bytes=0-1", 100, E{400, "only bytes ranges are supported"}},
      {"items=0-1", 100, E{400, "only bytes ranges are supported"}},
      {" bytes=0-1", 100, E{400, "only bytes ranges are supported"}},
      {"bytes=5", 100, E{400, "invalid byte range"}},
      {"bytes=-", 100, E{400, "invalid suffix range"}},
      {"bytes=-0", 100, E{400, "range cannot be empty"}},
      {"bytes=x-5", 100, E{400, "invalid range start"}},
      {"bytes= 1-5", 100, E{400, "invalid range start"}},
      {"bytes=1-2-3", 100, E{400, "invalid range end"}},
      {"bytes=0-\x7f", 100, E{400, "invalid Range header"}},
      {"bytes=0-\t", 100, E{400, "invalid range end"}},
      {std::nullopt, 0, E{400, "cannot stream an empty file"}},
      {"bytes=0-", 0, E{400, "cannot stream an empty file"}},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the call.
    auto got = parse_range(c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, c.length);
    std::string label = c.header.value_or("(none)");
    // The kind of the expected value decides which kind of result must come back, so a range where
    // an error was due fails too.
    if (auto* want = std::get_if<ByteRange>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<ByteRange>(got)) << label;
      EXPECT_EQ(std::get<ByteRange>(got), *want) << label;
    } else {
      auto [status, text] = std::get<E>(c.want);
      ASSERT_TRUE(std::holds_alternative<PreviewErrorReply>(got)) << label;
      auto reply = std::get<PreviewErrorReply>(got);
      EXPECT_EQ(reply.status, status) << label;
      EXPECT_EQ(reply.body, text) << label;
      EXPECT_FALSE(reply.retry_after) << label;
    }
  }
}

// Media types meant to be shown in place get their own type and no disposition. Everything else,
// SVG included, goes out as a plain byte stream to be downloaded under a cleaned file name.
TEST(PreviewRange, ContentHeadersAndMediaTypes) {
  struct Case {
    std::string path;
    std::string type;
    std::optional<std::string> disposition;
  };
  // The name is the last part of the path with characters such as "!" and non-ASCII letters
  // dropped; if nothing remains it becomes "download". Outer spaces go before outer dots, so " ..
  // name .. " turns into ".. name .." and then " name ", keeping its inner spaces. The cut at 100
  // characters can take the extension with it, as it does for the 150 a's.
  std::vector<Case> cases{
      {"Show/ep1.mp4", "video/mp4", std::nullopt},
      {"a/song.FLAC", "audio/flac", std::nullopt},
      {"cover.jpg", "image/jpeg", std::nullopt},
      {"book.pdf", "application/pdf", std::nullopt},
      {"docs/read me!.txt", "application/octet-stream", "attachment; filename=\"read me.txt\""},
      {"logo.svg", "application/octet-stream", "attachment; filename=\"logo.svg\""},
      {"日本語", "application/octet-stream", "attachment; filename=\"download\""},
      {"...", "application/octet-stream", "attachment; filename=\"download\""},
      {" .. name .. ", "application/octet-stream", "attachment; filename=\" name \""},
      {"README", "application/octet-stream", "attachment; filename=\"README\""},
      {std::string(150, 'a') + ".bin", "application/octet-stream",
       "attachment; filename=\"" + std::string(100, 'a') + "\""},
  };
  for (const auto& c : cases) {
    auto h = content_headers(c.path);
    EXPECT_EQ(h.content_type, c.type) << c.path;
    EXPECT_EQ(h.disposition, c.disposition) << c.path;
  }
  EXPECT_EQ(guess_media_type("x/Book.PDF"), "application/pdf");
  EXPECT_EQ(guess_media_type("README"), std::nullopt);
  // A leading dot does not begin an extension, so a hidden file has no type to guess.
  EXPECT_EQ(guess_media_type(".hidden"), std::nullopt);
  EXPECT_EQ(guess_media_type("a.b/.."), std::nullopt);
  EXPECT_EQ(guess_media_type("a.unknownext"), std::nullopt);
}

// Capacity and timeout are temporary, so both carry a wait in seconds; an upstream failure carries
// none.
TEST(PreviewErrors, RepliesFromPreviewErrors) {
  auto capacity = preview_error_response(PreviewError::capacity(30));
  EXPECT_EQ(capacity.status, 429);
  EXPECT_EQ(capacity.body, "preview is at capacity, retry shortly");
  EXPECT_EQ(capacity.retry_after, 30u);
  auto timeout = preview_error_response(PreviewError::timeout("file selection"));
  EXPECT_EQ(timeout.status, 503);
  EXPECT_EQ(timeout.body, "preview file selection timed out, retry shortly");
  EXPECT_EQ(timeout.retry_after, 30u);
  auto upstream = preview_error_response(PreviewError::upstream(Error("secret cause")));
  EXPECT_EQ(upstream.status, 502);
  // The wrapped cause must not reach the client, so the body is this fixed text.
  EXPECT_EQ(upstream.body, "preview upstream failed");
  EXPECT_FALSE(upstream.retry_after);

  auto response = text_error_response(capacity);
  EXPECT_EQ(response.message.result_int(), 429u);
  EXPECT_EQ(api::to_std(response.message["retry-after"]), "30");
  EXPECT_EQ(api::to_std(response.message["content-type"]), "text/plain; charset=utf-8");
  // Without a wait the header is left out altogether, not sent empty or as zero.
  EXPECT_EQ(text_error_response(upstream).message.count("retry-after"), 0u);
}

// Shows the two largest units and drops the rest without rounding: 7500 s is 2 h and 300 s, so "2h
// 5m", and 59.999 s stays "59s". Speeds are given in bytes per second, with 1048576 bytes to the
// MiB.
TEST(PreviewStatus, Texts) {
  EXPECT_EQ(remaining_text(3600s), "1h 0m");
  EXPECT_EQ(remaining_text(3599s), "59m 59s");
  EXPECT_EQ(remaining_text(60s), "1m 0s");
  EXPECT_EQ(remaining_text(59s + 999ms), "59s");
  EXPECT_EQ(remaining_text(7500s), "2h 5m");
  EXPECT_EQ(speed_text(0), "0.00 MiB/s");
  EXPECT_EQ(speed_text(1.5 * 1048576), "1.50 MiB/s");
}

TEST(PreviewStatus, ReplyShapeAndComputedFields) {
  TorrentMetadata md;
  md.files = {{"a", 100}, {"empty", 0}, {"c", 50}};
  EngineStats paused;
  paused.state = EngineState::paused;
  paused.file_progress = {100, 0, 10};
  // Without a file index the totals are sums over the files: 100 + 0 + 10 = 110 bytes of progress
  // out of 100 + 0 + 50 = 150.
  auto whole = preview_status_json(md, paused, std::nullopt);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole,
            R"({"name":null,"stats":{"state":"paused","file_progress":[100,0,10],"error":null,"progress_bytes":110,)"
            R"("uploaded_bytes":0,"total_bytes":150,"finished":false,"live":null}})");
  // With an index, the totals and the finished flag cover that file alone, here 100 of 100, but
  // file_progress still lists the whole torrent.
  auto first = preview_status_json(md, paused, 0);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find(R"("file_progress":[100,0,10],"error":null,"progress_bytes":100,)"), std::string::npos);
  EXPECT_NE(first->find(R"("total_bytes":100,"finished":true)"), std::string::npos);
  // An empty file has 0 of 0 bytes and is still reported as not finished.
  auto empty = preview_status_json(md, paused, 1);
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find(R"("total_bytes":0,"finished":false)"), std::string::npos);
  // Three files have indexes 0 to 2, so 3 is the first one outside.
  auto out_of_range = preview_status_json(md, paused, 3);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "file index is out of range");

  md.name = "n";
  EngineStats live;
  live.state = EngineState::live;
  live.live = LiveStats{};
  // 61500 ms splits into 61 whole seconds and 500000000 nanoseconds, while the readable text drops
  // the half second.
  live.live->time_remaining = 61500ms;
  auto text = preview_status_json(md, live, std::nullopt);
  ASSERT_TRUE(text);
  // With no pieces downloaded the average time is null, not a division by zero or a made-up 0.
  EXPECT_NE(text->find(R"("live":{"snapshot":{"downloaded_and_checked_bytes":0,"fetched_bytes":0,"uploaded_bytes":0,)"
                       R"("downloaded_and_checked_pieces":0,"total_piece_download_ms":0,"peer_stats":{"queued":0,)"
                       R"("connecting":0,"live":0,"seen":0,"dead":0,"not_needed":0,"steals":0}},)"
                       R"("average_piece_download_time":null,"download_speed":{"mbps":0.0,)"
                       R"("human_readable":"0.00 MiB/s"},)"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find(R"("time_remaining":{"duration":{"secs":61,"nanos":500000000},"human_readable":"1m 1s"})"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->substr(0, 9), R"({"name":")");
}

TEST(StreamLinks, CreateLookupAndExpireOnTheMonotonicClock) {
  StreamLinks links;
  // The caller passes the time to each call, so the test moves the clock by arithmetic and needs
  // no sleeping.
  auto t0 = std::chrono::steady_clock::time_point(1000h);
  auto a = links.create("magnet:?a", 2, 1s, t0);
  auto b = links.create("magnet:?a", 2, 1s, t0);
  ASSERT_TRUE(a && b);
  // The same source and file still get a fresh token each time; links are not shared.
  EXPECT_NE(a->token, b->token);
  EXPECT_TRUE(is_link_token(a->token));
  auto found = links.lookup(a->token, t0 + 999ms);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->source, "magnet:?a");
  EXPECT_EQ(found->file, 2u);
  EXPECT_FALSE(links.lookup(a->token, t0 + 1s));  // expiry at the instant counts
  EXPECT_EQ(links.size(), 1u);                    // and removes the link
  // These lookups use t0, when b is still live, so the refusals come from the token's spelling
  // alone: uppercase, one character short, one too long.
  std::string upper = b->token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(links.lookup(upper, t0));
  EXPECT_FALSE(links.lookup(b->token.substr(1), t0));
  EXPECT_FALSE(links.lookup(b->token + "0", t0));
  // The second link ran out at t0 + 1s as well but was never looked up after that, so it stays
  // stored until this call sweeps it away.
  links.expire(t0 + 2s);
  EXPECT_EQ(links.size(), 0u);
}

// The first ten links last 5 s and the others 60 s. At t0 + 4s all 4096 are live and a new one is
// refused; at t0 + 5s the ten have run out, which frees their places.
TEST(StreamLinks, AtMost4096LiveLinks) {
  StreamLinks links;
  auto t0 = std::chrono::steady_clock::time_point(1000h);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(links.create("s", 0, i < 10 ? 5s : 60s, t0));
  EXPECT_FALSE(links.create("s", 0, 60s, t0 + 4s));
  // Expired links make room without the expiry task.
  EXPECT_TRUE(links.create("s", 0, 60s, t0 + 5s));
}

// The two settings treat bad values differently: an unusable idle timeout falls back to the given
// default, while an unusable link lifetime is an error.
TEST(PreviewStart, EnvironmentOverrides) {
  struct IdleCase {
    const char* env;
    std::uint64_t seconds;  // in force, as logged
  };
  // Zero counts as unusable, and so do a leading space and 2^64, which overflows. A leading plus
  // is accepted. The largest 64-bit value is kept as given, since fitting it to the clock is the
  // job of idle_timeout_duration.
  const std::vector<IdleCase> idle{
      {nullptr, 180},
      {"0", 180},
      {"", 180},
      {"abc", 180},
      {"-5", 180},
      {" 60", 180},
      {"\xff", 180},
      {"18446744073709551616", 180},
      {"+60", 60},
      {"9300000000", 9300000000ULL},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& c : idle) EXPECT_EQ(idle_timeout_from(c.env, 180), c.seconds) << (c.env ? c.env : "unset");

  EXPECT_EQ(*link_ttl_from(nullptr, 21600), 21600s);
  EXPECT_EQ(*link_ttl_from("604800", 21600), 604800s);
  EXPECT_EQ(*link_ttl_from("+1", 21600), 1s);
  // The lifetime must lie between one second and 604800 s, which is seven days, both included. An
  // empty value is an error here and does not mean unset.
  for (const char* bad : {"0", "604801", "", "abc"}) {
    auto r = link_ttl_from(bad, 21600);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "QUILLBARROW_PREVIEW_TOKEN_TTL_SECONDS must be between 1 and 604800");
  }
  EXPECT_FALSE(link_ttl_from("\xff", 21600));
}

TEST(PreviewStart, IdleTimeoutsBeyondTheClockSaturate) {
  // The steady clock counts nanoseconds in 64 signed bits: about 292 years.
  const auto most = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max());
  // The clock's limit is 9223372036.85 s, so 9223372036 is the largest whole number that fits and
  // anything above it is cut to that. From 2^63 on, a plain cast to a signed count would turn
  // negative.
  const std::vector<std::pair<std::uint64_t, std::chrono::seconds>> cases{
      {1, 1s},
      {180, 180s},
      {9223372035, 9223372035s},
      {9223372036, most},
      {9300000000, most},
      {9223372036854775807, most},
      {9223372036854775808ULL, most},
      {18446744073709551615ULL, most},
  };
  for (const auto& [given, expected] : cases) {
    const auto d = idle_timeout_duration(given);
    EXPECT_EQ(d, expected) << given;
    // Still comparable with the clock's own durations without wrapping.
    EXPECT_GT(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count(), 0) << given;
  }
}

// An entry is removed only if it is a real directory whose name is 40 hex digits in either case.
// Each other entry made here breaks just one of these conditions.
TEST(PreviewStart, PurgesOnlyHashNamedDirectories) {
  qb::test::TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path outside = dir.path() / "outside";
  std::string upper = "0123456789ABCDEF0123456789ABCDEF01234567";
  // The directory holds a subfolder with a file, so removal has to be recursive.
  fs::create_directories(data / upper / "sub");
  std::ofstream(data / upper / "sub" / "piece") << "x";
  fs::create_directories(data / hex40.substr(1));
  // The name has the right length and digits, but this is a regular file and must stay.
  std::ofstream(data / ("f" + hex40.substr(1))) << "file";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "keep";
  // The name fits and the link leads to a directory, so the purge has to look at the entry itself
  // and not at its target. Following it would reach files outside the data folder.
  std::string link = "a" + hex40.substr(1);
  fs::create_directory_symlink(outside, data / link);

  ASSERT_TRUE(purge_leftovers(data));
  EXPECT_FALSE(fs::exists(data / upper));
  EXPECT_TRUE(fs::exists(data / hex40.substr(1)));
  EXPECT_TRUE(fs::exists(data / ("f" + hex40.substr(1))));
  EXPECT_TRUE(fs::is_symlink(data / link));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // A missing data folder is reported as an error, not taken as nothing to purge.
  EXPECT_FALSE(purge_leftovers(dir.path() / "missing"));
}

}  // namespace
}  // namespace qb::preview
