#pragma once

#include <cstdint>
#include <string>

namespace qb {

// One file of a torrent: its path with components joined by "/", and its size in bytes.
struct FileRecord {
  std::string path;
  std::uint64_t size = 0;

  friend bool operator==(const FileRecord&, const FileRecord&) = default;
};

}  // namespace qb
