// `serve` with the native search backend, through the real executable on loopback: answers equal to the SQLite
// backend's byte for byte, also while a large batch waits for a fold, a torrent ingested by another process reaches
// the store through the refresh worker, and a damaged store file is rebuilt at start.

#include <chrono>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "search/store_file.hpp"
#include "support/process.hpp"
#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::ProcessOptions;
using test::run_process;
using test::TempDir;
using Clock = std::chrono::steady_clock;

// Standard input is empty here; tests that import peers fill stdin_text on the returned copy.
ProcessOptions info_in(const TempDir& dir) { return test::in_dir(dir, "", "quillbarrow=info"); }

// One `serve` process over data/q.db with the given search backend.
class Server : public test::ServeProcess {
 public:
  // Delegates so that one port number is picked once and then used both for the base class and in
  // the configuration text. The name is separate from the backend because a test may start two
  // native servers in turn, each with its own preview folder.
  Server(const TempDir& dir, const std::string& name, const std::string& backend)
      : Server(dir, name, backend, test::free_port()) {}

  // Tests for a prefix of the stats answer. Use it for the native backend only: the SQLite backend
  // reports "disabled", so this wait could not succeed there and wait_healthy is used instead.
  bool wait_ready() const {
    return wait_until([&] { return get("/api/v1/search/stats").rfind("{\"state\":\"ready\"", 0) == 0; });
  }

 private:
  // The rate limits are set far above what a test sends, since hundreds of searches come from one
  // address. Servers of one test share data/q.db, which is what makes their answers comparable.
  Server(const TempDir& dir, const std::string& name, const std::string& backend, int port)
      : ServeProcess(dir, name, port,
                     // Each server its own preview folder: one folder is one serve's at a time.
                     fmt::format("[server]\nbind = \"127.0.0.1:{}\"\nrequests_per_minute = 100000\nburst = 100000\n"
                                 "[database]\npath = \"data/q.db\"\nsearch_backend = \"{}\"\n"
                                 "[preview]\ndata_dir = \"data/preview-{}\"\n",
                                 port, backend, name)) {}
};

// Imports 12 torrents whose names mix case, accents, CJK, a superscript and several separators, so
// that differences in word splitting or folding between the backends would show. A failed
// assertion returns from this function only; called from SetUp, it still keeps the test body from
// running.
void fill(const TempDir& dir) {
  const char* names[] = {"Ubuntu 22.04 Desktop amd64",
                         "ubuntu-server_22.04",
                         "Caf\u00e9 del Mar \u00c9t\u00e9",
                         "CAFE DEL MAR",
                         "\u6771\u4eac \u7269\u8a9e",
                         "x\u00b2 formula",
                         "The Devil's Advocate 1997 1080p",
                         "devils-advocate_extras",
                         "Tulip Garden 1080p x264",
                         "\u00c9l\u00e8ve \u00c0 Z",
                         "tulip.fields.720p",
                         "Linux Kernel Sources"};
  const char* categories[] = {"software", "software", "music", "music", "video", "ebook",
                              "video",    "video",    "video", "ebook", "xxx",   "software"};
  std::string lines;
  // The bound must match both arrays. The modulos create many ties, so sorted answers also depend
  // on the tie-break: i = 7 gives hash ...08, size 1000, day 2024-05-04, 1 seeder and 1 leecher.
  for (int i = 0; i < 12; ++i) {
    lines += fmt::format(
        R"({{"info_hash":"{:040x}","name":"{}","total_size":{},"category":"{}","first_seen_at":"2024-05-0{}T12:00:00Z","seeders":{},"leechers":{},"files":[{{"path":"dir/file{}.bin","size":1}}]}})",
        i + 1, names[i], 1000 * (i % 3), categories[i], 1 + i % 4, i % 3, i % 2, i);
    lines += "\n";
  }
  std::ofstream(dir / "s.ndjson") << lines;
  auto imported =
      run_process({QB_EXECUTABLE, "--config", "x.toml", "import-summaries", "--path", "s.ndjson"}, info_in(dir));
  ASSERT_EQ(imported.status, 0) << imported.err << imported.out;
}

