/*
 * Checks the path from TOML text to a usable configuration in three stages: parsing over the
 * defaults, validating the parsed values, and loading from disk, which combines both. The parse
 * tests cover what the TOML reader accepts and the wording of its errors, and the validation tests
 * take a parsed document and check which rule answers. The load tests use real files in a
 * temporary directory to separate a file that is absent, which yields defaults, from one that
 * exists but can't be used, which is an error. The last test covers how the search index path is
 * derived from the database path.
 */
#include "config/config.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace qb {
namespace {

// Parse errors span several lines, with the position first and the reader's own text last, so the
// table tests compare just this tail. Text without a newline comes back whole; text ending in a
// newline would give an empty string.
std::string last_line(const std::string& text) {
  auto nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// Unknown keys are skipped, not reported, and names match by exact case: `Server` isn't `server`,
// and the misspelt `request_per_minute` leaves `requests_per_minute` at its default.
TEST(ParseConfig, EmptyOrUnknownContentGivesDefaults) {
  for (const char* doc : {"", "[other]\nx = 1\n", "Server = { bind = 1 }\n[server]\nrequest_per_minute = 1\n"}) {
    auto c = parse_config_text(doc);
    // The streamed operands are evaluated only when the assertion fails, so error() isn't called
    // on a successful result.
    ASSERT_TRUE(c) << doc << ": " << c.error().message();
    EXPECT_EQ(*c, default_config()) << doc;
  }
}

TEST(ParseConfig, OneKeyChangesOnlyThatKey) {
  auto c = parse_config_text("[server]\nbind = \"[::1]:8080\"\n");
  ASSERT_TRUE(c);
  // Starting from the defaults and replacing one field makes the whole-Config comparison fail if
  // parsing disturbs any other key.
  Config expected = default_config();
  // The sixteen address bytes are in network order, so a final 1 after fifteen zeros is ::1.
  expected.server.bind = NetAddress{IpAddress::v6_from({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), 8080};
  EXPECT_EQ(*c, expected);
  EXPECT_EQ(c->server.bind.to_string(), "[::1]:8080");

  // Dotted keys at the top level reach the same fields as a [database] section.
  auto dotted = parse_config_text("database.path = \"x.db\"\ndatabase.search_backend = \"native\"\n");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->database.path, "x.db");
  EXPECT_EQ(dotted->database.search_backend, SearchBackend::native);

  // An empty string is a value that was given, distinct from an absent key: the optional is set
  // and holds an empty path. Validation later treats it like a missing file when auth is enabled.
  auto empty_path = parse_config_text("[auth]\nhtpasswd_file = \"\"\n");
  ASSERT_TRUE(empty_path);
  ASSERT_TRUE(empty_path->auth.htpasswd_file.has_value());
  EXPECT_TRUE(empty_path->auth.htpasswd_file->empty());
}

// Each row gives one key a value of the wrong type, range or form, and the message must name both
// what was found and what was expected. Integer limits follow the field's type: 4294967296 is one
// past the largest u32.
TEST(ParseConfig, ValueErrorsUseTheReadersTexts) {
  struct Case {
    const char* doc;
    const char* message;
  } cases[] = {
      {"[database]\nsearch_backend = \"SQLite\"\n", "unknown variant `SQLite`, expected `sqlite` or `native`"},
      {"[database]\nsearch_backend = \"Native\"\n", "unknown variant `Native`, expected `sqlite` or `native`"},
      {"[server]\nrequests_per_minute = 4294967296\n", "invalid value: integer `4294967296`, expected u32"},
      {"[server]\nburst = -1\n", "invalid value: integer `-1`, expected u32"},
      {"[server]\nmax_concurrency = -5\n", "invalid value: integer `-5`, expected usize"},
      {"[server]\nrequest_timeout_seconds = -5\n", "invalid value: integer `-5`, expected u64"},
      {"[dht]\nenabled = \"true\"\n", "invalid type: string \"true\", expected a boolean"},
      {"[server]\nburst = 1.5\n", "invalid type: floating point `1.5`, expected u32"},
      {"[server]\nadmin_token_env = 3\n", "invalid type: integer `3`, expected a string"},
      {"[preview]\ndata_dir = true\n", "invalid type: boolean `true`, expected path string"},
      {"[server]\nbind = \"localhost:80\"\n", "invalid socket address syntax"},
      {"[server]\nbind = \"1.2.3.4\"\n", "invalid socket address syntax"},
      {"[server]\nbind = \"1.2.3.4:65536\"\n", "invalid socket address syntax"},
      {"[server]\nbind = [1]\n", "invalid type: sequence, expected socket address"},
      {"server = 5\n", "invalid type: integer `5`, expected struct ServerConfig"},
      {"dht = \"x\"\n", "invalid type: string \"x\", expected struct DhtConfig"},
      {"[dht]\nbootstrap_routers = \"a:1\"\n", "invalid type: string \"a:1\", expected a sequence"},
      {"[dht]\nbootstrap_routers = { a = 1 }\n", "invalid type: map, expected a sequence"},
      {"[dht]\nbootstrap_routers = [\"a:1\", 5]\n", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_config_text(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_EQ(last_line(r.error().message()), c.message) << c.doc;
    EXPECT_NE(r.error().message().find("line 2") == std::string::npos &&
                  r.error().message().find("line 1") == std::string::npos,
              true)
        << "position missing: " << r.error().message();
  }
  // Values at the edges of their ranges are accepted.
  auto wide = parse_config_text("[server]\nmax_body_bytes = 4294967296\nrequests_per_minute = 4294967295\n");
  ASSERT_TRUE(wide);
  // 4294967296 is 2^32, so a field cut to 32 bits would read back as 0 here.
  EXPECT_EQ(wide->server.max_body_bytes, 4294967296ULL);
}

TEST(ParseConfig, BootstrapRoutersAreAListOfHostPorts) {
  const std::vector<std::string> builtin = {"router.bittorrent.com:6881", "dht.transmissionbt.com:6881",
                                            "router.utorrent.com:6881"};
  EXPECT_EQ(default_config().dht.bootstrap_routers, builtin);
  // A given list replaces the built-in routers instead of extending them, and keeps its order.
  auto c = parse_config_text("[dht]\nbootstrap_routers = [\"100.64.1.1:6881\", \"node.test:7000\"]\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->dht.bootstrap_routers, (std::vector<std::string>{"100.64.1.1:6881", "node.test:7000"}));
  // An explicit empty list stays empty; it doesn't fall back to the built-in routers.
  auto none = parse_config_text("[dht]\nbootstrap_routers = []\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->dht.bootstrap_routers.empty());
}

TEST(ParseConfig, DuplicateKeyIsRefusedByTheReader) {
  auto r = parse_config_text("[server]\nburst = 1\nburst = 2\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("line 3"), std::string::npos) << r.error().message();
}

// Rows sit on both sides of each boundary: 2592000 seconds is 30 days of 86400 and passes, 2592001
// fails; 604800 is 7 days. The row with both cache_size_mib and burst at 0 fixes the order of the
// rules, since only the database message is reported. The realm rules apply only while auth is
// enabled, so a disabled section with an empty realm passes.
TEST(ValidateConfig, EachRuleHasItsMessage) {
  struct Case {
    const char* doc;
    const char* message;  // empty: accepted
  } cases[] = {
      {"[auth]\nenabled = true\n", "auth.enabled requires auth.htpasswd_file"},
      {"[auth]\nenabled = true\nhtpasswd_file = \"\"\n", "auth.enabled requires auth.htpasswd_file"},
      {"[auth]\nenabled = true\nhtpasswd_file = \"p\"\nrealm = \"\"\n",
       "auth.realm must be printable ASCII without quotes or backslashes"},
      {"[auth]\nenabled = true\nhtpasswd_file = \"p\"\nrealm = \"a\\tb\"\n",
       "auth.realm must be printable ASCII without quotes or backslashes"},
      {"[auth]\nenabled = true\nhtpasswd_file = \"p\"\nrealm = \"caf\u00e9\"\n",
       "auth.realm must be printable ASCII without quotes or backslashes"},
      {"[auth]\nenabled = true\nhtpasswd_file = \"p\"\nrealm = \"a\\\"b\"\n",
       "auth.realm must be printable ASCII without quotes or backslashes"},
      {"[auth]\nenabled = true\nhtpasswd_file = \"p\"\nrealm = \"a\\\\b\"\n",
       "auth.realm must be printable ASCII without quotes or backslashes"},
      {"[auth]\nenabled = false\nrealm = \"\"\n", ""},
      {"[database]\ncache_size_mib = 0\n[server]\nburst = 0\n", "database cache_size_mib must be between 1 and 1024"},
      {"[database]\ncache_size_mib = 1025\n", "database cache_size_mib must be between 1 and 1024"},
      {"[database]\ncache_size_mib = 1024\n", ""},
      {"[database]\ncache_size_mib = 1\n", ""},
      {"[server]\nburst = 0\n", "HTTP rate limits must be non-zero"},
      {"[server]\nrequests_per_minute = 0\n", "HTTP rate limits must be non-zero"},
      {"[server]\nrequest_timeout_seconds = 0\n", "HTTP request timeout and body limit must be non-zero"},
      {"[server]\nmax_body_bytes = 0\n", "HTTP request timeout and body limit must be non-zero"},
      {"[server]\nmax_concurrency = 0\n", "concurrency limits must be non-zero"},
      {"[metadata]\npeer_attempts = 0\n", "concurrency limits must be non-zero"},
      {"[metadata]\ndatabase_concurrency = 0\n", "concurrency limits must be non-zero"},
      {"[dht]\nhash_queue = 0\n", "DHT queue and rate limits must be non-zero"},
      {"[dht]\npackets_per_minute = 0\n", "DHT queue and rate limits must be non-zero"},
      {"[dht]\nlookup_node_limit = 7\n",
       "DHT crawler limits must be non-zero and lookup_node_limit must be at least 8"},
      {"[dht]\nlookup_node_limit = 8\n", ""},
      {"[dht]\nseen_hash_capacity = 0\n",
       "DHT crawler limits must be non-zero and lookup_node_limit must be at least 8"},
      {"[dht]\nsample_revisit_min_seconds = 2592001\n", "DHT sample_revisit_min_seconds must be at most 30 days"},
      {"[dht]\nsample_revisit_min_seconds = 2592000\n", ""},
      {"[dht]\nsample_revisit_min_seconds = 0\ncrawl_interval_millis = 0\nseen_hash_ttl_hours = 0\n", ""},
      {"[metadata]\nmax_metadata_bytes = 16383\n", "metadata limits are too small"},
      {"[metadata]\nmax_metadata_bytes = 16384\n", ""},
      {"[metadata]\nmax_files = 0\n", "metadata limits are too small"},
      {"[metadata]\ntimeout_seconds = 0\n", "metadata timeouts must be non-zero"},
      {"[preview]\nidle_timeout_seconds = 0\n", "preview idle timeout must be non-zero"},
      {"[preview]\ntoken_ttl_seconds = 0\n", "preview token TTL must be between 1 and 604800 seconds"},
      {"[preview]\ntoken_ttl_seconds = 604801\n", "preview token TTL must be between 1 and 604800 seconds"},
      {"[preview]\ntoken_ttl_seconds = 604800\n", ""},
      {"[preview]\ntoken_ttl_seconds = 1\n", ""},
      {"[preview]\nmax_disk_bytes = 0\n", "preview session and disk limits must be non-zero"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_config_text(c.doc);
    // Every document must parse first, so a refusal below comes from validation and not from the
    // reader.
    ASSERT_TRUE(parsed) << c.doc << parsed.error().message();
    auto status = validate_config(*parsed);
    if (*c.message == '\0') {
      EXPECT_TRUE(status) << c.doc << ": " << status.error().message();
    } else {
      ASSERT_FALSE(status) << c.doc;
      EXPECT_EQ(status.error().message(), c.message) << c.doc;
      // A validation error is complete in its message, with no chain of causes beneath it.
      EXPECT_TRUE(status.error().causes().empty());
    }
  }
}

TEST(ValidateConfig, RealmLengthLimitIs128Bytes) {
  AuthConfig auth;
  // With auth disabled an unusable realm is accepted, so the limit can be observed only with it
  // enabled.
  auth.enabled = true;
  auth.htpasswd_file = "p";
  auth.realm = std::string(128, 'r');
  EXPECT_TRUE(validate_realm(auth));
  auth.realm = std::string(129, 'r');
  EXPECT_FALSE(validate_realm(auth));
}

// Binary mode writes the bytes unchanged. The temporary stream is destroyed at the end of the
// statement, which flushes and closes the file before a test loads it.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(LoadConfig, FileStatusDecidesBetweenDefaultsAndErrors) {
  test::TempDir dir;
  // No file: defaults, validated.
  auto missing = load_config(dir / "absent.toml");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, default_config());
  // Empty file: defaults.
  write_file(dir / "empty.toml", "");
  EXPECT_TRUE(load_config(dir / "empty.toml"));
  // A directory cannot be read.
  auto is_dir = load_config(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "failed to read " + dir.path().string());
  // The message names the path and the single cause carries the system's text. The error numbers
  // here and below are Linux values.
  EXPECT_EQ(is_dir.error().causes(), std::vector<std::string>{"Is a directory (os error 21)"});
  // A regular file used as a directory: refused rather than silently running on the defaults,
  // which would turn authentication off for a server whose file asks for it.
  write_file(dir / "plain", "x");
  auto not_dir = load_config(dir / "plain" / "quillbarrow.toml");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "failed to read " + (dir / "plain" / "quillbarrow.toml").string());
  EXPECT_EQ(not_dir.error().causes(), std::vector<std::string>{"Not a directory (os error 20)"});
  // A symbolic-link loop, likewise.
  std::filesystem::create_symlink(dir / "loop", dir / "loop");
  auto loop = load_config(dir / "loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().causes(), std::vector<std::string>{"Too many levels of symbolic links (os error 40)"});
  // A dangling link is a file that does not exist.
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // The link itself exists, but opening it follows to a target that was never created, so it
  // counts as a missing file and gives the defaults.
  EXPECT_TRUE(load_config(dir / "dangling"));
  // An embedded NUL cannot be handed to the system.
  auto nul = load_config(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), std::string("failed to read a\0b", 18));
  // Bytes that are not UTF-8.
  write_file(dir / "latin1.toml", "# caf\xe9\n");
  auto latin1 = load_config(dir / "latin1.toml");
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().message(), "failed to read " + (dir / "latin1.toml").string());
}

// The two failures are shaped differently: a parse error is wrapped, with the path in the message
// and the reader's text as its one cause, while a validation error passes through bare, without
// the path.
TEST(LoadConfig, ParseAndValidationErrorsCarryTheirContext) {
  test::TempDir dir;
  write_file(dir / "bad.toml", "[server\n");
  auto bad = load_config(dir / "bad.toml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "failed to parse " + (dir / "bad.toml").string());
  ASSERT_EQ(bad.error().causes().size(), 1u);
  EXPECT_NE(bad.error().causes()[0].find("line 1"), std::string::npos);

  write_file(dir / "invalid.toml", "[preview]\nidle_timeout_seconds = 0\n");
  auto invalid = load_config(dir / "invalid.toml");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "preview idle timeout must be non-zero");
  EXPECT_TRUE(invalid.error().causes().empty());
}

TEST(DefaultSearchIndexPath, AppendsToTheDatabasePathUnlessGiven) {
  DatabaseConfig d;
  EXPECT_EQ(default_search_index_path(d), "data/quillbarrow.db.search");
  d.path = "x/store.sqlite";
  EXPECT_EQ(default_search_index_path(d), "x/store.sqlite.search");
  // An empty path still counts as given, so it's returned as it stands and no `.search` name is
  // derived from the database path.
  d.search_index_path = "";
  EXPECT_EQ(default_search_index_path(d), "");
  d.search_index_path = "elsewhere.idx";
  EXPECT_EQ(default_search_index_path(d), "elsewhere.idx");
}

}  // namespace
}  // namespace qb
