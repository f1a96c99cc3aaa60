#include "db/detail/metainfo.hpp"

#include <limits>

#include "common/bencode.hpp"

namespace qb {

namespace {

Error missing(std::string_view field) {
  return Error("missing or invalid `" + std::string(field) + "` in info dictionary");
}

Result<std::int64_t> file_length(const bencode::Value& holder) {
  const bencode::Value* length = holder.find("length");
  if (length == nullptr || length->as_int() == nullptr || *length->as_int() < 0) return missing("length");
  return *length->as_int();
}

}  // namespace

Status validate_metainfo(std::string_view torrent_bytes) {
  // Depth as deep as any real file tree needs; counts and size are bounded by the input itself.
  bencode::Value root = QB_TRY(bencode::decode(torrent_bytes, {64, torrent_bytes.size(), torrent_bytes.size()}));
  if (root.as_dict() == nullptr) return Error("metainfo is not a dictionary");
  const bencode::Value* info = root.find("info");
  if (info == nullptr || info->as_dict() == nullptr) return Error("missing info dictionary");

  const bencode::Value* name = info->find("name");
  if (name == nullptr || name->as_bytes() == nullptr) return missing("name");
  const bencode::Value* piece_length = info->find("piece length");
  if (piece_length == nullptr || piece_length->as_int() == nullptr || *piece_length->as_int() <= 0) {
    return missing("piece length");
  }
  const bencode::Value* pieces = info->find("pieces");
  if (pieces == nullptr || pieces->as_bytes() == nullptr || pieces->as_bytes()->size() % 20 != 0) {
    return missing("pieces");
  }

  std::uint64_t total = 0;
  if (const bencode::Value* files = info->find("files")) {
    const bencode::List* list = files->as_list();
    if (list == nullptr || list->empty()) return missing("files");
    for (const auto& file : *list) {
      if (file.as_dict() == nullptr) return missing("files");
      auto length = static_cast<std::uint64_t>(QB_TRY(file_length(file)));
      const bencode::Value* path = file.find("path");
      if (path == nullptr || path->as_list() == nullptr || path->as_list()->empty()) return missing("path");
      for (const auto& component : *path->as_list()) {
        if (component.as_bytes() == nullptr) return missing("path");
      }
      if (length > std::numeric_limits<std::uint64_t>::max() - total) return Error("torrent size overflows");
      total += length;
    }
  } else {
    total = static_cast<std::uint64_t>(QB_TRY(file_length(*info)));
  }

  auto step = static_cast<std::uint64_t>(*piece_length->as_int());
  std::uint64_t expected_pieces = total / step + (total % step != 0 ? 1 : 0);
  if (pieces->as_bytes()->size() / 20 != expected_pieces) return Error("piece hashes do not match the torrent size");
  return {};
}

}  // namespace qb
