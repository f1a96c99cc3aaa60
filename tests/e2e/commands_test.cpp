// Runs the real executable against real database files and checks what a user sees.

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace qb {
namespace {

using test::ProcessOptions;
using test::run_process;
using test::TempDir;

// Forty lower-case hex digits, the full length of a btih hash. It holds no regex metacharacters,
// so the ingest test can splice it into a pattern unescaped.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// The program's default log filter, as a user runs it.
ProcessOptions plain_in(const TempDir& dir) { return test::in_dir(dir, "", std::nullopt); }

// Reads the file with the separate sqlite3 program, so a check does not lean on the executable
// under test. Only standard output comes back: a failed query shows up as missing text in the
// comparison, not as a status.
std::string sqlite(const std::filesystem::path& db, const std::string& sql) {
  return run_process({"/usr/bin/sqlite3", db.string(), sql}).out;
}

TEST(Commands, StatsCreatesTheDatabaseDirectoryAndPrintsCounts) {
  TempDir dir;
  auto r = run_process({QB_EXECUTABLE, "stats"}, plain_in(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  auto db = dir / "data/quillbarrow.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  // The counts are fixed at 0, while the size varies, so any digits pass. regex_match must cover
  // the whole output, so one extra line would fail it.
  std::regex doc(R"(\{\n  "torrents": 0,\n  "files": 0,\n  "database_bytes": \d+\n\}\n)");
  EXPECT_TRUE(std::regex_match(r.out, doc)) << r.out;
  // WAL mode is stored in the database file itself, which is why a later connection from another
  // program still reports it.
  EXPECT_EQ(sqlite(db, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_NE(sqlite(db, ".tables"), "");
}

TEST(Commands, BareDatabaseFileNameCreatesNoDirectory) {
  TempDir dir;
  std::ofstream(dir / "q.toml") << "[database]\npath = \"plain.db\"\n";
  auto r = run_process({QB_EXECUTABLE, "--config", "q.toml", "stats"}, plain_in(dir));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "plain.db"));
  std::size_t entries = 0;
  // Each bool adds 0 or 1, so only directories count; q.toml and the database file itself add
  // nothing.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_directory();
  EXPECT_EQ(entries, 0u);
}

TEST(Commands, IngestTwiceCreatesOnceAndStatsCounts) {
  TempDir dir;
  std::string magnet = "magnet:?xt=urn:btih:" + kHash + "&dn=Some.Name.2019.1080p";
  auto first = run_process({QB_EXECUTABLE, "ingest", "--magnet", magnet}, plain_in(dir));
  ASSERT_EQ(first.status, 0) << first.err;
  // The fraction of first_seen_at may be absent or have 3, 6 or 9 digits, but no other length.
  // updated_at is only required to end in Z.
  std::regex doc(
      "\\{\n  \"created\": true,\n  \"torrent\": \\{\n    \"info_hash\": \"" + kHash +
      "\",\n    \"name\": \"Some.Name.2019.1080p\",\n    \"total_size\": 0,\n    \"file_count\": 0,\n"
      "    \"category\": \"unknown\",\n    \"source\": \"manual\",\n"
      "    \"first_seen_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?Z\",\n"
      "    \"updated_at\": \"[^\"]+Z\",\n    \"files\": \\[\\],\n    \"seeders\": 0,\n    \"leechers\": 0\n  "
      "\\}\n\\}\n");
  EXPECT_TRUE(std::regex_match(first.out, doc)) << first.out;

  auto again = run_process({QB_EXECUTABLE, "ingest", "--magnet", magnet}, plain_in(dir));
  ASSERT_EQ(again.status, 0) << again.err;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(again.out.rfind("{\n  \"created\": false,\n", 0), 0u) << again.out;

  // A different hash makes this a second torrent. --name must win over dn=x, and the category must
  // follow from the given name, where the first torrent got "unknown".
  auto named = run_process({QB_EXECUTABLE, "ingest", "--magnet",
                            "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=x", "--name", "Album Collection"},
                           plain_in(dir));
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("\"name\": \"Album Collection\""), std::string::npos);
  EXPECT_NE(named.out.find("\"category\": \"music\""), std::string::npos);

  // Three ingests but two hashes: the repeated kHash must not be counted again.
  auto stats = run_process({QB_EXECUTABLE, "stats"}, plain_in(dir));
  EXPECT_NE(stats.out.find("\"torrents\": 2,"), std::string::npos) << stats.out;
}

TEST(Commands, ErrorsAreReportedOnStandardErrorWithStatusOne) {
  TempDir dir;
  // Each case compares the complete error text. The second sets both cache_size_mib and burst to
  // 0, yet only the cache message is expected.
  struct Case {
    std::vector<std::string> args;
    std::string config;  // written to q.toml when not empty
    std::string err;
  } cases[] = {
      {{"ingest", "--magnet", "magnet:?xt=urn:btih:zz"},
       "",
       "Error: failed to ingest magnet\n\nCaused by:\n    0: invalid magnet URI\n    1: invalid btih info hash\n"},
      {{"--config", "q.toml", "stats"},
       "[database]\ncache_size_mib = 0\n[server]\nburst = 0\n",
       "Error: database cache_size_mib must be between 1 and 1024\n"},
      {{"--config", "q.toml", "stats"},
       "[auth]\nenabled = true\n",
       "Error: auth.enabled requires auth.htpasswd_file\n"},
      {{"--config", "q.toml", "benchmark-search", "--output", "o.json"},
       "[database]\ncache_size_mib = 0\n",
       "Error: database cache_size_mib must be between 1 and 1024\n"},
      {{"--config", ".", "stats"}, "", "Error: failed to read .\n\nCaused by:\n    Is a directory (os error 21)\n"},
  };
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process starts. A case without text leaves the previous q.toml in place, which is harmless
    // because such cases do not name it.
    if (!c.config.empty()) std::ofstream(dir / "q.toml", std::ios::trunc) << c.config;
    std::vector<std::string> args{QB_EXECUTABLE};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_process(args, plain_in(dir));
    EXPECT_EQ(r.status, 1) << c.err;
    // Equality, not a search: a log line printed under the default filter would fail here too.
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Commands, ConfigurationFromTheEnvironmentVariable) {
  TempDir dir;
  std::ofstream(dir / "env.toml") << "[database]\npath = \"from-env.db\"\n";
  auto opts = plain_in(dir);
  opts.env["QUILLBARROW_CONFIG"] = "env.toml";
  ASSERT_EQ(run_process({QB_EXECUTABLE, "stats"}, opts).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "from-env.db"));
  std::ofstream(dir / "cli.toml") << "[database]\npath = \"from-cli.db\"\n";
  // opts still carries QUILLBARROW_CONFIG, so both sources are set and the command line has to win
  // for from-cli.db to appear.
  ASSERT_EQ(run_process({QB_EXECUTABLE, "--config", "cli.toml", "stats"}, opts).status, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "from-cli.db"));
}

TEST(Commands, FourProcessesIngestAtOnce) {
  TempDir dir;
  constexpr int kProcesses = 4, kEach = 10;
  std::vector<std::thread> threads;
  // One slot per thread, so the increments need no lock; the slots are read only after the joins.
  std::vector<int> failures(kProcesses, 0);
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        // 8 + 32 hex digits and the terminating null make 41. With p = 2 and i = 3 the hash is
        // 00000002, then 31 zeros and a 3, so no two of the 40 ingests share one.
        char hash[41];
        std::snprintf(hash, sizeof hash, "%08x%032x", p, i);
        auto r = run_process({QB_EXECUTABLE, "ingest", "--magnet",
                              std::string("magnet:?xt=urn:btih:") + hash + "&dn=Proc" + std::to_string(p)},
                             plain_in(dir));
        // A process that gives up on a locked database counts as a failure, and so does one that
        // finds its hash already stored.
        if (r.status != 0 || r.out.find("\"created\": true") == std::string::npos) ++failures[p];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int p = 0; p < kProcesses; ++p) EXPECT_EQ(failures[p], 0) << "process " << p;
  auto db = dir / "data/quillbarrow.db";
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check;"), "ok\n");
  // Every ingest must have left its own row: 4 * 10 = 40.
  EXPECT_EQ(sqlite(db, "SELECT count(*) FROM torrents;"), std::to_string(kProcesses * kEach) + "\n");
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(Commands, ImportsReadFilesOrStandardInputAndPrintCompactCounts) {
  TempDir dir;
  auto opts = plain_in(dir);
  const std::string h1(40, '1'), h2(40, '2');
  // Covers both line forms, an object and a positional array, together with a CRLF ending and a
  // blank line. The count of 2 shows that the blank line is neither an error nor a record.
  std::ofstream(dir / "summaries.ndjson")
      << "{\"info_hash\":\"" << h1 << "\",\"name\":\"Linux Install DVD\",\"total_size\":10,\"category\":"
      << "\"software\",\"first_seen_at\":\"2024-05-01T12:00:00Z\"}\r\n\n"
      << "[\"" << h2 << "\",\"Album\",5,\"music\",\"2024-05-01T14:00:00+02:00\"]\n";
  auto imported = run_process({QB_EXECUTABLE, "import-summaries", "--path", "summaries.ndjson"}, opts);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "{\"imported\":2}\n");

  // Without --path the command reads standard input. The hash is that of the first summary, so one
  // row is updated.
  opts.stdin_text = "{\"info_hash\":\"" + h1 + "\",\"seeders\":7,\"leechers\":3}\n";
  auto peers = run_process({QB_EXECUTABLE, "import-peers"}, opts);
  ASSERT_EQ(peers.status, 0) << peers.err;
  EXPECT_EQ(peers.out, "{\"updated\":1}\n");
  EXPECT_EQ(sqlite(dir / "data/quillbarrow.db",
                   "SELECT seeders || '/' || leechers FROM torrents WHERE name = 'Linux Install DVD';"),
            "7/3\n");

  // opts is reused, so the peer line has to be cleared before the next commands.
  opts.stdin_text = "";
  auto backfill = run_process({QB_EXECUTABLE, "backfill-xxx", "--dry-run", "--full-scan"}, opts);
  ASSERT_EQ(backfill.status, 0) << backfill.err;
  // A search anchored at the end lets other output come before the final counts, and the scanned
  // number is left open.
  EXPECT_TRUE(std::regex_search(backfill.out, std::regex(R"(\{"scanned":\d+,"matched":0,"updated":0\}\n$)")))
      << backfill.out;

  auto missing = run_process({QB_EXECUTABLE, "import-categories", "--path", "absent.ndjson"}, opts);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: failed to open absent.ndjson\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

TEST(Commands, CreatePasswordNeverReadsTheConfiguration) {
  TempDir dir;
  // Any attempt to parse this file would fail, so success shows that it was not read.
  std::ofstream(dir / "bad.toml") << "garbage [[[";
  // Through a pseudo-terminal, as a person would type it.
  std::string cmd = std::string(QB_EXECUTABLE) + " --config bad.toml create-password --username alice --output pw";
  auto opts = plain_in(dir);
  opts.stdin_text = "correct horse\ncorrect horse\n";
  // -e hands on the exit status of the command; without it script would report its own. The
  // terminal merges the command's output and errors into r.out, so the check for a parse message
  // looks there.
  auto r = run_process({"/usr/bin/script", "-qec", cmd, "/dev/null"}, opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("failed to parse"), std::string::npos);
  // -v verifies against the file and -b takes the password as an argument, so Apache's own tool
  // judges the written entry.
  auto verify = run_process({"/usr/bin/htpasswd", "-vb", (dir / "pw").string(), "alice", "correct horse"});
  EXPECT_EQ(verify.status, 0) << verify.err;
}

}  // namespace
}  // namespace qb
