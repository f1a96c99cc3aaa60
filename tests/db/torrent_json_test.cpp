/*
 * Compares the JSON text that write_torrent_json appends or writes to a string with exact expected
 * output, and with the text produced from torrent_summary_json. The two routes must agree byte for
 * byte, so a change to member order, escaping or date format has to be made in both. The cases all
 * start from sample() and vary its files or its first date.
 */
#include "db/torrent_summary.hpp"

#include <gtest/gtest.h>

#include "common/json_text.hpp"

namespace qb {
namespace {

using namespace std::chrono;

// Picks values at the edges: a name with a two-byte character, quotes, a backslash and a newline,
// and the largest 64-bit size and 32-bit seeder count. Files stay unset.
TorrentSummary sample() {
  TorrentSummary s;
  s.info_hash = "0123456789abcdef0123456789abcdef01234567";
  s.name = "Caf\xC3\xA9 \"live\"\\\n";
  s.total_size = 18446744073709551615ull;
  s.file_count = 2;
  s.category = Category::audiobook;
  s.source = "dht";
  s.first_seen_at = Timestamp(seconds(1700000000));
  s.updated_at = Timestamp(seconds(1700000000) + milliseconds(500));
  s.seeders = 4294967295u;
  s.leechers = 0;
  return s;
}

TEST(TorrentJson, SearchHitHasNoFilesKey) {
  std::string out;
  write_torrent_json(sample(), out);
  EXPECT_EQ(out,
            "{\"info_hash\":\"0123456789abcdef0123456789abcdef01234567\",\"name\":\"Caf\xC3\xA9 \\\"live\\\"\\\\\\n\","
            "\"total_size\":18446744073709551615,\"file_count\":2,\"category\":\"audiobook\",\"source\":\"dht\","
            "\"first_seen_at\":\"2023-11-14T22:13:20Z\",\"updated_at\":\"2023-11-14T22:13:20.500Z\","
            "\"seeders\":4294967295,\"leechers\":0}");
  // The same object the rest of the program writes for a summary.
  EXPECT_EQ(out, json_text(torrent_summary_json(sample()), JsonStyle::compact));
}

// An empty file list is not the same as an unset one: it still writes the key, with an empty
// array.
TEST(TorrentJson, DetailListsFilesBetweenDatesAndPeers) {
  auto s = sample();
  s.files = std::vector<FileRecord>{{"a/b.mkv", 10}, {"c.txt", 0}};
  std::string out;
  write_torrent_json(s, out);
  EXPECT_NE(out.find(R"("updated_at":"2023-11-14T22:13:20.500Z","files":[{"path":"a/b.mkv","size":10},)"
                     R"({"path":"c.txt","size":0}],"seeders":4294967295,)"),
            std::string::npos)
      << out;
  s.files = std::vector<FileRecord>{};
  // The same string is reused, so it is emptied to keep the first result out of the second check.
  out.clear();
  write_torrent_json(s, out);
  EXPECT_NE(out.find(R"("files":[],"seeders")"), std::string::npos) << out;
  EXPECT_EQ(out, json_text(torrent_summary_json(s), JsonStyle::compact));
}

// Fractions come in groups of three digits: none for a whole second, then 3, 6 or 9. A single
// nanosecond therefore needs all nine.
TEST(TorrentJson, DateFractionsUseTheFewestDigits) {
  struct Case {
    nanoseconds sub;
    const char* text;
  } cases[] = {
      {nanoseconds(0), "2023-11-14T22:13:20Z"},
      {milliseconds(123), "2023-11-14T22:13:20.123Z"},
      {microseconds(123456), "2023-11-14T22:13:20.123456Z"},
      {nanoseconds(1), "2023-11-14T22:13:20.000000001Z"},
  };
  for (const auto& c : cases) {
    auto s = sample();
    s.first_seen_at = Timestamp(seconds(1700000000) + c.sub);
    std::string out;
    write_torrent_json(s, out);
    EXPECT_NE(out.find(std::string("\"first_seen_at\":\"") + c.text + "\""), std::string::npos) << out;
  }
  EXPECT_EQ(write_torrents_json({}), "[]");
  EXPECT_EQ(write_torrents_json({sample(), sample()}).front(), '[');
}

}  // namespace
}  // namespace qb
