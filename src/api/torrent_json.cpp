/*
 * Writes torrent summaries as compact JSON straight into one string. Hashes, names, sources and
 * paths go through append_json_string; category names and timestamps are put between quotes as
 * they are, so they must never need escaping.
 */
#include "api/torrent_json.hpp"

#include <fmt/format.h>

#include "common/json_text.hpp"

namespace qb::api {

void write_torrent_json(const TorrentSummary& s, std::string& out) {
  // Appends to the same string as the += calls, so the order of the statements is the order of the
  // keys.
  auto it = std::back_inserter(out);
  out += "{\"info_hash\":";
  append_json_string(out, s.info_hash);
  out += ",\"name\":";
  append_json_string(out, s.name);
  fmt::format_to(it, ",\"total_size\":{},\"file_count\":{},\"category\":\"{}\",\"source\":", s.total_size, s.file_count,
                 category_name(s.category));
  append_json_string(out, s.source);
  fmt::format_to(it, ",\"first_seen_at\":\"{}\",\"updated_at\":\"{}\"", format_timestamp(s.first_seen_at, UtcSuffix::z),
                 format_timestamp(s.updated_at, UtcSuffix::z));
  // A list that is present but empty still writes "files":[].
  if (s.files) {
    out += ",\"files\":[";
    bool first = true;
    for (const auto& file : *s.files) {
      if (!first) out += ',';
      first = false;
      out += "{\"path\":";
      append_json_string(out, file.path);
      fmt::format_to(it, ",\"size\":{}}}", file.size);
    }
    out += ']';
  }
  fmt::format_to(it, ",\"seeders\":{},\"leechers\":{}}}", s.seeders, s.leechers);
}

std::string write_torrents_json(const std::vector<TorrentSummary>& summaries) {
  std::string out;
  // An estimate, not a limit: 100 summaries reserve 32064 bytes, and longer output makes the
  // string grow.
  out.reserve(64 + summaries.size() * 320);
  out += '[';
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (i) out += ',';
    write_torrent_json(summaries[i], out);
  }
  out += ']';
  return out;
}

}  // namespace qb::api
