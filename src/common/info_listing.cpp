/*
 * Reduces a parsed info dictionary to its name and files, refusing one that lists more files than
 * the caller takes.
 */
#include "common/info_listing.hpp"

#include <utility>

#include "common/info_dict_reader.hpp"

namespace qb {

Result<InfoListing> list_info_files(std::string_view info_bytes, std::uint64_t max_files, bool name_required) {
  InfoDictRules rules;
  rules.max_files = max_files;
  rules.name_required = name_required;
  auto info = read_info_dict(info_bytes, rules);
  if (!info) return std::move(info).error().context("invalid torrent metadata");
  // The count includes entries the reader decoded but did not keep, so an overlong list shows here
  // although `files` stops at `max_files`.
  if (!info->single_file && info->file_count > max_files) {
    return Error("torrent has too many files").with_kind(InfoPart::file_count);
  }
  return InfoListing{std::move(info->name), std::move(info->files)};
}

}  // namespace qb