// Each test gets a new folder with the 12 torrents imported but no search store built. Servers are
// locals of the test bodies, so they are gone before dir_ is destroyed.
class NativeServe : public ::testing::Test {
 protected:
  // The configuration comes first because fill runs a command that reads it. It names only the
  // database path, the same one the servers use.
  void SetUp() override {
    std::ofstream(dir_ / "x.toml") << "[database]\npath = \"data/q.db\"\n";
    fill(dir_);
  }
  TempDir dir_;
};

// Every search path of the table, with the answers of both servers.
struct Compared {
  std::string path, native, sqlite;
};
// Asks both servers every combination of query and extra, 15 * 8 = 120. The two requests of a pair
// run one after the other, so nothing may write to the database meanwhile, or the answers could
// differ for that reason alone.
std::vector<Compared> compare_searches(const Server& native, const Server& sqlite) {
  // The list holds the empty query, short prefixes, accented and CJK text in percent-encoded
  // UTF-8, and two words joined by +. "file3" occurs only in a file path and "nomatch" nowhere.
  const std::string queries[] = {"",          "ubuntu",  "u",         "ca",          "cafe",
                                 "CAF%C3%89", "tul",     "devil%27s", "x%C2%B2",     "%E6%9D%B1%E4%BA%AC",
                                 "file3",     "nomatch", "1080p+tul", "x%E2%92%B6y", "%C3%A9l%C3%A8ve"};
  // The unknown sort and the limit of 0 are here so that both backends must treat odd parameters
  // alike.
  const std::string extras[] = {"",
                                "&sort=name",
                                "&sort=time",
                                "&sort=size&limit=3&offset=1",
                                "&sort=leechers&category=video",
                                "&category=music",
                                "&sort=bogus&limit=0",
                                "&category=ebook&sort=seeders"};
  std::vector<Compared> out;
  for (const auto& q : queries) {
    for (const auto& extra : extras) {
      const std::string path = "/api/v1/search?q=" + q + extra;
      out.push_back({path, native.get(path), sqlite.get(path)});
    }
  }
  return out;
}

TEST_F(NativeServe, AnswersEqualTheSqliteBackendByteForByte) {
  // Building the store first lets the native server start from a finished file.
  auto built = run_process({QB_EXECUTABLE, "--config", "x.toml", "build-search-index"}, info_in(dir_));
  ASSERT_EQ(built.status, 0) << built.err;
  Server native(dir_, "native", "native");
  Server sqlite(dir_, "sqlite", "sqlite");
  ASSERT_TRUE(native.wait_ready()) << native.log();
  ASSERT_TRUE(sqlite.wait_healthy()) << sqlite.log();
  // With the SQLite backend there is no store to describe, so every figure is null instead of 0.
  EXPECT_EQ(sqlite.get("/api/v1/search/stats"),
            R"({"state":"disabled","documents":null,"terms":null,"revision":null,"overlay_documents":null,)"
            R"("estimated_memory_bytes":null,"index_bytes":null})");
  int compared = 0;
  for (const auto& c : compare_searches(native, sqlite)) {
    // Two empty answers would compare equal and prove nothing.
    EXPECT_FALSE(c.native.empty()) << c.path;
    EXPECT_EQ(c.native, c.sqlite) << c.path;
    ++compared;
  }
  // 15 queries times 8 extras. Change this number when either table changes; it guards against a
  // table that silently shrinks.
  EXPECT_EQ(compared, 120);
}

