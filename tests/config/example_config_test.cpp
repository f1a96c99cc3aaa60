// The commented example configuration at the root of the tree must stay exactly the defaults, name only keys the
// loader reads, and name every key it reads.

#include <charconv>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.hpp"

namespace qb {
namespace {

const std::filesystem::path example_path = std::filesystem::path(QB_SOURCE_DIR) / "quillbarrow.example.toml";

std::string read_example() {
  std::ifstream in(example_path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One assignment of the example: `key = value` in a section, or `# key = value` for a key without a default.
struct Assignment {
  std::string section;
  std::string key;
  std::string value;
  bool commented;
};

std::vector<Assignment> assignments(const std::string& text) {
  static const std::regex section_line(R"(^\[([a-z_]+)\]$)");
  static const std::regex key_line(R"(^(# )?([a-z_]+) = (.+)$)");
  std::vector<Assignment> out;
  std::string section;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, section_line)) {
      section = m[1];
    } else if (std::regex_match(line, m, key_line)) {
      out.push_back({section, m[2], m[3], m[1].matched});
    }
  }
  return out;
}

// A value of the same kind that differs from `value`: integers plus one, booleans flipped, socket addresses on the
// next port, the other search backend, other paths and names, an empty list.
std::string changed(const std::string& value) {
  if (value == "true") return "false";
  if (value == "false") return "true";
  if (value.starts_with('[')) return "[]";
  if (value.starts_with('"')) {
    std::string text = value.substr(1, value.size() - 2);
    if (auto address = NetAddress::parse(text)) {
      ++address->port;
      return '"' + address->to_string() + '"';
    }
    if (text == "sqlite") return "\"native\"";
    return '"' + text + "-changed\"";
  }
  std::uint64_t number = 0;
  std::from_chars(value.data(), value.data() + value.size(), number);
  return std::to_string(number + 1);
}

TEST(ExampleConfig, LoadsAsExactlyTheDefaults) {
  auto loaded = load_config(example_path);
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(*loaded, default_config());
}

TEST(ExampleConfig, NamesOnlyKeysTheLoaderReads) {
  // The loader skips keys it does not know; a value of the wrong type shows that it reads the key.
  const auto found = assignments(read_example());
  ASSERT_FALSE(found.empty());
  for (const Assignment& a : found) {
    ASSERT_FALSE(a.section.empty()) << a.key << " stands before any section";
    auto parsed = parse_config_text("[" + a.section + "]\n" + a.key + " = {}\n");
    ASSERT_FALSE(parsed) << a.section << "." << a.key << " is not read by the loader";
    EXPECT_NE(parsed.error().message().find("invalid type: map"), std::string::npos) << parsed.error().message();
  }
}

TEST(ExampleConfig, EveryKeyTheLoaderReadsIsThere) {
  // Every value of the example changed (and the keys without a default given): each field must then differ from its
  // default, so a field without its key in the example fails here.
  std::string text;
  for (const Assignment& a : assignments(read_example()))
    text += a.section + "." + a.key + " = " + (a.commented ? a.value : changed(a.value)) + "\n";
  auto parsed = parse_config_text(text);
  ASSERT_TRUE(parsed) << parsed.error().message() << "\n" << text;
  const Config& c = *parsed;
  const Config d = default_config();

  // These bindings stop compiling when a section gains a field: add its key to the example and a line here.
  const auto& [bind, admin_token_env, requests_per_minute, burst, max_concurrency, request_timeout, max_body] =
      c.server;
  EXPECT_NE(bind, d.server.bind);
  EXPECT_NE(admin_token_env, d.server.admin_token_env);
  EXPECT_NE(requests_per_minute, d.server.requests_per_minute);
  EXPECT_NE(burst, d.server.burst);
  EXPECT_NE(max_concurrency, d.server.max_concurrency);
  EXPECT_NE(request_timeout, d.server.request_timeout_seconds);
  EXPECT_NE(max_body, d.server.max_body_bytes);

  const auto& [auth_enabled, htpasswd_file, realm] = c.auth;
  EXPECT_NE(auth_enabled, d.auth.enabled);
  EXPECT_NE(htpasswd_file, d.auth.htpasswd_file);
  EXPECT_NE(realm, d.auth.realm);

  const auto& [path, cache_size_mib, search_backend, search_index_path] = c.database;
  EXPECT_NE(path, d.database.path);
  EXPECT_NE(cache_size_mib, d.database.cache_size_mib);
  EXPECT_NE(search_backend, d.database.search_backend);
  EXPECT_NE(search_index_path, d.database.search_index_path);

  const auto& [dht_enabled, dht_bind, packets_per_minute, dht_burst, discovery_queue, hash_queue, crawl_interval,
               query_concurrency, lookup_concurrency, lookup_node_limit, query_timeout, sample_source_only,
               peers_per_torrent, outbound_queries, sample_revisit, seen_capacity, seen_ttl, bootstrap_routers] = c.dht;
  EXPECT_NE(dht_enabled, d.dht.enabled);
  EXPECT_NE(dht_bind, d.dht.bind);
  EXPECT_NE(packets_per_minute, d.dht.packets_per_minute);
  EXPECT_NE(dht_burst, d.dht.burst);
  EXPECT_NE(discovery_queue, d.dht.discovery_queue);
  EXPECT_NE(hash_queue, d.dht.hash_queue);
  EXPECT_NE(crawl_interval, d.dht.crawl_interval_millis);
  EXPECT_NE(query_concurrency, d.dht.query_concurrency);
  EXPECT_NE(lookup_concurrency, d.dht.lookup_concurrency);
  EXPECT_NE(lookup_node_limit, d.dht.lookup_node_limit);
  EXPECT_NE(query_timeout, d.dht.query_timeout_seconds);
  EXPECT_NE(sample_source_only, d.dht.sample_source_only);
  EXPECT_NE(peers_per_torrent, d.dht.peers_per_torrent);
  EXPECT_NE(outbound_queries, d.dht.outbound_queries_per_second);
  EXPECT_NE(sample_revisit, d.dht.sample_revisit_min_seconds);
  EXPECT_NE(seen_capacity, d.dht.seen_hash_capacity);
  EXPECT_NE(seen_ttl, d.dht.seen_hash_ttl_hours);
  EXPECT_NE(bootstrap_routers, d.dht.bootstrap_routers);

  const auto& [concurrency, database_concurrency, attempt_concurrency, attempts, peer_timeout, timeout,
               max_metadata_bytes, max_files] = c.metadata;
  EXPECT_NE(concurrency, d.metadata.concurrency);
  EXPECT_NE(database_concurrency, d.metadata.database_concurrency);
  EXPECT_NE(attempt_concurrency, d.metadata.peer_attempt_concurrency);
  EXPECT_NE(attempts, d.metadata.peer_attempts);
  EXPECT_NE(peer_timeout, d.metadata.peer_timeout_seconds);
  EXPECT_NE(timeout, d.metadata.timeout_seconds);
  EXPECT_NE(max_metadata_bytes, d.metadata.max_metadata_bytes);
  EXPECT_NE(max_files, d.metadata.max_files);

  const auto& [data_dir, idle_timeout, token_ttl, max_sessions, max_disk_bytes] = c.preview;
  EXPECT_NE(data_dir, d.preview.data_dir);
  EXPECT_NE(idle_timeout, d.preview.idle_timeout_seconds);
  EXPECT_NE(token_ttl, d.preview.token_ttl_seconds);
  EXPECT_NE(max_sessions, d.preview.max_sessions);
  EXPECT_NE(max_disk_bytes, d.preview.max_disk_bytes);
}

}  // namespace
}  // namespace qb
