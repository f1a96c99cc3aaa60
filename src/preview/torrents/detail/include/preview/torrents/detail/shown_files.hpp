#pragma once

#include <vector>

#include <libtorrent/fwd.hpp>

#include "common/file_record.hpp"

namespace qb::preview::detail {

// A torrent's files as the preview shows them: in the engine's order, with the paths libtorrent stores them under
// (below the torrent's folder, which a multi-file torrent's paths begin with), without the pad files (BEP 47) that
// align a hybrid torrent's files to pieces. `engine_index` holds each shown file's index in the engine.
struct ShownFiles {
  std::vector<FileRecord> files;
  std::vector<int> engine_index;
};
ShownFiles shown_files(const lt::file_storage& files);

}  // namespace qb::preview::detail
