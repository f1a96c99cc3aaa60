#include "common/info_dict_reader.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/bencode.hpp"
#include "common/utf8.hpp"

namespace qb {

namespace {

// No torrent holds more than 2^63 - 1 bytes (the database and the engine count sizes in signed 64 bits); a larger
// sum is a forged dictionary.
constexpr auto max_total_size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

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

class Reader {
 public:
  Reader(std::string_view in, const InfoDictRules& rules) : in_(in), rules_(rules) {}

  Result<InfoDict> read();

 private:
  static Error refuse(InfoPart part, std::string text) { return Error(std::move(text)).with_kind(part); }
  Error syntax_error(std::string_view what, std::size_t pos) {
    return refuse(InfoPart::syntax, fmt::format("invalid bencode: {} at byte {}", what, pos));
  }

  // The value that starts at `pos_`, which then moves past it. Errors name the byte in the whole dictionary.
  Result<bencode::Value> value(const bencode::Limits& limits) {
    auto prefix = bencode::decode_prefix(in_.substr(pos_), limits);
    if (!prefix)
      return refuse(InfoPart::syntax, fmt::format("{} of the value at byte {}", prefix.error().message(), pos_));
    pos_ = in_.size() - prefix->rest.size();
    return std::move(prefix->value);
  }

  Result<std::uint64_t> length_field(const std::optional<std::int64_t>& length) {
    if (!length) return refuse(InfoPart::length, "missing file length");
    if (*length < 0) return refuse(InfoPart::length, "negative file length");
    return static_cast<std::uint64_t>(*length);
  }

  Result<std::string> path_text(const bencode::List& components) {
    std::string path;
    bool first = true;
    for (const bencode::Value& component : components) {
      if (component.as_bytes() == nullptr) {
        return refuse(InfoPart::path, "file path component is not a byte string");
      }
      if (!first) path += '/';
      first = false;
      path += to_valid_utf8(*component.as_bytes());
    }
    return path;
  }

  Result<FileRecord> file(const bencode::Value& entry);
  Status files();

