#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/timestamp.hpp"

namespace qb {

struct CorpusFile {
  std::string path;  // components joined with "/"; a single-file torrent's one path is its name
  uint64_t size = 0;
};

// One generated torrent, shaped like what the crawler meets on the DHT.
struct CorpusTorrent {
  std::array<uint8_t, 20> info_hash{};
  std::string name;
  std::vector<CorpusFile> files;  // empty for a torrent known only by its magnet link
  uint64_t total_size = 0;        // sum of the file sizes
  std::string_view category;      // lower-case category name the name and files were built to classify as
  uint32_t seeders = 0;
  uint32_t leechers = 0;
  Timestamp first_seen;
};

// The same (seed, index) gives the same torrent on every run and platform, so any slice of a corpus can be
// generated on its own and in parallel. Info hashes never repeat within one seed.
CorpusTorrent generate_torrent(uint64_t seed, uint64_t index);

std::string info_hash_hex(const std::array<uint8_t, 20>& hash);

// Appends the torrent as one summary-import line, line feed included.
void append_summary_line(std::string& out, const CorpusTorrent& torrent);

}  // namespace qb
