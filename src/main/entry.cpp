#include "main/entry.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "auth/password_file.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "config/config.hpp"
#include "db/category_import.hpp"
#include "db/database.hpp"
#include "db/import_input.hpp"
#include "db/ingest.hpp"
#include "db/peer_import.hpp"
#include "db/summary_import.hpp"
#include "db/torrent_reads.hpp"
#include "db/xxx_backfill.hpp"
#include "main/cli.hpp"
#include "main/output.hpp"
#include "main/serve.hpp"
#include "search/benchmark.hpp"
#include "search/lifecycle.hpp"

namespace qb {

namespace {

// Catches SIGINT and SIGTERM while `serve` opens the database, before the server listens for them itself.
class StartupStop {
 public:
  StartupStop() {
    requested_.store(false);
    struct sigaction action {};
    action.sa_handler = [](int) { requested_.store(true); };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &old_interrupt_);
    ::sigaction(SIGTERM, &action, &old_terminate_);
  }
  ~StartupStop() {
    ::sigaction(SIGINT, &old_interrupt_, nullptr);
    ::sigaction(SIGTERM, &old_terminate_, nullptr);
  }
  StartupStop(const StartupStop&) = delete;
  StartupStop& operator=(const StartupStop&) = delete;

  bool requested() const { return requested_.load(); }

