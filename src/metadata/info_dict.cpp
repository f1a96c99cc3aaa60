#include "metadata/info_dict.hpp"

#include <string>

#include "common/info_dict_reader.hpp"

namespace qb {

namespace {

constexpr std::string_view invalid_metadata = "invalid torrent metadata";
constexpr std::string_view too_many_files = "torrent has too many files";

// The files of a read dictionary, or the refusal of a file list longer than `max_files`.
Result<std::vector<FileRecord>> file_records(InfoDict& info, std::uint64_t max_files) {
  if (!info.single_file && info.file_count > max_files) return Error(std::string(too_many_files));
  std::vector<FileRecord> files;
  files.reserve(info.files.size());
  for (InfoFile& f : info.files) files.push_back(FileRecord{std::move(f.path), f.length});
  return files;
}

}  // namespace

bool is_refused_metadata(const Error& error) {
  return error.message() == invalid_metadata || error.message() == too_many_files;
}

Result<IngestRecord> record_from_info_dict(const InfoHash& info_hash, std::string_view info_bytes,
                                           std::uint64_t max_files) {
  // The bytes are read as they are, never re-encoded, so what is read is exactly what was hashed.
  auto info = read_info_dict(info_bytes, InfoDictRules{max_files, true, false});
  if (!info) return std::move(info).error().context(std::string(invalid_metadata));
  IngestRecord record;
  record.info_hash = info_hash;
  record.source = "dht";
  record.files = QB_TRY(file_records(*info, max_files));
  record.name = std::move(*info->name);
  return record;
}

Result<InfoListing> list_info_files(std::string_view info_bytes, std::uint64_t max_files) {
  auto info = read_info_dict(info_bytes, InfoDictRules{max_files, false, false});
  if (!info) return std::move(info).error().context(std::string(invalid_metadata));
  InfoListing listing;
  listing.files = QB_TRY(file_records(*info, max_files));
  listing.name = std::move(info->name);
  return listing;
}

}  // namespace qb