  std::string_view in_;
  const InfoDictRules& rules_;
  std::size_t pos_ = 0;
  InfoDict info_;
  std::optional<Error> file_fault_;
};

// A file entry: a length and a "path" list of byte strings; the text comes from "path.utf-8" when that is a list
// (of byte strings as well).
Result<FileRecord> Reader::file(const bencode::Value& entry) {
  if (entry.as_dict() == nullptr) return refuse(InfoPart::files, "file entry is not a dictionary");
  FileRecord file;
  file.size = QB_TRY(length_field(entry.find_int("length")));
  info_.total_size += file.size;  // two values below 2^63 cannot wrap
  if (info_.total_size > max_total_size) return refuse(InfoPart::total_size, "total size out of range");
  const bencode::List* plain = entry.find_list("path");
  if (plain == nullptr) return refuse(InfoPart::path, "missing file path");
  file.path = QB_TRY(path_text(*plain));
  const bencode::List* components = plain;
  if (const bencode::List* utf8 = entry.find_list("path.utf-8")) {
    components = utf8;
    file.path = QB_TRY(path_text(*utf8));
  }
  if (rules_.engine_loadable && components->empty()) return refuse(InfoPart::path, "file path has no components");
  return file;
}

// The file list that starts at `pos_`: every entry is decoded and counted, the first `max_files` are kept. The
// first fault of a kept entry is kept for later; the rest of the list is still read, so that a syntax error
// anywhere in the dictionary comes first.
Status Reader::files() {
  ++pos_;  // 'l'
  while (true) {
    if (pos_ >= in_.size()) return syntax_error("unexpected end of input", pos_);
    if (in_[pos_] == 'e') {
      ++pos_;
      return {};
    }
    bencode::Value entry = QB_TRY(value(file_limits(in_.size())));
    if (++info_.file_count > rules_.max_files || file_fault_) continue;
    auto kept = file(entry);
    if (!kept) {
      file_fault_ = std::move(kept).error();
      continue;
    }
    info_.files.push_back(std::move(*kept));
  }
}

Result<InfoDict> Reader::read() {
  const bencode::Limits limits = value_limits(in_.size(), rules_.max_files);
  if (in_.empty() || in_[0] != 'd') {
    if (auto decoded = bencode::decode(in_, limits); !decoded) {
      return std::move(decoded).error().with_kind(InfoPart::syntax);
    }
    return refuse(InfoPart::dictionary, "info is not a dictionary");
  }
  std::optional<bencode::Value> name, name_utf8, length, piece_length, pieces;
  bool has_files = false, files_listed = false;
  pos_ = 1;
  while (true) {
    if (pos_ >= in_.size()) return syntax_error("unexpected end of input", pos_);
    if (in_[pos_] == 'e') break;
    if (in_[pos_] < '0' || in_[pos_] > '9') return syntax_error("dictionary key is not a string", pos_);
    bencode::Value key_value = QB_TRY(value(limits));
    const std::string key = std::move(*key_value.as_bytes());  // a digit starts a byte string
    if (key == "files" && !has_files) {
      has_files = true;
      if (pos_ < in_.size() && in_[pos_] == 'l') {
        files_listed = true;
        QB_TRY(files());
        continue;
      }
    }
    bencode::Value v = QB_TRY(value(limits));
    auto keep_first = [&](std::string_view wanted, std::optional<bencode::Value>& slot) {
      if (key == wanted && !slot) slot = std::move(v);
    };
    keep_first("name", name);
    keep_first("name.utf-8", name_utf8);
    keep_first("length", length);
    keep_first("piece length", piece_length);
    keep_first("pieces", pieces);
  }
  if (pos_ + 1 != in_.size()) return syntax_error("trailing bytes after value", pos_ + 1);

  if (name && name->as_bytes() != nullptr) {
    const std::string* text = name_utf8 && name_utf8->as_bytes() != nullptr ? name_utf8->as_bytes() : name->as_bytes();
    info_.name = to_valid_utf8(*text);
  } else if (rules_.name_required) {
    return refuse(InfoPart::name, "missing name");
  }
  if (rules_.engine_loadable) {
    if (!piece_length || piece_length->as_int() == nullptr || *piece_length->as_int() <= 0) {
      return refuse(InfoPart::piece_length, "missing piece length");
    }
    if (!pieces || pieces->as_bytes() == nullptr || pieces->as_bytes()->size() % 20 != 0) {
      return refuse(InfoPart::pieces, "piece hashes are not 20-byte hashes");
    }
  }
  if (!has_files) {
    std::optional<std::int64_t> single;
    if (length && length->as_int()) single = *length->as_int();
    const std::uint64_t size = QB_TRY(length_field(single));
    info_.single_file = true;
    info_.file_count = 1;
    info_.total_size = size;
    info_.files.push_back(FileRecord{info_.name.value_or(""), size});
  } else {
    if (!files_listed) return refuse(InfoPart::files, "files is not a list");
    if (info_.file_count == 0) return refuse(InfoPart::files, "torrent has no files");
    if (file_fault_) return std::move(*file_fault_);
  }
  if (rules_.engine_loadable && info_.file_count <= rules_.max_files) {
    const auto step = static_cast<std::uint64_t>(*piece_length->as_int());
    const std::uint64_t expected = info_.total_size / step + (info_.total_size % step != 0 ? 1 : 0);
    if (pieces->as_bytes()->size() / 20 != expected) {
      return refuse(InfoPart::piece_count, "piece hashes do not match the torrent size");
    }
  }
  return std::move(info_);
}

}  // namespace

Result<InfoDict> read_info_dict(std::string_view info, const InfoDictRules& rules) {
  return Reader(info, rules).read();
}

}  // namespace qb
