#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace qb {

struct CreatePassword {
  std::string username;
  std::filesystem::path output;
};
struct Serve {};
struct BuildSearchIndex {
  std::optional<std::filesystem::path> path;
  bool prefetch = false;
  std::optional<std::filesystem::path> snapshot_database;
};
struct BenchmarkSearch {
  std::filesystem::path output;
  std::optional<std::filesystem::path> index_output;
  std::optional<std::filesystem::path> index_input;
  bool immutable_source = false;
  std::uint64_t rounds = 2;
  std::uint64_t sqlite_timeout_millis = 5000;
  bool prefetch = false;
  std::optional<std::filesystem::path> snapshot_database;
};
struct Ingest {
  std::string magnet;
  std::optional<std::string> name;
};
struct Stats {};
struct ImportSummaries {
  std::optional<std::filesystem::path> path;
  bool rebuild_fts = false;
};
struct ImportCategories {
  std::optional<std::filesystem::path> path;
};
struct BackfillXxx {
  std::optional<std::filesystem::path> path;
  bool dry_run = false;
  bool full_scan = false;
};
struct ImportPeers {
  std::optional<std::filesystem::path> path;
};

using Command = std::variant<CreatePassword, Serve, BuildSearchIndex, BenchmarkSearch, Ingest, Stats, ImportSummaries,
                             ImportCategories, BackfillXxx, ImportPeers>;

struct Cli {
  std::filesystem::path config;
  Command command;
};

// Either the parsed command line, or the exit status after help, version or a usage error was printed
// (help and version on standard output with 0, usage errors on standard error with 2).
struct CliParse {
  std::optional<Cli> cli;
  int exit_status = 0;
};

// `config_env` is the value of QUILLBARROW_CONFIG, or null when it is unset.
CliParse parse_cli(int argc, const char* const* argv, const char* config_env);

}  // namespace qb
