/*
 * Turns the command line into a Cli value or an exit status. parse_cli builds one Definition,
 * whose constructor binds the options to members or held strings; finish then refuses values on
 * flags, lets CLI11 parse, answers the help subcommand and runs the builder of the parsed
 * subcommand. A builder runs the stored checks, then the stored conversions, and last copies the
 * filled struct into command_. Usage errors end in usage(), while --help and --version travel as
 * CLI11 exceptions up to parse_cli.
 */
#include "main/cli.hpp"

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/utf8.hpp"

namespace qb {

namespace {

constexpr const char* kVersion = "0.1.1";
constexpr const char* kDescription = "A self-hosted BitTorrent indexer, search engine, and media previewer";

struct UsageError {
  std::string message;
  const CLI::App* app;
};

// Non-negative decimal integers only: CLI11 would wrap "-1" to 2^64-1 and accept "+3" or "0x10".
std::optional<std::uint64_t> parse_u64(const std::string& text) {
  // UINT64_MAX has 20 digits, so longer text is refused, even when the extra digits are leading
  // zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With v =
    // 1844674407370955161, a last digit of 5 gives exactly UINT64_MAX and passes; for 6 the bound
    // drops to 1844674407370955160 and the text is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Holds the CLI11 app together with the storage its options write to. Options and stored lambdas
// point at members of this very object, so it has to stay in place until finish has returned.
class Definition {
 public:
  explicit Definition(const char* config_env) : app_(kDescription, "quillbarrow") {
    config_ = config_env ? config_env : "quillbarrow.toml";
    app_.set_version_flag("-V,--version", fmt::format("quillbarrow {}", kVersion));
    app_.add_option("--config", config_)->type_name("<CONFIG>");
    // Zero subcommands are allowed here so that finish can report the missing one in its own
    // words.
    app_.require_subcommand(0, 1);
    app_.footer("");
    add_subcommands();
    help_ = app_.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help_->add_option("subcommand", help_target_)->type_name("[SUBCOMMAND]");
  }

  CLI::App& app() { return app_; }

  CliParse finish(int argc, const char* const* argv) {
    // A flag never takes a value, not even as --flag=value.
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--") break;
      auto eq = arg.find('=');
      if (!arg.starts_with("--") || eq == std::string_view::npos) continue;
      // For "--prefetch=yes" eq is 10, so the name is the 8 characters "prefetch", spelled as
      // flag_names_ keeps it.
      std::string name(arg.substr(2, eq - 2));
      if (flag_names_.count(name)) {
        return usage(fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                 std::string(arg.substr(eq + 1)), name),
                     nullptr);
      }
    }
    // CLI::Success derives from CLI::ParseError, so its handler has to come first; otherwise a
    // request for help would be reported as a usage error.
    try {
      app_.parse(argc, argv);
    } catch (const CLI::Success&) {
      // --help and --version arrive as exceptions; parse_cli prints them.
      throw;
    } catch (const CLI::ParseError& e) {
      return usage(e.what(), nullptr);
    }
    if (help_->parsed()) {
      CLI::App* target = &app_;
      std::string shown = "quillbarrow";
      // Each name is looked up below the one before it, so "help serve" shows the help of serve
      // under the title "quillbarrow serve". An unknown name makes get_subcommand throw, which
      // leaves sub null.
      for (const auto& name : help_target_) {
        CLI::App* sub = nullptr;
        try {
          sub = target->get_subcommand(name);
        } catch (const CLI::OptionNotFound&) {
        }
        if (!sub || sub == help_) return usage(fmt::format("unrecognized subcommand '{}'", name), nullptr);
        target = sub;
        shown += " " + name;
      }
      std::cout << target->get_formatter()->make_help(target, shown, CLI::AppFormatMode::Normal) << std::flush;
      return {std::nullopt, 0};
    }
    // At most one subcommand can have been parsed, so the first match decides. build() has to run
    // before command_ is read, because it is what fills it.
    for (auto& [app, build] : builders_) {
      if (app->parsed()) {
        if (auto err = build()) return usage(*err, app);
        return {Cli{config_, command_}, 0};
      }
    }
    return usage("a subcommand is required but one was not provided", nullptr);
  }

