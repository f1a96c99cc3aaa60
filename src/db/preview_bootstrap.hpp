#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/info_hash.hpp"
#include "common/result.hpp"
#include "config/config.hpp"
#include "db/database.hpp"

namespace qb {

inline constexpr std::size_t max_bootstrap_info_bytes = 4194304;
inline constexpr std::size_t max_bootstrap_peers_text = 4096;
inline constexpr std::int64_t bootstrap_peers_max_age_seconds = 900;
inline constexpr std::size_t max_bootstrap_peers = 32;
inline constexpr std::int64_t bootstrap_cache_max_bytes = 67108864;
inline constexpr std::int64_t bootstrap_cache_max_entries = 8192;

// What a lookup hands to the client engine.
struct PreviewBootstrap {
  std::string torrent_bytes;      // "d4:info" + the info dictionary + "e"
  std::vector<NetAddress> peers;  // in stored order, at most 32; empty when stale
};

// Checks the size and the SHA-1 of an info dictionary and that it makes a loadable torrent; answers the
// torrent bytes.
Result<std::string> validate_bootstrap_metadata(const InfoHash& info_hash, std::string_view info_bytes);

// Stores or refreshes the entry of `info_hash` with the first 32 peers (an empty list keeps the peers
// stored earlier), then evicts least recently used entries beyond 64 MiB or 8192 entries, all in one
// write transaction.
Status cache_preview_bootstrap(const Database& database, const InfoHash& info_hash, std::string_view info_bytes,
                               std::span<const NetAddress> peers);

// The cached torrent bytes and, when stored within the last 900 seconds, the peers; absent when nothing
// usable is cached. Marks the entry as used.
Result<std::optional<PreviewBootstrap>> load_preview_bootstrap(const Database& database, const InfoHash& info_hash);

// The same with the Unix time in whole seconds given, for callers that step time.
Status cache_preview_bootstrap_at(const Database& database, const InfoHash& info_hash, std::string_view info_bytes,
                                  std::span<const NetAddress> peers, std::int64_t now);
Result<std::optional<PreviewBootstrap>> load_preview_bootstrap_at(const Database& database, const InfoHash& info_hash,
                                                                  std::int64_t now);

}  // namespace qb
