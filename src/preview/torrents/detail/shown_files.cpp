/*
 * Lists a torrent's files without pad files, stripping the leading torrent folder from paths that
 * have it.
 */
#include "preview/torrents/detail/shown_files.hpp"

#include <string>

#include <libtorrent/file_storage.hpp>

namespace qb::preview::detail {

ShownFiles shown_files(const lt::file_storage& files) {
  const std::string root = files.name() + "/";
  ShownFiles out;
  for (auto index : files.file_range()) {
    if (files.pad_file_at(index)) continue;
    std::string path = files.file_path(index);
    if (path.starts_with(root)) path.erase(0, root.size());
    out.files.push_back(FileRecord{std::move(path), static_cast<std::uint64_t>(files.file_size(index))});
    // Pushed together with the record so both vectors share positions; skipped pad files make the
    // engine's index run ahead.
    out.engine_index.push_back(static_cast<int>(index));
  }
  return out;
}

}  // namespace qb::preview::detail
