#pragma once

#include <string>
#include <vector>

#include "db/torrent_summary.hpp"

namespace qb::api {

// Appends one compact JSON object for `summary`, keys in their fixed order; "files" only when the summary
// carries a file list.
void write_torrent_json(const TorrentSummary& summary, std::string& out);

// "[" the objects joined by "," "]".
std::string write_torrents_json(const std::vector<TorrentSummary>& summaries);

}  // namespace qb::api