TEST_F(NativeServe, AnOverlayPastItsBoundIsFoldedWhileSearchesGoOn) {
  auto built = run_process({QB_EXECUTABLE, "--config", "x.toml", "build-search-index"}, info_in(dir_));
  ASSERT_EQ(built.status, 0) << built.err;
  // Held by pointer so that the test can end this server midway and start another on the same
  // store.
  auto native = std::make_unique<Server>(dir_, "native", "native");
  Server sqlite(dir_, "sqlite", "sqlite");
  ASSERT_TRUE(native->wait_ready()) << native->log();
  ASSERT_TRUE(sqlite.wait_healthy()) << sqlite.log();
  std::size_t compared = 0;
  // ASSERT macros return from the lambda only, so a mismatch stops this round of comparisons but
  // not the test.
  auto expect_equal = [&](const char* when) {
    for (const auto& c : compare_searches(*native, sqlite)) {
      ASSERT_FALSE(c.native.empty()) << when << " " << c.path;
      ASSERT_EQ(c.native, c.sqlite) << when << " " << c.path;
      ++compared;
    }
  };
  expect_equal("before");

  // A routine peer import touches every row: the whole corpus lands in the overlay, far past its bound.
  auto opts = info_in(dir_);
  // Seeders run from 40 at i = 0 down to 7 at i = 11, all distinct, so the former ties are gone
  // and the order by seeders changes.
  for (int i = 0; i < 12; ++i) {
    opts.stdin_text += fmt::format(R"({{"info_hash":"{:040x}","seeders":{},"leechers":{}}})", i + 1, 40 - 3 * i, i);
    opts.stdin_text += "\n";
  }
  auto peers = run_process({QB_EXECUTABLE, "--config", "x.toml", "import-peers"}, opts);
  ASSERT_EQ(peers.status, 0) << peers.err;
  ASSERT_EQ(peers.out, "{\"updated\":12}\n");

  // The refresh worker folds within a few seconds; searches go on meanwhile.
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // The import has ended, so SQLite already answers with the new counts, and the native server has
  // to agree on every pass, whether or not its refresh has run. The deadline only ends the loop;
  // the assertion on the log below reports a fold that did not come.
  while (native->log().find("Native search folded") == std::string::npos && Clock::now() < deadline) {
    expect_equal("while folding");
  }
  const std::string log = native->log();
  ASSERT_NE(log.find("Native search folded documents=12 elapsed_seconds="), std::string::npos) << log;
  EXPECT_NE(log.find(" overlay_documents=12"), std::string::npos) << log;
  expect_equal("after");
  // The rounds before and after give 120 each, so 240 would mean that no search ran during the
  // wait.
  EXPECT_GT(compared, 240u);
  const std::string stats = native->get("/api/v1/search/stats");
  EXPECT_NE(stats.find(R"("documents":12,)"), std::string::npos) << stats;
  // The 12 updated rows make revision 12, and the fold leaves the overlay empty.
  EXPECT_NE(stats.find(R"("revision":12,"overlay_documents":0,)"), std::string::npos) << stats;

  // The folded store file stands for the database as it is now: a restart has nothing to replay.
  auto revision =
      run_process({"/usr/bin/sqlite3", (dir_ / "data/q.db").string(), "SELECT revision FROM native_search_state"});
  EXPECT_EQ(revision.out, "12\n");
  // Reads the store file directly. Its revision must equal the one in the database: were it lower,
  // a restart would have changes to replay.
  auto file = load_snapshot(dir_ / "data/q.db.search");
  ASSERT_TRUE(file) << file.error().report();
  EXPECT_EQ(file->base.revision, 12);
  EXPECT_TRUE(file->overlay.overlay_documents.empty());
  // The old server has to be gone before the next one opens the same store file.
  native.reset();
  Server restarted(dir_, "restarted", "native");
  ASSERT_TRUE(restarted.wait_ready()) << restarted.log();
  EXPECT_NE(restarted.get("/api/v1/search/stats").find(R"("revision":12,"overlay_documents":0,)"), std::string::npos);
  EXPECT_EQ(restarted.get("/api/v1/search?q=&sort=seeders&limit=2"),
            sqlite.get("/api/v1/search?q=&sort=seeders&limit=2"));
}

