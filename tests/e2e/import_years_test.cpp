// Times of any four-digit year through the real executable: imported, stored, read back by `serve` with both
// search backends and by the commands, unchanged; and ordered by time as instants.

#include <fstream>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/serve_process.hpp"

namespace qb {
namespace {

using test::in_dir;
using test::run_process;
using test::TempDir;

std::string hash_of(int n) { return fmt::format("{:040x}", n); }

std::string summary_line(int n, const std::string& name, const std::string& category, const std::string& time) {
  return fmt::format(R"({{"info_hash":"{}","name":"{}","total_size":{},"category":"{}","first_seen_at":"{}"}})",
                     hash_of(n), name, n, category, time) +
         "\n";
}

class Server : public test::ServeProcess {
 public:
  Server(const TempDir& dir, const std::string& backend) : Server(dir, backend, test::free_port()) {}

  bool wait_ready() const {
    return wait_until([&] { return get("/api/v1/search/stats").rfind("{\"state\":\"ready\"", 0) == 0; });
  }

 private:
  Server(const TempDir& dir, const std::string& backend, int port)
      : ServeProcess(dir, backend, port,
                     // Each server its own preview folder: one folder is one serve's at a time.
                     fmt::format("[server]\nbind = \"127.0.0.1:{}\"\nrequests_per_minute = 100000\nburst = 100000\n"
                                 "[database]\npath = \"data/q.db\"\nsearch_backend = \"{}\"\n"
                                 "[preview]\ndata_dir = \"data/preview-{}\"\n",
                                 port, backend, backend)) {}
};

// The names of a search answer, in order.
std::vector<std::string> names_in(const std::string& body) {
  static const std::regex name(R"re("name":"([^"]*)")re");
  std::vector<std::string> out;
  for (std::sregex_iterator it(body.begin(), body.end(), name), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

struct Expected {
  int n;
  std::string name, category, first_seen_at, updated_at;  // JSON forms
};

std::string stored(std::string json_time) { return json_time.replace(json_time.size() - 1, 1, "+00:00"); }

std::string detail_json(const Expected& e) {
  return fmt::format(
      R"({{"info_hash":"{}","name":"{}","total_size":{},"file_count":0,"category":"{}","source":"import",)"
      R"("first_seen_at":"{}","updated_at":"{}","files":[],"seeders":0,"leechers":0}})",
      hash_of(e.n), e.name, e.n, e.category, e.first_seen_at, e.updated_at);
}

TEST(ImportYears, TimesOfAnyFourDigitYearComeBackUnchangedAndInTimeOrder) {
  TempDir dir;
  std::ofstream(dir / "x.toml") << "[database]\npath = \"data/q.db\"\n";
  // Each name holds the word "record", so a word search meets them all, as a browse does.
  std::ofstream(dir / "s.ndjson") << summary_line(1, "Unset Year Record", "video", "0001-01-01T00:00:00Z")
                                  << summary_line(2, "Last Instant Record", "video", "9999-12-31T23:59:59.999999999Z")
                                  << summary_line(3, "Offset Year Zero Record", "video", "0001-01-01T00:30:00+01:00")
                                  << summary_line(4, "Past Nanosecond Record", "video", "2262-04-11T23:47:16Z")
                                  << summary_line(5, "Before Nanosecond Record", "video", "1677-09-21T05:42:43.5+05:30")
                                  << summary_line(6, "Ordinary Record", "video", "2024-05-01T12:00:00Z")
                                  << summary_line(7, "Filled Category Record", "unknown", "2024-05-01T12:00:00Z")
                                  // Fills the category of 7: its updated_at becomes this time.
                                  << summary_line(7, "Filled Category Record", "music", "9999-12-31T22:59:59-01:00");
  auto imported =
      run_process({QB_EXECUTABLE, "--config", "x.toml", "import-summaries", "--path", "s.ndjson"}, in_dir(dir));
  ASSERT_EQ(imported.status, 0) << imported.err << imported.out;
  EXPECT_EQ(imported.out, "{\"imported\":8}\n");

  // Newest first, by instant.
  const std::vector<Expected> by_time = {
      {2, "Last Instant Record", "video", "9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {7, "Filled Category Record", "music", "2024-05-01T12:00:00Z", "9999-12-31T23:59:59Z"},
      {4, "Past Nanosecond Record", "video", "2262-04-11T23:47:16Z", "2262-04-11T23:47:16Z"},
      {6, "Ordinary Record", "video", "2024-05-01T12:00:00Z", "2024-05-01T12:00:00Z"},
      {5, "Before Nanosecond Record", "video", "1677-09-21T00:12:43.500Z", "1677-09-21T00:12:43.500Z"},
      {1, "Unset Year Record", "video", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {3, "Offset Year Zero Record", "video", "0000-12-31T23:30:00Z", "0000-12-31T23:30:00Z"},
  };
  std::string stored_rows, expected_rows;
  for (const auto& e : by_time) {
    expected_rows += fmt::format("{}|{}|{}\n", e.n, stored(e.first_seen_at), stored(e.updated_at));
  }
  stored_rows =
      run_process({"/usr/bin/sqlite3", (dir / "data/q.db").string(),
                   "SELECT total_size, first_seen_at, updated_at FROM torrents ORDER BY updated_at DESC, id DESC;"})
          .out;
  EXPECT_EQ(stored_rows, expected_rows);

  std::vector<std::string> time_order;
  for (const auto& e : by_time) time_order.push_back(e.name);
  // Equal seeders fall back to the time order.
  const std::string ordered_paths[] = {"/api/v1/search?q=&sort=time", "/api/v1/search?q=record&sort=time",
                                       "/api/v1/search?q=record&sort=seeders", "/api/v1/search?q=&sort=leechers"};

  auto built = run_process({QB_EXECUTABLE, "--config", "x.toml", "build-search-index"}, in_dir(dir));
  ASSERT_EQ(built.status, 0) << built.err;
  Server sqlite(dir, "sqlite");
  Server native(dir, "native");
  ASSERT_TRUE(sqlite.wait_healthy()) << sqlite.log();
  ASSERT_TRUE(native.wait_ready()) << native.log();
  for (const auto& e : by_time) {
    const std::string path = "/api/v1/torrents/" + hash_of(e.n);
    EXPECT_EQ(sqlite.get(path), detail_json(e)) << path;
    EXPECT_EQ(native.get(path), detail_json(e)) << path;
  }
  for (const auto& path : ordered_paths) {
    const std::string answer = sqlite.get(path);
    EXPECT_EQ(names_in(answer), time_order) << path;
    // The native store loaded from its file answers the same bytes, times included.
    EXPECT_EQ(native.get(path), answer) << path;
  }
  EXPECT_NE(sqlite.get("/api/v1/search?q=unset").find(R"("first_seen_at":"0001-01-01T00:00:00Z")"), std::string::npos);

  // A row imported while the native store runs reaches it through its refresh, and sorts last.
  std::ofstream(dir / "late.ndjson") << summary_line(8, "Late Year Zero Record", "video",
                                                     "0000-06-15T08:00:00.000000001-04:00");
  auto late =
      run_process({QB_EXECUTABLE, "--config", "x.toml", "import-summaries", "--path", "late.ndjson"}, in_dir(dir));
  ASSERT_EQ(late.status, 0) << late.err;
  time_order.push_back("Late Year Zero Record");
  EXPECT_TRUE(native.wait_until([&] { return names_in(native.get(ordered_paths[0])) == time_order; }))
      << native.get(ordered_paths[0]);
  for (const auto& path : ordered_paths) {
    const std::string answer = sqlite.get(path);
    EXPECT_EQ(names_in(answer), time_order) << path;
    EXPECT_EQ(native.get(path), answer) << path;
  }
  EXPECT_NE(native.get("/api/v1/search?q=late").find(R"("updated_at":"0000-06-15T12:00:00.000000001Z")"),
            std::string::npos);

  // A command prints the stored times as well: a magnet ingest of an imported row keeps its first-seen time.
  auto ingest = run_process(
      {QB_EXECUTABLE, "--config", "x.toml", "ingest", "--magnet", "magnet:?xt=urn:btih:" + hash_of(1) + "&dn=Unset"},
      in_dir(dir));
  ASSERT_EQ(ingest.status, 0) << ingest.err;
  EXPECT_NE(ingest.out.find("\"created\": false"), std::string::npos) << ingest.out;
  EXPECT_NE(ingest.out.find("\"first_seen_at\": \"0001-01-01T00:00:00Z\""), std::string::npos) << ingest.out;
}

// A time that its offset moves past 9999 has no four-digit UTC form: the import stops there and says why.
TEST(ImportYears, ATimeBeyondYear9999InUtcIsRefusedWithItsReason) {
  TempDir dir;
  std::ofstream(dir / "s.ndjson") << summary_line(1, "Fine", "video", "9999-12-31T22:59:59-01:00")
                                  << summary_line(2, "Beyond", "video", "9999-12-31T23:59:59-01:00");
  auto imported = run_process({QB_EXECUTABLE, "import-summaries", "--path", "s.ndjson"}, in_dir(dir));
  EXPECT_EQ(imported.status, 1);
  EXPECT_EQ(imported.err,
            "Error: invalid JSON on import line 2\n\nCaused by:\n    invalid value: string "
            "\"9999-12-31T23:59:59-01:00\", expected an RFC 3339 formatted date and time string whose UTC year is "
            "0000 to 9999 at line 1 column 123\n");
}

}  // namespace
}  // namespace qb
