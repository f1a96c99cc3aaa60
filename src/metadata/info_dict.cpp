#include "metadata/info_dict.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/bencode.hpp"
#include "common/utf8.hpp"

namespace qb {

namespace {

// The decoder builds the whole tree, so its element budget is what bounds the memory a dictionary can make us
// spend: room for every file with many keys and deep paths (hybrid torrents list their files twice), and no more.
bencode::Limits info_limits(std::size_t bytes, std::uint64_t max_files) {
  constexpr std::uint64_t per_file = 32;
  constexpr std::uint64_t base = 65536;
  std::uint64_t elements = max_files > (std::numeric_limits<std::uint64_t>::max() - base) / per_file
                               ? std::numeric_limits<std::uint64_t>::max()
                               : base + per_file * max_files;
  if (elements > std::numeric_limits<std::size_t>::max()) elements = std::numeric_limits<std::size_t>::max();
  // v2 file trees nest one dictionary per directory; the decoder keeps its stack on the heap.
  return bencode::Limits{256, static_cast<std::size_t>(elements), bytes};
}

// The UTF-8 form of a text key when the dictionary has one as a byte string, else the plain key.
const std::string* text_field(const bencode::Value& dict, std::string_view key, std::string_view utf8_key) {
  if (const bencode::Value* v = dict.find(utf8_key); v != nullptr && v->as_bytes() != nullptr) return v->as_bytes();
  if (const bencode::Value* v = dict.find(key); v != nullptr) return v->as_bytes();
  return nullptr;
}

const bencode::List* path_field(const bencode::Value& file) {
  if (const bencode::List* l = file.find_list("path.utf-8")) return l;
  return file.find_list("path");
}

struct ParsedFile {
  std::string path;
  std::int64_t length = 0;
};

struct ParsedInfo {
  std::optional<std::string> name;
  std::optional<std::int64_t> single_length;
  std::vector<ParsedFile> files;
};

Result<std::int64_t> length_field(const bencode::Value& dict) {
  std::optional<std::int64_t> length = dict.find_int("length");
  if (!length) return Error("missing file length");
  if (*length < 0) return Error("negative file length");
  return *length;
}

// The system's own reading of an info dictionary: a name, and either one length or a list of files with
// lengths and path components. Piece fields and any other keys are not read.
Result<ParsedInfo> parse_info(std::string_view info_bytes, std::uint64_t max_files) {
  bencode::Value info = QB_TRY(bencode::decode(info_bytes, info_limits(info_bytes.size(), max_files)));
  if (info.as_dict() == nullptr) return Error("info is not a dictionary");
  ParsedInfo parsed;
  const std::string* name = text_field(info, "name", "name.utf-8");
  if (name != nullptr) parsed.name = to_valid_utf8(*name);

  const bencode::Value* files = info.find("files");
  if (files == nullptr) {
    parsed.single_length = QB_TRY(length_field(info));
    return parsed;
  }
  if (files->as_list() == nullptr) return Error("files is not a list");
  if (files->as_list()->empty()) return Error("torrent has no files");
  std::uint64_t total = 0;
  parsed.files.reserve(std::min<std::size_t>(files->as_list()->size(), max_files));
  for (const bencode::Value& file : *files->as_list()) {
    if (file.as_dict() == nullptr) return Error("file entry is not a dictionary");
    std::int64_t length = QB_TRY(length_field(file));
    // No real torrent holds more than 2^63 - 1 bytes; a larger sum is a forged dictionary.
    total += static_cast<std::uint64_t>(length);
    if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Error("total size out of range");
    const bencode::List* components = path_field(file);
    if (components == nullptr) return Error("missing file path");
    std::string path;
    bool first = true;
    for (const bencode::Value& component : *components) {
      if (component.as_bytes() == nullptr) return Error("file path component is not a byte string");
      if (!first) path += '/';
      first = false;
      path += to_valid_utf8(*component.as_bytes());
    }
    parsed.files.push_back(ParsedFile{std::move(path), length});
  }
  return parsed;
}

}  // namespace

Result<IngestRecord> record_from_info_dict(const InfoHash& info_hash, std::string_view info_bytes,
                                           std::uint64_t max_files) {
  // The bytes are parsed as they are, never re-encoded, so what is read is exactly what was hashed.
  auto parsed = parse_info(info_bytes, max_files);
  if (!parsed) return std::move(parsed).error().context("invalid torrent metadata");
  if (!parsed->name) return Error("missing name").context("invalid torrent metadata");
  IngestRecord record;
  record.info_hash = info_hash;
  record.source = "dht";
  if (parsed->single_length) {
    record.files.push_back(FileRecord{*parsed->name, static_cast<std::uint64_t>(*parsed->single_length)});
  } else {
    if (parsed->files.size() > max_files) return Error("torrent has too many files");
    record.files.reserve(parsed->files.size());
    for (ParsedFile& f : parsed->files)
      record.files.push_back(FileRecord{std::move(f.path), static_cast<std::uint64_t>(f.length)});
  }
  record.name = std::move(*parsed->name);
  return record;
}

Result<InfoListing> list_info_files(std::string_view info_bytes, std::uint64_t max_files) {
  auto parsed = parse_info(info_bytes, max_files);
  if (!parsed) return std::move(parsed).error().context("invalid torrent metadata");
  InfoListing listing;
  if (parsed->single_length) {
    listing.files.push_back(FileRecord{parsed->name.value_or(""), static_cast<std::uint64_t>(*parsed->single_length)});
  } else {
    if (parsed->files.size() > max_files) return Error("torrent has too many files");
    for (ParsedFile& f : parsed->files)
      listing.files.push_back(FileRecord{std::move(f.path), static_cast<std::uint64_t>(f.length)});
  }
  listing.name = std::move(parsed->name);
  return listing;
}

}  // namespace qb
