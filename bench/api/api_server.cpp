// qb-bench-api-server: fills a database from the benchmark corpus when it does not exist yet, writes a mix of
// search query strings drawn from the corpus, then serves it with the rate limit raised.
//
//   qb-bench-api-server --db /tmp/api.db --rows 200000 --queries /tmp/queries.txt [--prepare-only]
//   qb-bench-api-server --db /tmp/api.db --login user:password   (authentication on, one user at cost 12)
//
// Prints "port=<n>" once it serves; stops on SIGINT or SIGTERM.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <CLI/CLI.hpp>

#include "auth/password_hash.hpp"
#include "common/ascii.hpp"
#include "common/log.hpp"
#include "corpus/corpus.hpp"
#include "corpus_database.hpp"
#include "support/serve_child.hpp"

namespace {

// Lower-case alphanumeric words of a name, which need no escaping in a query string.
std::vector<std::string> plain_words(const std::string& name) {
  std::vector<std::string> words;
  std::string word;
  for (char c : name + " ") {
    const char lower = qb::ascii_lower(c);
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      word += lower;
    } else {
      if (word.size() >= 3) words.push_back(word);
      word.clear();
    }
  }
  return words;
}

// One query string per line: words from corpus names alone and in pairs, with and without a sort or a
// category, and plain browse pages.
void write_queries(const std::filesystem::path& path, std::uint64_t seed, std::uint64_t rows, std::size_t count) {
  std::mt19937_64 random(seed);
  std::ofstream out(path);
  const char* sorts[] = {"", "&sort=time", "&sort=size", "&sort=name", "&sort=leechers"};
  const char* categories[] = {"video", "music", "ebook", "software", "game", "other"};
  for (std::size_t i = 0; i < count; ++i) {
    auto torrent = qb::generate_torrent(seed, random() % rows);
    auto words = plain_words(torrent.name);
    std::string query;
    switch (i % 10) {
      case 0:
        query = std::string("category=") + categories[random() % 6] + sorts[random() % 5];
        break;
      case 1:
        query = "limit=50&offset=" + std::to_string(random() % 200);
        break;
      default:
        if (words.empty()) words.push_back("the");
        query = "q=" + words[random() % words.size()];
        if (i % 3 == 0 && words.size() > 1) query += "+" + words[random() % words.size()];
        query += sorts[random() % 5];
    }
    out << query << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Serves a corpus database for the HTTP benchmark"};
  std::string db_path, queries_path, bind = "127.0.0.1:0";
  std::uint64_t rows = 200000, seed = 7;
  std::size_t query_count = 2000;
  std::string login;
  bool prepare_only = false;
  app.add_option("--db", db_path, "Database path (filled when it does not exist)")->required();
  app.add_option("--rows", rows, "Torrents in a new database");
  app.add_option("--seed", seed, "Corpus seed");
  app.add_option("--queries", queries_path, "Write the search query mix here");
  app.add_option("--query-count", query_count, "Queries in the mix");
  app.add_option("--bind", bind, "Listener address");
  app.add_option("--login", login, "Turn authentication on with this one user:password, hashed at cost 12");
  app.add_flag("--prepare-only", prepare_only, "Fill the database and write the queries, then stop");
  CLI11_PARSE(app, argc, argv);
  qb::log::init(qb::log::filter_from_env(std::getenv("SPDLOG_LEVEL")), false);

  bool fresh = !std::filesystem::exists(db_path);
  auto db = qb::open_database(db_path, 64);
  if (!db) return qb::test::child_failure(db.error());
  if (fresh) {
    auto lease = db->lease();
    auto loaded = lease ? qb::load_corpus(**lease, seed, rows, std::max(1u, std::thread::hardware_concurrency() / 2))
                        : qb::Status(lease.error());
    if (!loaded) return qb::test::child_failure(loaded.error());
  }
  if (!queries_path.empty()) write_queries(queries_path, seed, rows, query_count);
  if (prepare_only) return 0;

  qb::Config config = qb::test::loopback_config(db_path);
  config.server.bind = *qb::NetAddress::parse(bind);
  config.server.requests_per_minute = 4000000000u;  // all load comes from one address
  config.server.burst = 4000000000u;
  if (!login.empty()) {
    const auto colon = login.find(':');
    if (colon == std::string::npos) {
      std::fprintf(stderr, "Error: --login wants user:password\n");
      return 1;
    }
    auto hash = qb::auth::hash_password(login.substr(colon + 1));
    if (!hash) return qb::test::child_failure(hash.error());
    const std::filesystem::path users = db_path + ".htpasswd";
    std::filesystem::remove(users);
    std::ofstream(users) << login.substr(0, colon) << ":" << *hash << "\n";
    config.auth.enabled = true;
    config.auth.htpasswd_file = users;
  }
  return qb::test::serve_printing_port(config, *db);
}
