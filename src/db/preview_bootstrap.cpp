/*
 * Keeps a size-bounded cache of info dictionaries and recent peers in SQLite, so that a preview
 * can start from stored data. Storing checks the metadata, upserts the row and evicts old rows
 * until the totals fit, all before one commit. Loading reads the row, checks the metadata again,
 * drops peers outside the age window and stamps the row as used. That stamp is what eviction sorts
 * by, so both paths need the same clock.
 */
#include "db/preview_bootstrap.hpp"

#include <chrono>

#include "common/json_text.hpp"
#include "common/metainfo.hpp"
#include "common/sha1.hpp"

namespace qb {

namespace {

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string peers_text(std::span<const NetAddress> peers) {
  Json list = Json::array();
  for (std::size_t i = 0; i < peers.size() && i < max_bootstrap_peers; ++i) list.push_back(peers[i].to_string());
  return json_text(list, JsonStyle::compact);
}

// The JSON reader's message without its exception tag.
std::string json_reader_message(const std::exception& e) {
  // For "[tag] message" the closing "] " is found at 4, so 6 characters go and "message" remains.
  // Text without such a prefix is returned whole.
  std::string_view text = e.what();
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

Result<std::vector<NetAddress>> parse_peers_text(std::string_view text) {
  Json list;
  try {
    list = Json::parse(text);
  } catch (const Json::exception& e) {
    return Error(json_reader_message(e));
  }
  if (!list.is_array()) return Error("invalid type: expected a sequence of socket addresses");
  std::vector<NetAddress> peers;
  for (const auto& item : list) {
    if (!item.is_string()) return Error("invalid type: expected a socket address string");
    auto address = NetAddress::parse(item.get_ref<const std::string&>());
    if (!address) return Error("invalid socket address syntax");
    // Entries past the limit are dropped but still parsed, so a malformed address at any position
    // rejects the whole list.
    if (peers.size() < max_bootstrap_peers) peers.push_back(std::move(*address));
  }
  return peers;
}

// The test against '[]' relies on peers_text writing an empty list in exactly that compact form.
// The peers and peers_at columns switch together, so a kept list also keeps its old time and does
// not look fresh.
constexpr std::string_view upsert_sql =
    "INSERT INTO preview_bootstrap(info_hash,info_bytes,peers,peers_at,last_used) VALUES(?1,?2,?3,?4,?4) "
    "ON CONFLICT(info_hash) DO UPDATE SET info_bytes=excluded.info_bytes, "
    "peers=CASE WHEN excluded.peers <> '[]' THEN excluded.peers ELSE preview_bootstrap.peers END, "
    "peers_at=CASE WHEN excluded.peers <> '[]' THEN excluded.peers_at ELSE preview_bootstrap.peers_at END, "
    "last_used=excluded.last_used";

// Removes one row per run. Rows used in the same second are taken in rowid order.
constexpr std::string_view evict_sql =
    "DELETE FROM preview_bootstrap WHERE info_hash=(\n"
    "SELECT info_hash FROM preview_bootstrap ORDER BY last_used,rowid LIMIT 1)";

}  // namespace

Result<std::string> validate_bootstrap_metadata(const InfoHash& info_hash, std::string_view info_bytes) {
  // The size is tested first, so oversized input is never hashed.
  if (info_bytes.size() > max_bootstrap_info_bytes) return Error("preview metadata exceeds cache limit");
  if (sha1_digest(info_bytes) != info_hash.bytes) return Error("preview metadata hash mismatch");
  return metainfo_from_info(info_bytes).context("invalid preview metadata");
}

Status cache_preview_bootstrap(const Database& database, const InfoHash& info_hash, std::string_view info_bytes,
                               std::span<const NetAddress> peers) {
  return cache_preview_bootstrap_at(database, info_hash, info_bytes, peers, unix_now());
}

Status cache_preview_bootstrap_at(const Database& database, const InfoHash& info_hash, std::string_view info_bytes,
                                  std::span<const NetAddress> peers, std::int64_t now) {
  QB_TRY(validate_bootstrap_metadata(info_hash, info_bytes));
  std::string peers_json = peers_text(peers);

  PooledConnection lease = QB_TRY(database.lease());
  // An immediate transaction takes the write lock at the start, so the upsert and the evictions
  // after it need no later lock upgrade.
  Transaction transaction = QB_TRY(Transaction::begin(*lease, TransactionKind::immediate));
  {
    Statement upsert = QB_TRY(lease->prepare_cached(upsert_sql));
    // Parameter 4 fills both peers_at and last_used of the new row.
    upsert.bind_blob(1, info_hash.as_bytes()).bind_blob(2, info_bytes).bind_text(3, peers_json).bind_int64(4, now);
    QB_TRY(upsert.run());
  }
  // The budget sums are kept by triggers, so no step scans the table to measure it.
  while (true) {
    {
      Statement totals =
          QB_TRY(lease->prepare_cached("SELECT bytes,entries FROM preview_bootstrap_state WHERE singleton=1"));
      if (!QB_TRY(totals.step())) return Error("query returned no rows");
      std::int64_t bytes = QB_TRY(totals.get_int64(0));
      std::int64_t entries = QB_TRY(totals.get_int64(1));
      // Both limits must hold. Each pass reads the totals afresh, because the delete trigger has
      // lowered them since the last one.
      if (bytes <= bootstrap_cache_max_bytes && entries <= bootstrap_cache_max_entries) break;
    }
    Statement evict = QB_TRY(lease->prepare_cached(evict_sql));
    QB_TRY(evict.run());
    // Being over the limit with nothing left to delete means the sums disagree with the table.
    // Without this exit the loop would never end; returning here also undoes the upsert.
    if (lease->changes() == 0) return Error("preview bootstrap cache accounting is inconsistent");
  }
  return transaction.commit();
}

Result<std::optional<PreviewBootstrap>> load_preview_bootstrap(const Database& database, const InfoHash& info_hash) {
  return load_preview_bootstrap_at(database, info_hash, unix_now());
}

Result<std::optional<PreviewBootstrap>> load_preview_bootstrap_at(const Database& database, const InfoHash& info_hash,
                                                                  std::int64_t now) {
  PooledConnection lease = QB_TRY(database.lease());
  std::string info_bytes;
  std::string peers;
  std::int64_t peers_at;
  {
    // A row whose metadata or peer text is over the limit is filtered out by the query, so it
    // reads as absent and its bytes are not loaded.
    Statement row =
        QB_TRY(lease->prepare_cached("SELECT info_bytes, peers, peers_at FROM preview_bootstrap\n"
                                     "WHERE info_hash=?1 AND length(info_bytes)<=?2 AND length(peers)<=4096"));
    row.bind_blob(1, info_hash.as_bytes()).bind_int64(2, static_cast<std::int64_t>(max_bootstrap_info_bytes));
    if (!QB_TRY(row.step())) return std::optional<PreviewBootstrap>();
    info_bytes = std::string(QB_TRY(row.get_blob(0)));
    peers = std::string(QB_TRY(row.get_text(1)));
    peers_at = QB_TRY(row.get_int64(2));
  }
  PreviewBootstrap bootstrap;
  // A mismatch returns an error before last_used is touched.
  bootstrap.torrent_bytes = QB_TRY(validate_bootstrap_metadata(info_hash, info_bytes));
  // Peers stamped in the future are as untrustworthy as old ones.
  if (peers_at >= now - bootstrap_peers_max_age_seconds && peers_at <= now) {
    // With now = 10000, times from 9100 to 10000 pass; 9099 and 10001 leave the list empty while
    // the torrent bytes are still returned.
    bootstrap.peers = QB_TRY(parse_peers_text(peers));
  }
  {
    // Only last_used changes here, so the size trigger, which watches info_bytes and peers, does
    // not fire.
    Statement touch = QB_TRY(lease->prepare_cached("UPDATE preview_bootstrap SET last_used=?2 WHERE info_hash=?1"));
    touch.bind_blob(1, info_hash.as_bytes()).bind_int64(2, now);
    QB_TRY(touch.run());
  }
  return std::optional<PreviewBootstrap>(std::move(bootstrap));
}

}  // namespace qb