  // With an app the usage line names that subcommand; null gives the general line with <COMMAND>.
  CliParse usage(const std::string& message, const CLI::App* app) {
    const CLI::App* where = app ? app : &app_;
    std::cerr << "error: " << message << "\n\n"
              << "Usage: " << (app ? "quillbarrow " + where->get_name() : std::string("quillbarrow")) << " [OPTIONS]"
              << (app ? "" : " <COMMAND>") << "\n\nFor more information, try '--help'.\n"
              << std::flush;
    return {std::nullopt, 2};
  }

 private:
  CLI::App* sub(const char* name, const char* description) {
    CLI::App* s = app_.add_subcommand(name, description);
    // An option the subcommand does not know is not handed up to the main app, so --config has to
    // stand before the subcommand's name.
    s->fallthrough(false);
    return s;
  }
  CLI::Option* flag(CLI::App* s, const char* name, bool& target, const char* help = "") {
    // Cuts off the two dashes, so name must be a single long name such as "--prefetch", without a
    // short form.
    flag_names_.insert(std::string(name).substr(2));
    return s->add_flag(name, target, help);
  }
  // Leaves target empty unless the option was given, which lets the commands tell an absent path
  // from a chosen one. target is written only when post_ runs, so it must be a member and not a
  // local.
  CLI::Option* path_opt(CLI::App* s, const char* name, std::optional<std::filesystem::path>& target,
                        const char* value_name, const char* help = "") {
    // CLI11 writes through a reference to this string after the function has returned, hence the
    // shared ownership.
    auto holder = std::make_shared<std::string>();
    auto* opt = s->add_option(name, *holder, help)->type_name(value_name);
    strings_.push_back(holder);
    post_.push_back([opt, holder, &target] {
      if (opt->count() > 0) target = std::filesystem::path(*holder);
    });
    return opt;
  }
  // Reads the number as text and converts it with parse_u64 in a check, so a bad value becomes a
  // usage error. When the option is absent, target keeps the default of its struct.
  CLI::Option* size_opt(CLI::App* s, const char* name, std::uint64_t& target, const char* value_name) {
    auto holder = std::make_shared<std::string>();
    auto* opt = s->add_option(name, *holder)->type_name(value_name);
    strings_.push_back(holder);
    std::string option_name = name;
    checks_.push_back([opt, holder, &target, option_name, value_name]() -> std::optional<std::string> {
      if (opt->count() == 0) return std::nullopt;
      auto v = parse_u64(*holder);
      if (!v)
        return fmt::format("invalid value '{}' for '{} <{}>': invalid digit found in string", *holder, option_name,
                           value_name);
      target = *v;
      return std::nullopt;
    });
    return opt;
  }
  // Keeps value by reference and option_name as a pointer: the string must outlive the parse, and
  // the name should be a literal. Paths from path_opt get no such check.
  void text_check(CLI::Option* opt, const std::string& value, const char* option_name) {
    checks_.push_back([opt, &value, option_name]() -> std::optional<std::string> {
      if (opt->count() > 0 && !is_valid_utf8(value))
        return fmt::format("invalid UTF-8 was detected in one or more arguments of '{}'", option_name);
      return std::nullopt;
    });
  }

