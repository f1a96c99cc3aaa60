/*
 * Checks torrent metainfo in two steps: a bencode decode of the whole document finds the "info"
 * dictionary, then read_info_dict judges that dictionary's own bytes. Both public functions go
 * through check_metainfo, and the reader's refusals pass through worded(), which may swap the text
 * but keeps the InfoPart. Success carries no parsed data, only the verdict or the assembled
 * document.
 */
#include "common/metainfo.hpp"

#include <optional>
#include <string>
#include <utility>

#include "common/bencode.hpp"
#include "common/info_dict_reader.hpp"

namespace qb {

namespace {

std::string missing(std::string_view field) {
  return "missing or invalid `" + std::string(field) + "` in info dictionary";
}

// The reader's refusal in this check's own words, of the same kind.
Error worded(Error error) {
  const std::optional<InfoPart> part = error.kind<InfoPart>();
  // An error without an InfoPart gives nothing to choose a wording by, so it leaves unchanged.
  if (!part) return error;
  auto reworded = [&](std::string text) { return Error(std::move(text)).with_kind(*part); };
  switch (*part) {
    case InfoPart::syntax:
    case InfoPart::file_count:  // the reader keeps every file here
      return error;
    case InfoPart::dictionary:
      return reworded("missing info dictionary");
    case InfoPart::name:
      return reworded(missing("name"));
    case InfoPart::length:
      return reworded(missing("length"));
    case InfoPart::files:
      return reworded(missing("files"));
    case InfoPart::path:
      return reworded(missing("path"));
    case InfoPart::total_size:
      return reworded("torrent size overflows");
    case InfoPart::piece_length:
      return reworded(missing("piece length"));
    case InfoPart::pieces:
      return reworded(missing("pieces"));
    case InfoPart::piece_count:
      return reworded("piece hashes do not match the torrent size");
  }
  // The switch has no default, so a value outside its cases ends here and keeps the reader's text.
  return error;
}

// `info_length`, when given, is the length the info dictionary must span.
Status check_metainfo(std::string_view torrent_bytes, std::optional<std::size_t> info_length) {
  // Depth as deep as any real file tree needs; counts and size are bounded by the input itself.
  auto decoded = bencode::decode(torrent_bytes, {64, torrent_bytes.size(), torrent_bytes.size()});
  if (!decoded) return std::move(decoded).error().with_kind(InfoPart::syntax);
  if (decoded->as_dict() == nullptr) return Error("metainfo is not a dictionary").with_kind(InfoPart::dictionary);
  const bencode::Value* info = decoded->find("info");
  if (info == nullptr || info->as_dict() == nullptr) {
    return Error("missing info dictionary").with_kind(InfoPart::dictionary);
  }
  const std::string_view info_bytes = info->span_in(torrent_bytes);
  // With "de1:x1:y" as the info bytes, the wrapped text is still one well-formed dictionary, but
  // its "info" spans 2 bytes of the 8 given and is refused.
  if (info_length && info_bytes.size() != *info_length) {
    return Error("trailing bytes after info dictionary").with_kind(InfoPart::syntax);
  }

  InfoDictRules rules;
  rules.engine_loadable = true;
  auto read = read_info_dict(info_bytes, rules);
  if (!read) return worded(std::move(read).error());
  return {};
}

}  // namespace

Status validate_metainfo(std::string_view torrent_bytes) { return check_metainfo(torrent_bytes, std::nullopt); }

Result<std::string> metainfo_from_info(std::string_view info_bytes) {
  std::string torrent;
  // Room for the 7 bytes of "d4:info" and the closing 'e'.
  torrent.reserve(info_bytes.size() + 8);
  torrent += "d4:info";
  torrent += info_bytes;
  torrent += 'e';
  QB_TRY(check_metainfo(torrent, info_bytes.size()));
  return torrent;
}

}  // namespace qb
