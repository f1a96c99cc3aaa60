/*
 * Checks how stored torrents are read back: the conversion of one row to a summary, lists, the
 * detail view with its files, the metadata check and the database statistics. Tests write rows
 * through raw SQL so that they can store values the program itself might not, then read them
 * through the functions under test. Some stored values fall back to defaults while others fail the
 * read, and the tables of cases below fix which is which. The last test needs no database and
 * checks the JSON form of a summary.
 */
#include "db/torrent_reads.hpp"

#include <gtest/gtest.h>

#include "database_fixture.hpp"

namespace qb {
namespace {

using testing::TempDir;

const std::string hash_hex = "00112233445566778899aabbccddeeff00112233";

class TorrentReads : public testing::DatabaseTest {
 protected:
  // A torrents row with the given hash and overrides of the other columns.
  void insert_row(const std::string& hex, const std::string& columns = "", const std::string& values = "") {
    // The hex digits become a blob literal. Extra columns and values are spliced in as text, so
    // both strings must begin with a comma and list the same number of items. Columns not named
    // here take the schema's defaults.
    exec("INSERT INTO torrents (info_hash, name, source, first_seen_at, updated_at" + columns + ") VALUES (x'" + hex +
         "', 'Name', 'dht', '2024-05-01T12:00:00+00:00', '2024-05-01T12:00:00.250+00:00'" + values + ")");
  }

