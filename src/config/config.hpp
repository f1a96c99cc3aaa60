/*
 * Holds the program's settings as nested plain structs whose member initializers are the defaults,
 * so a value that nobody sets already has a meaning. parse_config_text only turns text into a
 * Config, while load_config reads a file and also validates it. A caller that goes from text to
 * Config directly therefore has to call validate_config itself. Equality is defaulted in each
 * section and in Config, so a newly added field joins the comparison without further code.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/net_address.hpp"
#include "common/result.hpp"

namespace qb {

enum class SearchBackend { sqlite, native };

struct ServerConfig {
  // An initializer cannot report a parse error, so this literal has to remain an address that
  // NetAddress::parse accepts.
  NetAddress bind = *NetAddress::parse("127.0.0.1:27183");
  std::string admin_token_env = "QUILLBARROW_ADMIN_TOKEN";
  std::uint32_t requests_per_minute = 120;
  std::uint32_t burst = 30;
  std::uint64_t max_concurrency = 64;
  std::uint64_t request_timeout_seconds = 30;
  std::uint64_t max_body_bytes = 65536;
  bool operator==(const ServerConfig&) const = default;
};

struct AuthConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> htpasswd_file;
  std::string realm = "Quillbarrow";
  bool operator==(const AuthConfig&) const = default;
};

struct DatabaseConfig {
  // A relative path, so it depends on the working directory of the process.
  std::filesystem::path path = "data/quillbarrow.db";
  std::uint32_t cache_size_mib = 16;
  SearchBackend search_backend = SearchBackend::sqlite;
  std::optional<std::filesystem::path> search_index_path;
  bool operator==(const DatabaseConfig&) const = default;
};

struct DhtConfig {
  bool enabled = false;
  NetAddress bind = *NetAddress::parse("0.0.0.0:27184");
  std::uint32_t packets_per_minute = 600;
  std::uint32_t burst = 100;
  std::uint64_t discovery_queue = 8192;
  std::uint64_t hash_queue = 65536;
  std::uint64_t crawl_interval_millis = 20;
  std::uint64_t query_concurrency = 64;
  std::uint64_t lookup_concurrency = 256;
  std::uint64_t lookup_node_limit = 8;
  std::uint64_t query_timeout_seconds = 4;
  bool sample_source_only = true;
  std::uint64_t peers_per_torrent = 16;
  std::uint32_t outbound_queries_per_second = 200;
  std::uint64_t sample_revisit_min_seconds = 60;
  std::uint64_t seen_hash_capacity = 1000000;
  std::uint64_t seen_hash_ttl_hours = 1;
  // host:port of the routers the crawler bootstraps from; resolved once when the crawler starts.
  std::vector<std::string> bootstrap_routers = {"router.bittorrent.com:6881", "dht.transmissionbt.com:6881",
                                                "router.utorrent.com:6881"};
  bool operator==(const DhtConfig&) const = default;
};

struct MetadataConfig {
  std::uint64_t concurrency = 384;
  std::uint64_t database_concurrency = 16;
  std::uint64_t peer_attempt_concurrency = 4;
  std::uint64_t peer_attempts = 12;
  std::uint64_t peer_timeout_seconds = 6;
  std::uint64_t timeout_seconds = 20;
  // 4 MiB, that is 4 * 1024 * 1024.
  std::uint64_t max_metadata_bytes = 4194304;
  std::uint64_t max_files = 10000;
  bool operator==(const MetadataConfig&) const = default;
};

struct PreviewConfig {
  std::filesystem::path data_dir = "data/preview";
  std::uint64_t idle_timeout_seconds = 180;
  // Six hours: 6 * 3600 seconds.
  std::uint64_t token_ttl_seconds = 21600;
  std::uint64_t max_sessions = 32;
  // 8 GiB, that is 8 * 2^30. The value does not fit in 32 bits, so the field has to stay 64 bits
  // wide.
  std::uint64_t max_disk_bytes = 8589934592ULL;
  bool operator==(const PreviewConfig&) const = default;
};

struct Config {
  ServerConfig server;
  AuthConfig auth;
  DatabaseConfig database;
  DhtConfig dht;
  MetadataConfig metadata;
  PreviewConfig preview;
  bool operator==(const Config&) const = default;
};

Config default_config();

// TOML text to Config; no validation. The error carries the reader's message with line and column.
Result<Config> parse_config_text(std::string_view text);

// Reads, parses and validates the file; a missing file means the defaults.
Result<Config> load_config(const std::filesystem::path& path);

// Takes the configuration as const and returns only a Status: it can reject values but does not
// correct them.
Status validate_config(const Config& config);
Status validate_realm(const AuthConfig& auth);

std::filesystem::path default_search_index_path(const DatabaseConfig& database);

// A path as displayed text: invalid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace qb
