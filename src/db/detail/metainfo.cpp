#include "db/detail/metainfo.hpp"

#include <limits>

#include "db/detail/bencode.hpp"

namespace qb {

namespace {

Error missing(std::string_view field) {
  return Error("missing or invalid `" + std::string(field) + "` in info dictionary");
}

Result<std::int64_t> file_length(const db_bencode::Value& holder) {
  const db_bencode::Value* length = holder.find("length");
  if (length == nullptr || length->as_int() == nullptr || *length->as_int() < 0) return missing("length");
  return *length->as_int();
}

}  // namespace

Status validate_metainfo(std::string_view torrent_bytes) {
  db_bencode::Value root = QB_TRY(db_bencode::decode(torrent_bytes));
  if (root.as_dict() == nullptr) return Error("metainfo is not a dictionary");
  const db_bencode::Value* info = root.find("info");
  if (info == nullptr || info->as_dict() == nullptr) return Error("missing info dictionary");

  const db_bencode::Value* name = info->find("name");
  if (name == nullptr || name->as_string() == nullptr) return missing("name");
  const db_bencode::Value* piece_length = info->find("piece length");
  if (piece_length == nullptr || piece_length->as_int() == nullptr || *piece_length->as_int() <= 0) {
    return missing("piece length");
  }
  const db_bencode::Value* pieces = info->find("pieces");
  if (pieces == nullptr || pieces->as_string() == nullptr || pieces->as_string()->size() % 20 != 0) {
    return missing("pieces");
  }

  std::uint64_t total = 0;
  if (const db_bencode::Value* files = info->find("files")) {
    const db_bencode::List* list = files->as_list();
    if (list == nullptr || list->empty()) return missing("files");
    for (const auto& file : *list) {
      if (file.as_dict() == nullptr) return missing("files");
      auto length = static_cast<std::uint64_t>(QB_TRY(file_length(file)));
      const db_bencode::Value* path = file.find("path");
      if (path == nullptr || path->as_list() == nullptr || path->as_list()->empty()) return missing("path");
      for (const auto& component : *path->as_list()) {
        if (component.as_string() == nullptr) return missing("path");
      }
      if (length > std::numeric_limits<std::uint64_t>::max() - total) return Error("torrent size overflows");
      total += length;
    }
  } else {
    total = static_cast<std::uint64_t>(QB_TRY(file_length(*info)));
  }

  auto step = static_cast<std::uint64_t>(*piece_length->as_int());
  std::uint64_t expected_pieces = total / step + (total % step != 0 ? 1 : 0);
  if (pieces->as_string()->size() / 20 != expected_pieces) return Error("piece hashes do not match the torrent size");
  return {};
}

}  // namespace qb