// Steps on by one character after each hit, so overlapping matches count as well.
std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Two peer-count batches, each past the overlay's ceiling beside 2,612 torrents (261 + 2,048 entries): the first is
// folded in at once; the second, within 10 minutes of that fold, waits unapplied (with 100 deletions) while the
// searches answer from SQLite, and a server restarted meanwhile folds it in at once instead of catching it up.
TEST_F(NativeServe, ABatchPastTheOverlayCeilingWaitsForAFoldWithAnswersEqualToSqlite) {
  std::string summaries;
  // Hashes start at 0x1000, clear of the fixture's 1 to 12, which gives 2,612 torrents in all.
  // Every third name has "1080p", the others "remastered", and the categories alternate.
  for (int i = 0; i < 2600; ++i) {
    summaries += fmt::format(
        R"({{"info_hash":"{:040x}","name":"Tulip field {} {}","total_size":{},"category":"{}","first_seen_at":"2024-06-01T12:00:00Z","files":[]}})",
        0x1000 + i, i, i % 3 == 0 ? "1080p" : "remastered", 10 * i, i % 2 == 0 ? "video" : "music");
    summaries += "\n";
  }
  std::ofstream(dir_ / "more.ndjson") << summaries;
  auto imported =
      run_process({QB_EXECUTABLE, "--config", "x.toml", "import-summaries", "--path", "more.ndjson"}, info_in(dir_));
  ASSERT_EQ(imported.status, 0) << imported.err;
  auto built = run_process({QB_EXECUTABLE, "--config", "x.toml", "build-search-index"}, info_in(dir_));
  ASSERT_EQ(built.status, 0) << built.err;
  // Updates 2,500 rows, more than the ceiling of 261 + 2,048 = 2,309. Because 7919 shares no
  // factor with 5000, the seeders within a round are all distinct: round 1 gives 4729 for i = 0
  // and 2648 for i = 1. The leechers are all equal to the round, so sorting by them rests on the
  // tie-break.
  const auto peers = [&](int round) {
    std::string lines;
    for (int i = 0; i < 2500; ++i) {
      lines += fmt::format(R"({{"info_hash":"{:040x}","seeders":{},"leechers":{}}})", 0x1000 + i,
                           (i * 7919 + round * 104729) % 5000, round);
      lines += "\n";
    }
    auto opts = info_in(dir_);
    opts.stdin_text = lines;
    auto imported = run_process({QB_EXECUTABLE, "--config", "x.toml", "import-peers"}, opts);
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(imported.out, "{\"updated\":2500}\n");
  };

  auto native = std::make_unique<Server>(dir_, "native", "native");
  Server sqlite(dir_, "sqlite", "sqlite");
  ASSERT_TRUE(native->wait_ready()) << native->log();
  ASSERT_TRUE(sqlite.wait_healthy()) << sqlite.log();
  std::size_t compared = 0;
  // Takes the server as a parameter because native is replaced later. One call makes 5 + 3 * 4 =
  // 17 comparisons.
  auto expect_equal = [&](const Server& server, const char* when) {
    // Pages that the new peer counts reorder, and a third of the table (the test above asks all of it).
    std::vector<Compared> searches;
    for (std::string path : {"/api/v1/search?q=tulip&sort=seeders", "/api/v1/search?q=field&sort=seeders&offset=40",
                             "/api/v1/search?q=1080p&category=video&sort=seeders",
                             "/api/v1/search?q=tul&sort=leechers&limit=30", "/api/v1/search?q=&sort=seeders"}) {
      searches.push_back({path, server.get(path), sqlite.get(path)});
    }
    for (const std::string& q : {std::string("tul"), std::string("1080p+tul"), std::string("ubuntu")}) {
      for (const std::string_view extra : {"", "&sort=name", "&sort=size&limit=3&offset=1", "&category=music"}) {
        const std::string path = "/api/v1/search?q=" + q + std::string(extra);
        searches.push_back({path, server.get(path), sqlite.get(path)});
      }
    }
    for (const auto& c : searches) {
      ASSERT_FALSE(c.native.empty()) << when << " " << c.path;
      ASSERT_EQ(c.native, c.sqlite) << when << " " << c.path;
      ++compared;
    }
  };
  auto folds = [](const Server& server) { return occurrences(server.log(), "Native search folded"); };
  // Torrents "Tulip field 700" to "799", deleted by another program while the second batch waits: no answer holds
  // them, and none holds a torrent twice.
  std::set<std::string> deleted;
  // The hashes run from 0x12bc to 0x131f, following the numbering used for the summaries above.
  for (int i = 700; i < 800; ++i) deleted.insert(fmt::format("{:040x}", 0x1000 + i));
  // Looks at the answers themselves, since a comparison with SQLite alone would not say which
  // torrent is wrong.
  auto expect_no_deleted_nor_duplicate = [&](const Server& server, const char* when) {
    for (std::string path : {"/api/v1/search?q=field+7&limit=100", "/api/v1/search?q=tulip+7&sort=name&limit=100",
                             "/api/v1/search?q=remastered&sort=seeders&limit=100"}) {
      const std::string answer = server.get(path);
      std::set<std::string> seen;
      constexpr std::string_view key = R"("info_hash":")";
      // Walks from key to key and takes the 40 hex digits after each one. insert reports false for
      // a hash already seen in the same answer.
      for (auto at = answer.find(key); at != std::string::npos; at = answer.find(key, at + 1)) {
        const std::string hash = answer.substr(at + key.size(), 40);
        EXPECT_FALSE(deleted.contains(hash)) << when << " " << path << ": " << hash;
        EXPECT_TRUE(seen.insert(hash).second) << when << " " << path << ": " << hash << " twice";
      }
      // An answer without torrents would pass the loop unchecked.
      EXPECT_FALSE(seen.empty()) << when << " " << path << ": " << answer;
    }
  };

  peers(1);
  ASSERT_TRUE(native->wait_until([&] { return folds(*native) == 1; })) << native->log();
  // An overlay of 0 at the start of the fold shows that the batch went straight into it without
  // being applied first.
  EXPECT_NE(native->log().find("Native search fold started overlay_documents=0 large_batch=true"), std::string::npos)
      << native->log();
  ASSERT_TRUE(native->wait_until([&] {
    return native->get("/api/v1/search/stats").find(R"("revision":2500,"overlay_documents":0,)") != std::string::npos;
  })) << native->get("/api/v1/search/stats");

  peers(2);
  // The deletions below must fall into the waiting period, so the test goes on only once the log
  // confirms it.
  ASSERT_TRUE(native->wait_until([&] {
    return native->log().find("Native search changes wait for the next fold overlay_documents=0 fold_in_seconds=") !=
           std::string::npos;
  })) << native->log();
  auto deleting = run_process({"/usr/bin/sqlite3", (dir_ / "data/q.db").string(),
                               "PRAGMA foreign_keys = ON; DELETE FROM torrents WHERE name GLOB 'Tulip field 7?? *'"});
  ASSERT_EQ(deleting.status, 0) << deleting.err;
  expect_equal(*native, "while the second batch waits");
  expect_no_deleted_nor_duplicate(*native, "while the second batch waits");
  // The store still stands at the first fold: neither the second batch nor the deletions have been
  // applied to it.
  EXPECT_NE(native->get("/api/v1/search/stats").find(R"("revision":2500,"overlay_documents":0,)"), std::string::npos)
      << native->get("/api/v1/search/stats");
  EXPECT_EQ(folds(*native), 1u);

  // Needed before the assignment below, which constructs the new server before it destroys the old
  // one; otherwise both would run on the same store for a moment.
  EXPECT_EQ(native->stop(), 0);
  native = std::make_unique<Server>(dir_, "restarted", "native");
  ASSERT_TRUE(native->wait_until([&] { return folds(*native) == 1; })) << native->log();
  const std::string log = native->log();
  // The restarted server begins from the file of the first fold, revision 2500, and finds the
  // later changes too many to catch up.
  EXPECT_NE(log.find("Native search changes wait for a fold revision=2500"), std::string::npos) << log;
  EXPECT_NE(log.find("Native search fold started overlay_documents=0 large_batch=true"), std::string::npos) << log;
  // 2,500 updates, another 2,500 and 100 deletions make revision 5100.
  ASSERT_TRUE(native->wait_until([&] {
    return native->get("/api/v1/search/stats").find(R"("revision":5100,"overlay_documents":0,)") != std::string::npos;
  })) << native->get("/api/v1/search/stats");
  expect_equal(*native, "after the second batch's fold");
  expect_no_deleted_nor_duplicate(*native, "after the second batch's fold");
  // Two calls of 17 comparisons each; an assertion that cut one short would leave a smaller
  // number.
  EXPECT_EQ(compared, 34u);
}

