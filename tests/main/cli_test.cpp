/*
 * Checks the command line from two sides. In process, parse() hands an argument list to parse_cli,
 * and the tests look either at the parsed command or at the exit status that comes in its place.
 * The last test runs the built executable instead, because only a real process shows which stream
 * the text goes to and what status the shell gets.
 */
#include "main/cli.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace qb {
namespace {

// Takes the arguments without the program name, which is put in front as argv[0]. A null `env`
// stands for an unset variable.
CliParse parse(std::vector<std::string> args, const char* env = nullptr) {
  args.insert(args.begin(), "quillbarrow");
  // The pointers refer to the strings held in `args`, so they are collected only after the
  // insertion above, which may move those strings.
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = parse_cli(static_cast<int>(argv.size()), argv.data(), env);
  // Reading a capture also ends it. gtest allows one capturer per stream at a time, so the next
  // call of parse() depends on both being closed here.
  testing::internal::GetCapturedStdout();
  testing::internal::GetCapturedStderr();
  return r;
}

// The two --sqlite-timeout-millis rows sit at the edge of an unsigned 64-bit integer: 2^64 - 1
// parses, 2^64 is refused. --immutable-source is refused alone and accepted together with
// --index-input.
TEST(Cli, ExitStatusOfEveryOutcome) {
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: parsed
  } cases[] = {
      {{}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
      {{"--version"}, 0},
      {{"-V"}, 0},
      {{"help"}, 0},
      {{"help", "serve"}, 0},
      {{"help", "nope"}, 2},
      {{"stats", "--help"}, 0},
      {{"serve", "--version"}, 2},
      {{"--config", "x.toml"}, 2},
      {{"stats", "--config", "x.toml"}, 2},
      {{"nope"}, 2},
      {{"stats", "--unknown"}, 2},
      {{"ingest"}, 2},
      {{"benchmark-search"}, 2},
      {{"create-password"}, 2},
      {{"benchmark-search", "--output", "o", "--index-input", "i", "--snapshot-database", "s"}, 2},
      {{"benchmark-search", "--output", "o", "--immutable-source"}, 2},
      {{"benchmark-search", "--output", "o", "--immutable-source", "--index-input", "i"}, -1},
      {{"backfill-xxx", "--full-scan", "--path", "p"}, 2},
      {{"backfill-xxx", "--dry-run=yes"}, 2},
      {{"backfill-xxx", "--dry-run", "yes"}, 2},
      {{"benchmark-search", "--output", "o", "--rounds", "-1"}, 2},
      {{"benchmark-search", "--output", "o", "--rounds", "x"}, 2},
      {{"benchmark-search", "--output", "o", "--rounds", "+3"}, 2},
      {{"benchmark-search", "--output", "o", "--sqlite-timeout-millis", "18446744073709551616"}, 2},
      {{"benchmark-search", "--output", "o", "--sqlite-timeout-millis", "18446744073709551615"}, -1},
      {{"ingest", "--magnet", "m", "--name", "\xff"}, 2},
      {{"stats"}, -1},
      {{"serve"}, -1},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    // A parsed command line has no exit status to compare. In the other rows the command must be
    // absent as well as the status right.
    if (c.status < 0) {
      EXPECT_TRUE(r.cli.has_value()) << joined;
    } else {
      EXPECT_FALSE(r.cli.has_value()) << joined;
      EXPECT_EQ(r.exit_status, c.status) << joined;
    }
  }
}

TEST(Cli, DefaultsAndValues) {
  auto bench = parse({"benchmark-search", "--output", "o.json"});
  ASSERT_TRUE(bench.cli);
  auto& b = std::get<BenchmarkSearch>(bench.cli->command);
  EXPECT_EQ(b.output, "o.json");
  EXPECT_EQ(b.rounds, 2u);
  EXPECT_EQ(b.sqlite_timeout_millis, 5000u);
  EXPECT_FALSE(b.index_input);
  EXPECT_FALSE(b.prefetch);

  auto pw = parse({"create-password", "--username", "alice"});
  ASSERT_TRUE(pw.cli);
  EXPECT_EQ(std::get<CreatePassword>(pw.cli->command).output, "quillbarrow.htpasswd");

  // An empty --name counts as given: the optional holds "", while leaving the option out gives an
  // empty optional.
  auto ingest = parse({"ingest", "--magnet", "magnet:?x", "--name", ""});
  ASSERT_TRUE(ingest.cli);
  auto& i = std::get<Ingest>(ingest.cli->command);
  EXPECT_EQ(i.magnet, "magnet:?x");
  ASSERT_TRUE(i.name.has_value());
  EXPECT_EQ(*i.name, "");
  EXPECT_FALSE(std::get<Ingest>(parse({"ingest", "--magnet", "m"}).cli->command).name.has_value());

  auto backfill = parse({"backfill-xxx", "--dry-run", "--full-scan"});
  ASSERT_TRUE(backfill.cli);
  auto& bf = std::get<BackfillXxx>(backfill.cli->command);
  EXPECT_TRUE(bf.dry_run);
  EXPECT_TRUE(bf.full_scan);
  EXPECT_FALSE(bf.path);

  auto imports = parse({"import-summaries", "--path", "in.ndjson", "--rebuild-fts"});
  ASSERT_TRUE(imports.cli);
  EXPECT_EQ(*std::get<ImportSummaries>(imports.cli->command).path, "in.ndjson");
  EXPECT_TRUE(std::get<ImportSummaries>(imports.cli->command).rebuild_fts);
}

// The option stands before the subcommand here; after it, as in the table of exit statuses,
// --config is a usage error.
TEST(Cli, ConfigPathComesFromOptionThenVariableThenDefault) {
  EXPECT_EQ(parse({"stats"}).cli->config, "quillbarrow.toml");
  EXPECT_EQ(parse({"stats"}, "env.toml").cli->config, "env.toml");
  EXPECT_EQ(parse({"--config", "cli.toml", "stats"}, "env.toml").cli->config, "cli.toml");
}

TEST(CliProcess, HelpVersionAndUsageStreams) {
  // Without arguments the description goes to stderr with status 2; help that was asked for goes
  // to stdout with status 0.
  auto none = test::run_process({QB_EXECUTABLE});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("A self-hosted BitTorrent indexer, search engine, and media previewer"), std::string::npos);

  auto version = test::run_process({QB_EXECUTABLE, "--version"});
  EXPECT_EQ(version.status, 0);
  // The whole output is compared, so a new version number has to be entered here too.
  EXPECT_EQ(version.out, "quillbarrow 0.1.1\n");

  auto help = test::run_process({QB_EXECUTABLE, "help", "benchmark-search"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--immutable-source"), std::string::npos);

  auto bad = test::run_process({QB_EXECUTABLE, "stats", "--config", "x"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.out.empty());
  EXPECT_NE(bad.err.find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace qb
