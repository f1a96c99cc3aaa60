// Info dictionaries as peers send them: the metadata fetcher's reader, the preview's listing and the metainfo check
// of stored torrents.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/assert.hpp"
#include "common/info_dict_reader.hpp"
#include "common/info_listing.hpp"
#include "common/metainfo.hpp"
#include "common/utf8.hpp"
#include "metadata/info_dict.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  std::string_view info(reinterpret_cast<const char*>(data), size);
  InfoHash info_hash;
  info_hash.bytes.fill(0xab);
  for (std::uint64_t max_files : {std::uint64_t{10000}, std::uint64_t{3}}) {
    auto record = record_from_info_dict(info_hash, info, max_files);
    if (record) {
      QB_ASSERT(!record->files.empty() && record->files.size() <= std::max<std::uint64_t>(max_files, 1));
      QB_ASSERT(is_valid_utf8(record->name));
      for (const FileRecord& f : record->files) QB_ASSERT(is_valid_utf8(f.path));
    } else {
      QB_ASSERT(is_refused_metadata(record.error()));
    }
    // The listing reads the name by the same rule, only without requiring it.
    auto listing = list_info_files(info, max_files);
    if (record) QB_ASSERT(listing && listing->name == record->name && listing->files == record->files);
    if (!listing) QB_ASSERT(listing.error().kind<InfoPart>().has_value());
  }
  if (auto checked = validate_metainfo(info); !checked) QB_ASSERT(checked.error().kind<InfoPart>().has_value());
  // One reader: what the bootstrap check accepts, the record takes as well (its rules add the engine's).
  if (metainfo_from_info(info)) {
    QB_ASSERT(record_from_info_dict(info_hash, info, UINT64_MAX).has_value());
  }
  return 0;
}