  void add_subcommands() {
    {
      auto* s = sub("create-password", "Create a private bcrypt password file without Apache htpasswd");
      auto& c = create_password_;
      c.output = "quillbarrow.htpasswd";
      auto* u = s->add_option("--username", c.username)->required()->type_name("<USERNAME>");
      text_check(u, c.username, "--username");
      // Starts with the default because the step below copies it whether or not the option was
      // given; default_str only changes the help text.
      auto holder = std::make_shared<std::string>("quillbarrow.htpasswd");
      strings_.push_back(holder);
      s->add_option("--output", *holder)->type_name("<OUTPUT>")->default_str("quillbarrow.htpasswd");
      post_.push_back([holder, &c] { c.output = *holder; });
      on(s, [this] { command_ = create_password_; });
    }
    {
      auto* s = sub("serve", "Run the HTTP API and, when enabled, DHT discovery");
      on(s, [this] { command_ = Serve{}; });
    }
    {
      auto* s = sub("build-search-index", "Build a checksummed Native read store and enable transactional tracking");
      auto& c = build_;
      path_opt(s, "--path", c.path, "<PATH>", "Defaults to database.search_index_path or <database>.search");
      flag(s, "--prefetch", c.prefetch, "Read the source sequentially first; useful on fragmented/shared disks");
      path_opt(s, "--snapshot-database", c.snapshot_database, "<SNAPSHOT_DATABASE>",
               "Build from a consistent backup on faster scratch storage");
      on(s, [this] { command_ = build_; });
    }
    {
      auto* s = sub("benchmark-search", "Compare Native and SQLite search on one read-only production snapshot");
      auto& c = bench_;
      auto holder = std::make_shared<std::string>();
      strings_.push_back(holder);
      s->add_option("--output", *holder)->required()->type_name("<OUTPUT>");
      // Needs no count test: the option is required when this subcommand runs, and for other
      // subcommands bench_ is not read.
      post_.push_back([holder, &c] { c.output = *holder; });
      path_opt(s, "--index-output", c.index_output, "<INDEX_OUTPUT>",
               "Save the benchmark snapshot (untracked snapshots cannot be served)");
      auto* input =
          path_opt(s, "--index-input", c.index_input, "<INDEX_INPUT>", "Reuse a read store instead of rebuilding it");
      auto* immutable = flag(s, "--immutable-source", c.immutable_source,
                             "The source is the same frozen snapshot that produced an untracked cache");
      // The default shown is only text for the help; the value in force is the initializer in
      // BenchmarkSearch, so the two must be changed together.
      size_opt(s, "--rounds", c.rounds, "ROUNDS")->default_str("2");
      size_opt(s, "--sqlite-timeout-millis", c.sqlite_timeout_millis, "SQLITE_TIMEOUT_MILLIS")->default_str("5000");
      flag(s, "--prefetch", c.prefetch);
      auto* snapshot = path_opt(s, "--snapshot-database", c.snapshot_database, "<SNAPSHOT_DATABASE>",
                                "Build from a consistent backup on faster scratch storage; compare SQLite queries "
                                "against the original snapshot. Must be a new file");
      // CLI11 enforces both rules while parsing: a read store cannot be combined with a snapshot
      // to build from, and --immutable-source is refused without --index-input. These errors
      // therefore arrive as ParseError, before the checks run.
      input->excludes(snapshot);
      immutable->needs(input);
      on(s, [this] { command_ = bench_; });
    }
    {
      auto* s = sub("ingest", "Import a magnet link or a known metadata record");
      auto* m = s->add_option("--magnet", ingest_.magnet)->required()->type_name("<MAGNET>");
      text_check(m, ingest_.magnet, "--magnet");
      auto holder = std::make_shared<std::string>();
      strings_.push_back(holder);
      auto* n = s->add_option("--name", *holder)->type_name("<NAME>");
      text_check(n, *holder, "--name");
      post_.push_back([n, holder, this] {
        // The count test keeps a missing name apart from a given one.
        if (n->count() > 0) ingest_.name = *holder;
      });
      on(s, [this] { command_ = ingest_; });
    }
    {
      auto* s = sub("stats", "Print database counts as JSON");
      on(s, [this] { command_ = Stats{}; });
    }
    {
      auto* s = sub("import-summaries", "Import newline-delimited summary JSON without marking metadata as resolved");
      path_opt(s, "--path", summaries_.path, "<PATH>", "Read from this file instead of standard input");
      flag(s, "--rebuild-fts", summaries_.rebuild_fts,
           "Rebuild FTS once after an offline bulk import instead of per row");
      on(s, [this] { command_ = summaries_; });
    }
    {
      auto* s = sub("import-categories", "Enrich existing imported summaries with categories from JSON lines");
      path_opt(s, "--path", categories_.path, "<PATH>", "Read from this file instead of standard input");
      on(s, [this] { command_ = categories_; });
    }
    {
      auto* s = sub("backfill-xxx", "Backfill XXX from explicit name/file hints or a trusted XXX JSONL export");
      auto* p = path_opt(s, "--path", backfill_.path, "<PATH>",
                         "Use a trusted info_hash/category export instead of local classification");
      flag(s, "--dry-run", backfill_.dry_run, "Count matches without changing the database");
      auto* full = flag(s, "--full-scan", backfill_.full_scan,
                        "Scan every row, including names with unusual Unicode token boundaries");
      // A full scan only matters for local classification; with an export at --path, run_command
      // does not read full_scan.
      full->excludes(p);
      on(s, [this] { command_ = backfill_; });
    }
    {
      auto* s = sub("import-peers", "Enrich existing imported torrents with seeders and leechers from JSON lines");
      path_opt(s, "--path", peers_.path, "<PATH>", "Read from this file instead of standard input");
      on(s, [this] { command_ = peers_; });
    }
  }