  // Reads one row the way the program does, by selecting summary_columns in their own order, since
  // summary_from_row goes by position.
  Result<TorrentSummary> read_summary(const std::string& hex) {
    auto lease = db_->lease();
    if (!lease) return std::move(lease).error();
    auto stmt = QB_TRY((*lease)->prepare(std::string("SELECT ") + std::string(summary_columns) +
                                         " FROM torrents WHERE info_hash = x'" + hex + "'"));
    // The statement has to stand on a row before summary_from_row can read it.
    EXPECT_TRUE(*stmt.step());
    return summary_from_row(stmt);
  }
};

TEST_F(TorrentReads, SummaryRowReadingRules) {
  // 4000000000 does not fit a signed 32-bit integer, so it shows that peer counts use the full
  // unsigned range.
  insert_row(hash_hex, ", total_size, file_count, category, seeders, leechers", ", 5, 2, 'video', 7, 4000000000");
  auto s = read_summary(hash_hex);
  ASSERT_TRUE(s) << s.error().report();
  EXPECT_EQ(s->info_hash, hash_hex);
  EXPECT_EQ(s->name, "Name");
  EXPECT_EQ(s->total_size, 5u);
  EXPECT_EQ(s->file_count, 2u);
  EXPECT_EQ(s->category, Category::video);
  EXPECT_EQ(s->source, "dht");
  EXPECT_EQ(format_timestamp(s->first_seen_at, UtcSuffix::z), "2024-05-01T12:00:00Z");
  EXPECT_EQ(format_timestamp(s->updated_at, UtcSuffix::z), "2024-05-01T12:00:00.250Z");
  EXPECT_EQ(s->seeders, 7u);
  EXPECT_EQ(s->leechers, 4000000000u);
  // A row alone never fills in the files; the detail read adds them.
  EXPECT_FALSE(s->files);
}

// Rows other programs may have written, selected as literals: the reading rules do not depend on the table.
TEST_F(TorrentReads, UnusableStoredValuesReadAsDefaults) {
  // Negative sizes and counts become 0, and so do peer counts that are NULL, negative, text or
  // fractional: 2.5 is not cut to 2. An unknown category name reads as unknown. The time 't'
  // cannot be parsed, which is no error either.
  struct Case {
    std::string row;  // the ten summary columns
    std::function<void(const TorrentSummary&)> check;
  } cases[] = {
      {"x'00', 'n', -5, -1, 'video', 'dht', 't', 't', 1, 1",
       [](const auto& s) {
         EXPECT_EQ(s.total_size, 0u);
         EXPECT_EQ(s.file_count, 0u);
       }},
      {"x'00', 'n', 0, 0, 'video', 'dht', 't', 't', NULL, -1",
       [](const auto& s) { EXPECT_EQ(s.seeders + s.leechers, 0u); }},
      {"x'00', 'n', 0, 0, 'video', 'dht', 't', 't', 'many', 2.5",
       [](const auto& s) { EXPECT_EQ(s.seeders + s.leechers, 0u); }},
      {"x'00', 'n', 0, 0, 'Movies', 'dht', 't', 't', 0, 0",
       [](const auto& s) { EXPECT_EQ(s.category, Category::unknown); }},
      {"x'00', 'n', 0, 0, 'video', 'dht', '2024-05-01T14:00:00+02:00', 't', 0, 0",
       [](const auto& s) { EXPECT_EQ(format_timestamp(s.first_seen_at, UtcSuffix::z), "2024-05-01T12:00:00Z"); }},
      {"x'00ff', CAST(x'4eff' AS TEXT), 0, 0, 'video', CAST(x'64ff' AS TEXT), 't', 't', 0, 0",
       [](const auto& s) {
         // Two bytes are enough here, so reading a row does not insist on a full-length hash. In
         // text, the byte ff is not valid UTF-8 and turns into the replacement character, ef bf
         // bd.
         EXPECT_EQ(s.info_hash, "00ff");
         EXPECT_EQ(s.name, "N\xef\xbf\xbd");
         EXPECT_EQ(s.source, "d\xef\xbf\xbd");
       }},
  };
  auto lease = db_->lease();
  ASSERT_TRUE(lease);
  for (const auto& c : cases) {
    auto stmt = (*lease)->prepare("SELECT " + c.row);
    ASSERT_TRUE(stmt && *stmt->step());
    auto s = summary_from_row(*stmt);
    ASSERT_TRUE(s) << c.row << ": " << s.error().report();
    c.check(*s);
  }
  // A wrong storage type in these columns is an error, unlike in the peer counts: the text '5' is
  // not converted to a size. The message gives the zero-based index and the column name, which for
  // a bare literal is its SQL text.
  struct Bad {
    std::string row;
    const char* message;
  } bad[] = {
      {"'ab', 'n', 0, 0, 'video', 'dht', 't', 't', 0, 0",
       "invalid column type at index 0 ('ab'): expected blob, found text"},
      {"x'00', x'4e', 0, 0, 'video', 'dht', 't', 't', 0, 0",
       "invalid column type at index 1 (x'4e'): expected text, found blob"},
      {"x'00', 'n', '5', 0, 'video', 'dht', 't', 't', 0, 0",
       "invalid column type at index 2 ('5'): expected integer, found text"},
      {"x'00', 'n', 0, 0, NULL, 'dht', 't', 't', 0, 0",
       "invalid column type at index 4 (NULL): expected text, found null"},
      {"x'00', 'n', 0, 0, 'video', 'dht', 't', 5, 0, 0",
       "invalid column type at index 7 (5): expected text, found integer"},
  };
  for (const auto& b : bad) {
    auto stmt = (*lease)->prepare("SELECT " + b.row);
    ASSERT_TRUE(stmt && *stmt->step());
    auto s = summary_from_row(*stmt);
    ASSERT_FALSE(s) << b.row;
    EXPECT_EQ(s.error().message(), b.message);
  }
}

// The fallback is the moment of reading, so it can only be pinned between two clock readings.
TEST_F(TorrentReads, UnparseableTimeReadsAsNow) {
  insert_row(hash_hex);
  exec("UPDATE torrents SET updated_at = 'yesterday'");
  auto before = now_utc();
  auto s = read_summary(hash_hex);
  auto after = now_utc();
  ASSERT_TRUE(s);
  EXPECT_GE(s->updated_at, before);
  EXPECT_LE(s->updated_at, after);
}

TEST_F(TorrentReads, FirstFailingRowFailsTheList) {
  // Twenty characters match the length of a real hash, but they are stored as text, so it is the
  // type that fails.
  exec(
      "INSERT INTO torrents (info_hash, name, source, first_seen_at, updated_at) "
      "VALUES ('abcdefghijklmnopqrst', 'n', 'dht', 't', 't')");
  auto lease = db_->lease();
  ASSERT_TRUE(lease);
  auto stmt = (*lease)->prepare("SELECT " + std::string(summary_columns) + " FROM torrents");
  ASSERT_TRUE(stmt);
  auto all = collect_summaries(*stmt);
  ASSERT_FALSE(all);
  // Read from the table, the message names the real column instead of a literal.
  EXPECT_EQ(all.error().message(), "invalid column type at index 0 (info_hash): expected blob, found text");
}

// Rows go in out of order. Byte order puts upper case before lower case and a path before any
// longer path that starts with it, so the result is A/b, a/b, a/b/c, b.
TEST_F(TorrentReads, DetailListsFilesInByteOrder) {
  insert_row(hash_hex, ", file_count, total_size", ", 4, 10");
  // Another program may have stored a negative size; it reads as 0.
  exec(
      "PRAGMA ignore_check_constraints = ON;"
      "INSERT INTO torrent_files (torrent_id, path, size) VALUES (1, 'a/b/c', 1), (1, 'a/b', 2), (1, 'A/b', 3), "
      "(1, 'b', -4);"
      "PRAGMA ignore_check_constraints = OFF;");
  std::string upper = hash_hex;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& text : {hash_hex, upper}) {
    auto detail = torrent_detail(*db_, text);
    ASSERT_TRUE(detail) << detail.error().report();
    ASSERT_TRUE(detail->has_value());
    const auto& files = *(*detail)->files;
    std::vector<FileRecord> expected = {{"A/b", 3}, {"a/b", 2}, {"a/b/c", 1}, {"b", 0}};
    EXPECT_EQ(files, expected);
  }
  // Both detail reads must have given their connection back.
  EXPECT_EQ(db_->idle_connections(), 1u);
}

// Three outcomes must stay apart: an unknown hash is a success without a value, a malformed one is
// an error, and a torrent without files has a list that is present but empty.
TEST_F(TorrentReads, DetailOfUnknownBadOrFilelessHashes) {
  auto unknown = torrent_detail(*db_, hash_hex);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  // Dropping one character leaves 39 valid hex digits, so a wrong length gives the same message as
  // a wrong character.
  auto bad = torrent_detail(*db_, hash_hex.substr(1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "info hash must be hexadecimal");

  insert_row(hash_hex);
  auto fileless = torrent_detail(*db_, hash_hex);
  ASSERT_TRUE(fileless && fileless->has_value());
  ASSERT_TRUE((*fileless)->files);
  EXPECT_TRUE((*fileless)->files->empty());
  // A present but empty list has to appear as an empty array, not as a missing key.
  EXPECT_EQ(torrent_summary_json(**fileless)["files"], Json::array());
}

// A writer that commits between the row read and the files read must not make the two disagree.
TEST_F(TorrentReads, DetailSeesRowAndFilesFromOneSnapshot) {
  insert_row(hash_hex, ", file_count", ", 1");
  exec("INSERT INTO torrent_files (torrent_id, path, size) VALUES (1, 'first', 1)");
  Database writer_db(db_->path(), 16);
  auto writer = writer_db.lease();
  ASSERT_TRUE(writer);
  bool wrote = false;
  // The statement hook serves as a way to run code at a chosen moment. When the files query comes
  // up, the row has been read already, and a second connection then changes both tables. Returning
  // nullopt lets the query go ahead.
  db_->set_statement_fault([&](std::string_view sql) -> std::optional<int> {
    // Matches the start of the SQL text. If the files query is reworded, the writer never runs and
    // the assertion on wrote fails, so this prefix must follow it.
    if (!wrote && sql.rfind("SELECT path, size FROM torrent_files", 0) == 0) {
      wrote = true;
      EXPECT_TRUE(
          (*writer)->execute("INSERT INTO torrent_files (torrent_id, path, size) VALUES (1, 'second', 2);"
                             "UPDATE torrents SET file_count = 2"));
    }
    return std::nullopt;
  });
  auto detail = torrent_detail(*db_, hash_hex);
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(detail && detail->has_value());
  // The old count and the old single file belong together. A new file list beside the old count
  // would mean that the two reads used different snapshots.
  EXPECT_EQ((*detail)->file_count, 1u);
  EXPECT_EQ((*detail)->files->size(), 1u);
  // With the hook gone, a fresh read must see both changes.
  db_->set_statement_fault(nullptr);
  auto later = torrent_detail(*db_, hash_hex);
  ASSERT_TRUE(later && later->has_value());
  EXPECT_EQ((*later)->file_count, 2u);
  EXPECT_EQ((*later)->files->size(), 2u);
}

// No rows are put into torrent_files, so the answer comes from file_count alone: 3 is enough, and
// a row left at the default count has no metadata.
TEST_F(TorrentReads, HasMetadataNeedsFiles) {
  InfoHash with_files = *parse_info_hash(hash_hex);
  InfoHash without = *parse_info_hash(std::string(40, 'e'));
  InfoHash unknown = *parse_info_hash(std::string(40, 'f'));
  insert_row(hash_hex, ", file_count", ", 3");
  insert_row(std::string(40, 'e'));
  EXPECT_TRUE(*has_metadata(*db_, with_files));
  EXPECT_FALSE(*has_metadata(*db_, without));
  EXPECT_FALSE(*has_metadata(*db_, unknown));
}

TEST_F(TorrentReads, StatsCountRowsAndTheMainFileOnly) {
  auto empty = database_stats(*db_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->torrents, 0u);
  EXPECT_EQ(empty->files, 0u);
  EXPECT_EQ(empty->database_bytes, std::filesystem::file_size(db_->path()));

  insert_row(hash_hex);
  exec("INSERT INTO torrent_files (torrent_id, path, size) VALUES (1, 'a', 1), (1, 'b', 2)");
  // The idle connection keeps the removed file's content open.
  ASSERT_EQ(db_->idle_connections(), 1u);
  std::filesystem::remove(db_->path());
  auto stats = database_stats(*db_);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->torrents, 1u);
  EXPECT_EQ(stats->files, 2u);
  // The size is taken from the file at the path, and a missing file counts as 0 bytes instead of
  // failing the call.
  EXPECT_EQ(stats->database_bytes, 0u);
}

// Compares whole strings, so member order is part of the check. The fraction .000123 keeps six
// digits, and a zero fraction is dropped.
TEST(TorrentSummaryJson, MembersInOrderAndFilesOnlyWhenPresent) {
  TorrentSummary s;
  s.info_hash = hash_hex;
  s.name = "say \"hi\"\tnow";
  s.total_size = 3;
  s.file_count = 1;
  s.category = Category::ebook;
  s.source = "manual";
  s.first_seen_at = *parse_timestamp("2024-05-01T12:00:00+00:00");
  s.updated_at = *parse_timestamp("2024-05-01T12:00:00.000123+00:00");
  s.seeders = 2;
  s.leechers = 1;
  EXPECT_EQ(json_text(torrent_summary_json(s), JsonStyle::compact),
            "{\"info_hash\":\"" + hash_hex +
                "\",\"name\":\"say \\\"hi\\\"\\tnow\",\"total_size\":3,\"file_count\":1,\"category\":\"ebook\","
                "\"source\":\"manual\",\"first_seen_at\":\"2024-05-01T12:00:00Z\","
                "\"updated_at\":\"2024-05-01T12:00:00.000123Z\",\"seeders\":2,\"leechers\":1}");
  // Setting the files adds one member between updated_at and seeders and leaves the rest as it
  // was; file_count is a separate field and is not derived from the list.
  s.files = std::vector<FileRecord>{{"book.epub", 3}};
  EXPECT_EQ(json_text(torrent_summary_json(s), JsonStyle::compact),
            "{\"info_hash\":\"" + hash_hex +
                "\",\"name\":\"say \\\"hi\\\"\\tnow\",\"total_size\":3,\"file_count\":1,\"category\":\"ebook\","
                "\"source\":\"manual\",\"first_seen_at\":\"2024-05-01T12:00:00Z\","
                "\"updated_at\":\"2024-05-01T12:00:00.000123Z\",\"files\":[{\"path\":\"book.epub\",\"size\":3}],"
                "\"seeders\":2,\"leechers\":1}");
}

}  // namespace
}  // namespace qb