TEST_F(NativeServe, TorrentIngestedByAnotherProcessReachesTheStoreThroughTheRefresh) {
  // No store has been built in this test, so the wait for readiness includes making one.
  Server native(dir_, "native", "native");
  ASSERT_TRUE(native.wait_ready()) << native.log();
  // The overlay must start at 0, or the 1 awaited below would not prove that the ingest arrived.
  // The + in the magnet's name stands for a space.
  const std::string before = native.get("/api/v1/search/stats");
  EXPECT_NE(before.find("\"overlay_documents\":0,"), std::string::npos) << before;
  auto ingest = run_process({QB_EXECUTABLE, "--config", "x.toml", "ingest", "--magnet",
                             "magnet:?xt=urn:btih:" + std::string(40, 'e') + "&dn=Zebrafish+Documentary"},
                            info_in(dir_));
  ASSERT_EQ(ingest.status, 0) << ingest.err;
  // No search runs meanwhile, so only the refresh worker can bring the change in.
  EXPECT_TRUE(native.wait_until([&] {
    return native.get("/api/v1/search/stats").find("\"overlay_documents\":1,") != std::string::npos;
  })) << native.get("/api/v1/search/stats");
  EXPECT_NE(native.get("/api/v1/search?q=zebra").find("Zebrafish Documentary"), std::string::npos);
}