  // Registers the builder for s. It runs the checks and conversions of all subcommands, not just
  // its own; options that were not given have a count of 0, and what is copied for other
  // subcommands goes into structs nobody reads.
  void on(CLI::App* s, std::function<void()> assign) {
    builders_.emplace_back(s, [this, assign]() -> std::optional<std::string> {
      for (auto& check : checks_)
        if (auto err = check()) return err;
      // Conversions must precede assign, which copies the struct by value. For "--rounds 3" the
      // check above has set bench_.rounds, this loop sets bench_.output, and only then is bench_
      // complete.
      for (auto& p : post_) p();
      assign();
      return std::nullopt;
    });
  }

  CLI::App app_;
  CLI::App* help_ = nullptr;
  std::vector<std::string> help_target_;
  std::string config_;
  // Starts as an empty CreatePassword, the first alternative, so it means something only after a
  // builder has succeeded.
  Command command_;
  CreatePassword create_password_;
  BuildSearchIndex build_;
  BenchmarkSearch bench_;
  Ingest ingest_;
  ImportSummaries summaries_;
  ImportCategories categories_;
  BackfillXxx backfill_;
  ImportPeers peers_;
  // Long flag names without dashes, pooled from all subcommands, so finish can scan the arguments
  // before it knows which subcommand is meant.
  std::set<std::string> flag_names_;
  std::vector<std::shared_ptr<std::string>> strings_;
  std::vector<std::function<void()>> post_;
  // Each returns a message for a bad value or nullopt; the first message stops the builder.
  std::vector<std::function<std::optional<std::string>()>> checks_;
  std::vector<std::pair<CLI::App*, std::function<std::optional<std::string>()>>> builders_;
};

}  // namespace

CliParse parse_cli(int argc, const char* const* argv, const char* config_env) {
  // Declared outside the try block because the handlers still print through its app.
  Definition def(config_env);
  // A bare call prints the full help but counts as a usage error: standard error and status 2,
  // unlike --help.
  if (argc <= 1) {
    std::cerr << def.app().help() << std::flush;
    return {std::nullopt, 2};
  }
  // The three specific exceptions derive from CLI::Success, so that general handler has to stay
  // last.
  try {
    return def.finish(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    def.app().exit(e, std::cout, std::cerr);
    return {std::nullopt, 0};
  } catch (const CLI::CallForAllHelp& e) {
    def.app().exit(e, std::cout, std::cerr);
    return {std::nullopt, 0};
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n" << std::flush;
    return {std::nullopt, 0};
  } catch (const CLI::Success&) {
    return {std::nullopt, 0};
  }
}

}  // namespace qb
