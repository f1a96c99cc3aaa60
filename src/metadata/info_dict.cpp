#include "metadata/info_dict.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/bencode.hpp"
#include "common/utf8.hpp"

namespace qb {

namespace {

constexpr std::string_view invalid_metadata = "invalid torrent metadata";
constexpr std::string_view too_many_files = "torrent has too many files";

// The dictionary is read one value at a time, each file entry on its own, so that it never stands in memory as a
// whole tree and the file count is known before any budget runs out: a dictionary with too many files is refused
// as such. Each value's element budget bounds the memory of that value: room for a second file list of every file
// with many keys and deep paths (hybrid torrents list their files twice), and no more.
bencode::Limits value_limits(std::size_t bytes, std::uint64_t max_files) {
  constexpr std::uint64_t per_file = 32;
  constexpr std::uint64_t base = 65536;
  std::uint64_t elements = max_files > (std::numeric_limits<std::uint64_t>::max() - base) / per_file
                               ? std::numeric_limits<std::uint64_t>::max()
                               : base + per_file * max_files;
  if (elements > std::numeric_limits<std::size_t>::max()) elements = std::numeric_limits<std::size_t>::max();
  // v2 file trees nest one dictionary per directory; the decoder keeps its stack on the heap. The top-level
  // dictionary takes one level.
  return bencode::Limits{255, static_cast<std::size_t>(elements), bytes};
}

// One file entry: a dictionary with a length and a path of any depth.
bencode::Limits file_limits(std::size_t bytes) { return bencode::Limits{254, 65536, bytes}; }

// The value that starts at `pos`, which then moves past it. Errors name the byte in the whole dictionary.
Result<bencode::Value> value_at(std::string_view in, std::size_t& pos, const bencode::Limits& limits) {
  auto prefix = bencode::decode_prefix(in.substr(pos), limits);
  if (!prefix) return Error(fmt::format("{} of the value at byte {}", prefix.error().message(), pos));
  pos = in.size() - prefix->rest.size();
  return std::move(prefix->value);
}

Error syntax_error(std::string_view what, std::size_t pos) {
  return Error(fmt::format("invalid bencode: {} at byte {}", what, pos));
}

// The UTF-8 form of a text key when the dictionary has one as a byte string, else the plain key.
const std::string* text_field(const std::optional<bencode::Value>& plain, const std::optional<bencode::Value>& utf8) {
  if (utf8 && utf8->as_bytes() != nullptr) return utf8->as_bytes();
  return plain ? plain->as_bytes() : nullptr;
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
  std::vector<ParsedFile> files;  // at most the maximum file count
  std::uint64_t file_count = 0;   // entries of the file list, kept or not
};

Result<std::int64_t> length_field(const std::optional<std::int64_t>& length) {
  if (!length) return Error("missing file length");
  if (*length < 0) return Error("negative file length");
  return *length;
}

Result<ParsedFile> parse_file(const bencode::Value& file, std::uint64_t& total) {
  if (file.as_dict() == nullptr) return Error("file entry is not a dictionary");
  std::int64_t length = QB_TRY(length_field(file.find_int("length")));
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
  return ParsedFile{std::move(path), length};
}

// The file list that starts at `pos`: every entry is decoded and counted, the first `max_files` are kept. The
// first fault of a kept entry is answered in `fault`; the rest of the list is still read, so that a syntax error
// anywhere in the dictionary comes first.
Status read_files(std::string_view in, std::size_t& pos, std::uint64_t max_files, ParsedInfo& parsed,
                  std::optional<Error>& fault) {
  ++pos;  // 'l'
  std::uint64_t total = 0;
  while (true) {
    if (pos >= in.size()) return syntax_error("unexpected end of input", pos);
    if (in[pos] == 'e') {
      ++pos;
      return {};
    }
    bencode::Value file = QB_TRY(value_at(in, pos, file_limits(in.size())));
    if (++parsed.file_count > max_files || fault) continue;
    auto kept = parse_file(file, total);
    if (!kept) {
      fault = std::move(kept).error();
      continue;
    }
    parsed.files.push_back(std::move(*kept));
  }
}

// The system's own reading of an info dictionary: a name, and either one length or a list of files with
// lengths and path components. Piece fields and any other keys are not read. Where a key occurs twice, the first
// counts.
Result<ParsedInfo> parse_info(std::string_view in, std::uint64_t max_files, bool name_required) {
  const bencode::Limits limits = value_limits(in.size(), max_files);
  if (in.empty() || in[0] != 'd') {
    QB_TRY(bencode::decode(in, limits));
    return Error("info is not a dictionary");
  }
  ParsedInfo parsed;
  std::optional<bencode::Value> name, name_utf8, length;
  bool has_files = false, files_listed = false;
  std::optional<Error> file_fault;
  std::size_t pos = 1;
  while (true) {
    if (pos >= in.size()) return syntax_error("unexpected end of input", pos);
    if (in[pos] == 'e') break;
    if (in[pos] < '0' || in[pos] > '9') return syntax_error("dictionary key is not a string", pos);
    bencode::Value key_value = QB_TRY(value_at(in, pos, limits));
    const std::string key = std::move(*key_value.as_bytes());  // a digit starts a byte string
    if (key == "files" && !has_files) {
      has_files = true;
      if (pos < in.size() && in[pos] == 'l') {
        files_listed = true;
        QB_TRY(read_files(in, pos, max_files, parsed, file_fault));
        continue;
      }
    }
    bencode::Value value = QB_TRY(value_at(in, pos, limits));
    if (key == "name" && !name) name = std::move(value);
    if (key == "name.utf-8" && !name_utf8) name_utf8 = std::move(value);
    if (key == "length" && !length) length = std::move(value);
  }
  if (pos + 1 != in.size()) return syntax_error("trailing bytes after value", pos + 1);

  const std::string* text = text_field(name, name_utf8);
  if (text == nullptr && name_required) return Error("missing name");
  if (text != nullptr) parsed.name = to_valid_utf8(*text);
  if (!has_files) {
    std::optional<std::int64_t> single;
    if (length && length->as_int()) single = *length->as_int();
    parsed.single_length = QB_TRY(length_field(single));
    return parsed;
  }
  if (!files_listed) return Error("files is not a list");
  if (parsed.file_count == 0) return Error("torrent has no files");
  if (file_fault) return std::move(*file_fault);
  return parsed;
}

}  // namespace

bool is_refused_metadata(const Error& error) {
  return error.message() == invalid_metadata || error.message() == too_many_files;
}

Result<IngestRecord> record_from_info_dict(const InfoHash& info_hash, std::string_view info_bytes,
                                           std::uint64_t max_files) {
  // The bytes are parsed as they are, never re-encoded, so what is read is exactly what was hashed.
  auto parsed = parse_info(info_bytes, max_files, true);
  if (!parsed) return std::move(parsed).error().context(std::string(invalid_metadata));
  IngestRecord record;
  record.info_hash = info_hash;
  record.source = "dht";
  if (parsed->single_length) {
    record.files.push_back(FileRecord{*parsed->name, static_cast<std::uint64_t>(*parsed->single_length)});
  } else {
    if (parsed->file_count > max_files) return Error(std::string(too_many_files));
    record.files.reserve(parsed->files.size());
    for (ParsedFile& f : parsed->files)
      record.files.push_back(FileRecord{std::move(f.path), static_cast<std::uint64_t>(f.length)});
  }
  record.name = std::move(*parsed->name);
  return record;
}

Result<InfoListing> list_info_files(std::string_view info_bytes, std::uint64_t max_files) {
  auto parsed = parse_info(info_bytes, max_files, false);
  if (!parsed) return std::move(parsed).error().context(std::string(invalid_metadata));
  InfoListing listing;
  if (parsed->single_length) {
    listing.files.push_back(FileRecord{parsed->name.value_or(""), static_cast<std::uint64_t>(*parsed->single_length)});
  } else {
    if (parsed->file_count > max_files) return Error(std::string(too_many_files));
    listing.files.reserve(parsed->files.size());
    for (ParsedFile& f : parsed->files)
      listing.files.push_back(FileRecord{std::move(f.path), static_cast<std::uint64_t>(f.length)});
  }
  listing.name = std::move(parsed->name);
  return listing;
}

}  // namespace qb