TEST_F(NativeServe, DamagedStoreFileIsRebuiltAtStart) {
  std::filesystem::create_directories(dir_ / "data");
  // The file has to be in place before the server starts. The folder already exists after the
  // fixture's import, and create_directories accepts that.
  std::ofstream(dir_ / "data/q.db.search") << "QBRSRCH1 damaged beyond any checksum";
  Server native(dir_, "native", "native");
  ASSERT_TRUE(native.wait_ready()) << native.log();
  const std::string log = native.log();
  const auto warn = log.find("Native search cache unusable; rebuilding in background");
  const auto ready = log.find("Native search ready");
  ASSERT_NE(warn, std::string::npos) << log;
  ASSERT_NE(ready, std::string::npos) << log;
  // Both positions are first occurrences, so this proves that the server reported the unusable
  // file before it called itself ready.
  EXPECT_LT(warn, ready);
  EXPECT_NE(log.find("error=Native search index checksum mismatch; rebuild it"), std::string::npos) << log;
  // The damaged text is 36 bytes long, so a size above 341 shows that the rebuild also replaced
  // the file on disk.
  EXPECT_GT(std::filesystem::file_size(dir_ / "data/q.db.search"), 341u);
  EXPECT_NE(native.get("/api/v1/search?q=tulip").find("Tulip Garden"), std::string::npos);
}

}  // namespace
}  // namespace qb
