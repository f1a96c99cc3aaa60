/*
 * Decides whether a bencoded torrent document is acceptable. It decodes the whole document, finds
 * the info dictionary and has the shared reader check that under the engine's rules. The reader
 * reports which part it refused, and that part selects the message the caller sees.
 */
#include "db/detail/metainfo.hpp"

#include "common/bencode.hpp"
#include "common/info_dict_reader.hpp"

namespace qb {

namespace {

Error missing(std::string_view field) {
  return Error("missing or invalid `" + std::string(field) + "` in info dictionary");
}

// The reader's refusal in this check's own words.
Error worded(InfoPart part, Error error) {
  // There is no default case, so a compiler can warn when a new part has no wording; the return
  // below covers values outside the enum.
  switch (part) {
    case InfoPart::syntax:
      return error;
    case InfoPart::dictionary:
      return Error("missing info dictionary");
    case InfoPart::name:
      return missing("name");
    case InfoPart::length:
      return missing("length");
    case InfoPart::files:
      return missing("files");
    case InfoPart::path:
      return missing("path");
    case InfoPart::total_size:
      return Error("torrent size overflows");
    case InfoPart::piece_length:
      return missing("piece length");
    case InfoPart::pieces:
      return missing("pieces");
    case InfoPart::piece_count:
      return Error("piece hashes do not match the torrent size");
  }
  return error;
}

}  // namespace

Status validate_metainfo(std::string_view torrent_bytes) {
  // Depth as deep as any real file tree needs; counts and size are bounded by the input itself.
  bencode::Value root = QB_TRY(bencode::decode(torrent_bytes, {64, torrent_bytes.size(), torrent_bytes.size()}));
  if (root.as_dict() == nullptr) return Error("metainfo is not a dictionary");
  const bencode::Value* info = root.find("info");
  if (info == nullptr || info->as_dict() == nullptr) return Error("missing info dictionary");

  InfoDictRules rules;
  rules.engine_loadable = true;
  // Starts as syntax so that an error for which the reader names no part keeps its own message.
  InfoPart part = InfoPart::syntax;
  // The reader gets the dictionary's raw bytes as a slice of the input; the decoded tree only
  // serves to locate them.
  auto read = read_info_dict(info->span_in(torrent_bytes), rules, &part);
  if (!read) return worded(part, std::move(read).error());
  return {};
}

}  // namespace qb
