#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/file_record.hpp"
#include "db/category.hpp"

namespace qb {

// The class of one file by its extension. The order is the classifier's tie-break order.
enum class FileClass : std::uint8_t {
  video = 0,
  audio = 1,
  comic = 2,
  ebook = 3,
  software = 4,
  archive = 5,
  other = 6,
};

// Picks the category of a torrent from its name and file list. Pure; any thread.
Category classify_torrent(std::string_view name, std::span<const FileRecord> files);

// True when the text holds an adult word as a token, or a bare "xxx" token that no known film title explains.
// Letters are compared after ASCII lower-casing.
bool is_adult_text(std::string_view text);

// The category that a lower-case torrent name alone suggests (`audiobook`, `video`, `game` or `music`), or none.
std::optional<Category> category_from_name(std::string_view lower_name);

// The class of a file by the text after the last "." of its whole path, compared ASCII case-insensitively.
FileClass extension_class(std::string_view path);

// True when some maximal run of ASCII letters and digits is exactly "xxx" (case-sensitive).
bool has_xxx_token(std::string_view text);

}  // namespace qb