 private:
  static inline std::atomic<bool> requested_{false};
  struct sigaction old_interrupt_ {};
  struct sigaction old_terminate_ {};
};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// benchmark-search reads the database without opening it for writing and writes its report to a file too.
Status run_benchmark(const Config& config, const BenchmarkSearch& cmd) {
  const auto& database_path = config.database.path;
  QB_TRY(check_search_output_path(database_path, cmd.output));
  if (cmd.prefetch) QB_TRY(prefetch_source(database_path));
  BenchmarkOptions options;
  options.sqlite_timeout = std::chrono::milliseconds(cmd.sqlite_timeout_millis);
  options.snapshot_database = cmd.snapshot_database;
  options.rounds = cmd.rounds;
  options.index_input = cmd.index_input;
  options.index_output = cmd.index_output;
  options.immutable_source = cmd.immutable_source;
  auto report = QB_TRY(benchmark_search(database_path, config.database.cache_size_mib, options));
  if (cmd.snapshot_database) QB_TRY(check_search_output_path(*cmd.snapshot_database, cmd.output));
  const std::string document = write_benchmark_report_json(report);
  {
    UniqueFd fd(::open(cmd.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return Error::os(errno);
    QB_TRY(write_all(fd.get(), document));
  }
  QB_TRY(print_document(document));
  if (report.mismatches != 0) return Error("Native and SQLite results differed");
  return {};
}

Status run_command(const Cli& cli) {
  // create-password never reads the configuration.
  if (const auto* cmd = std::get_if<CreatePassword>(&cli.command))
    return auth::create_password_file(cmd->username, cmd->output);

  // Every other command needs the validated configuration first.
  Config config = QB_TRY(load_config(cli.config));
  if (const auto* cmd = std::get_if<BenchmarkSearch>(&cli.command)) return run_benchmark(config, *cmd);

  std::optional<Database> opened;
  if (std::holds_alternative<Serve>(cli.command)) {
    // A server restarted during a long import waits for it rather than stay down until someone starts it again.
    StartupStop stop;
    auto result = open_database(config.database.path, config.database.cache_size_mib,
                                WriterWait{[&stop] { return stop.requested(); }});
    if (stop.requested()) {
      QB_INFO(log::api, "shutdown signal received before serving");
      return {};
    }
    opened = QB_TRY(std::move(result));
  } else {
    opened = QB_TRY(open_database(config.database.path, config.database.cache_size_mib));
  }
  Database& database = *opened;

  return std::visit(
      [&](const auto& cmd) -> Status {
        using T = std::decay_t<decltype(cmd)>;
        if constexpr (std::is_same_v<T, CreatePassword> || std::is_same_v<T, BenchmarkSearch>) {
          QB_ASSERT(false);  // handled before the database was opened
          return {};
        } else if constexpr (std::is_same_v<T, Serve>) {
          // The warm-up loads (or rebuilds) the search store while the server already answers from SQLite.
          // Once the server has stopped, the thread is asked to stop (a rebuild ends between batches of rows,
          // before its save) and joined.
          std::jthread warmup;
          if (config.database.search_backend == SearchBackend::native) {
            install_search_slot(database);
            warmup = std::jthread([database, path = default_search_index_path(config.database)](std::stop_token stop) {
              run_search_warmup(database, path, std::move(stop));
            });
          }
          return run_server(std::move(config), std::move(database));
        } else if constexpr (std::is_same_v<T, BuildSearchIndex>) {
          if (cmd.prefetch) QB_TRY(prefetch_source(config.database.path));
          const auto output = cmd.path ? *cmd.path : default_search_index_path(config.database);
          auto report = QB_TRY(build_search_index(database, output, cmd.snapshot_database));
          return print_document(write_index_report_output(report));
        } else if constexpr (std::is_same_v<T, Ingest>) {
          auto outcome = ingest_magnet(database, IngestRequest{cmd.magnet, cmd.name, {}});
          if (!outcome) return std::move(outcome).context("failed to ingest magnet").error();
          return print_document(write_ingest_json(*outcome));
        } else if constexpr (std::is_same_v<T, Stats>) {
          auto stats = QB_TRY(database_stats(database));
          return print_document(write_stats_json(stats));
        } else if constexpr (std::is_same_v<T, ImportSummaries>) {
          auto input = QB_TRY(open_import_input(cmd.path));
          auto count = QB_TRY(cmd.rebuild_fts ? import_summaries_rebuilding_fts(database, *input)
                                              : import_summaries(database, *input));
          return print_document(write_count_json("imported", count));
        } else if constexpr (std::is_same_v<T, ImportCategories>) {
          auto input = QB_TRY(open_import_input(cmd.path));
          auto count = QB_TRY(import_categories(database, *input));
          return print_document(write_count_json("updated", count));
        } else if constexpr (std::is_same_v<T, BackfillXxx>) {
          BackfillCounts counts;
          if (cmd.path) {
            auto input = QB_TRY(open_import_input(cmd.path));
            counts = QB_TRY(backfill_xxx_from_export(database, *input, cmd.dry_run));
          } else {
            counts = QB_TRY(backfill_xxx(database, cmd.dry_run, !cmd.full_scan));
          }
          return print_document(write_backfill_json(counts));
        } else {
          static_assert(std::is_same_v<T, ImportPeers>);
          auto input = QB_TRY(open_import_input(cmd.path));
          auto count = QB_TRY(import_peers(database, *input));
          return print_document(write_count_json("updated", count));
        }
      },
      cli.command);
}

bool colour_from_env() {
  const char* value = std::getenv("NO_COLOR");
  return value == nullptr || *value == '\0' || !is_valid_utf8(value);
}

}  // namespace

int run_main(int argc, char** argv) {
  // A closed standard output shows up as a failed write, reported like any other error.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past the file-size limit (ulimit -f, a service manager's limit) fails with EFBIG instead of
  // killing the process: a save that cannot finish is then handled as on a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  // Memory that the many blocking threads free goes back where it can be used again. Blocks of a quarter MiB and
  // more (a keyword search's match lists, a store build's tables) are mapped on their own and handed back when
  // freed: glibc's default raises this threshold after the first such block is freed and keeps later ones in the
  // heaps. And at most 8 heaps instead of 8 per core: each keeps what its threads freed for those threads alone, so
  // with 64 blocking threads a server answering searches from SQLite held hundreds of MiB more, and no faster.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_ARENA_MAX, 8);
  log::init(log::filter_from_env(std::getenv("SPDLOG_LEVEL")), colour_from_env());

  auto parsed = parse_cli(argc, argv, std::getenv("QUILLBARROW_CONFIG"));
  if (!parsed.cli) return parsed.exit_status;

  if (auto status = run_command(*parsed.cli); !status) {
    std::string report = "Error: " + status.error().report() + "\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace qb
