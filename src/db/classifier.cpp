/*
 * Chooses a torrent's category by a fixed series of tests: adult content first, then the kind of
 * file that holds the most bytes, with hints from the name where there are no files or the bytes
 * are not decisive. classify_torrent lower-cases the name once and passes that copy to helpers
 * that compare exact bytes. Extension checks ignore case themselves and take the path as it is. No
 * state is kept between calls.
 */
#include "db/classifier.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "common/ascii.hpp"

namespace qb {
namespace {

// Matched against whole tokens, not substrings, which is why singular and plural are listed
// separately. Entries must be lower-case ASCII letters and digits, or they can never equal a token
// of the lower-cased text.
constexpr std::array<std::string_view, 12> adult_words = {
    "porn",    "porno",    "pornography", "pornographic", "onlyfans", "hentai",
    "blowjob", "blowjobs", "milf",        "milfs",        "orgy",     "threesome",
};

// Film titles that contain a bare "xxx" without being adult content.
constexpr std::array<std::string_view, 9> xxx_title_phrases = {
    "return.of.xander.cage",
    "return of xander cage",
    "state.of.the.union",
    "state of the union",
    "xxx.2002",
    "xxx 2002",
    "xxx (2002)",
    "xxx.trilogy",
    "xxx trilogy",
};

constexpr std::array<std::string_view, 8> image_extensions = {"bmp", "gif",  "tif",  "jpg",
                                                              "png", "webp", "tiff", "jpeg"};
constexpr std::array<std::string_view, 3> audiobook_tokens = {"audiobook", "audiobooks", "narrated"};
// Searched as substrings, so "audio book" can contain a space, which a token cannot.
constexpr std::array<std::string_view, 2> audiobook_substrings = {"audiobook", "audio book"};
constexpr std::array<std::string_view, 3> game_tokens = {"gog", "game", "games"};
constexpr std::array<std::string_view, 3> music_tokens = {"discography", "soundtrack", "album"};

struct ExtensionEntry {
  std::string_view extension;
  FileClass file_class;
};

// Searched from the front without regard to case. An extension longer than max_extension_bytes
// would never be reached, so a longer entry needs that limit raised too.
constexpr std::array<ExtensionEntry, 41> extension_table = {{
    {"ts", FileClass::video},     {"avi", FileClass::video},    {"m4v", FileClass::video},
    {"mkv", FileClass::video},    {"mov", FileClass::video},    {"mp4", FileClass::video},
    {"webm", FileClass::video},   {"aac", FileClass::audio},    {"m4a", FileClass::audio},
    {"mp3", FileClass::audio},    {"ogg", FileClass::audio},    {"wav", FileClass::audio},
    {"flac", FileClass::audio},   {"opus", FileClass::audio},   {"cbr", FileClass::comic},
    {"cbt", FileClass::comic},    {"cbz", FileClass::comic},    {"cb7", FileClass::comic},
    {"azw", FileClass::ebook},    {"pdf", FileClass::ebook},    {"azw3", FileClass::ebook},
    {"djvu", FileClass::ebook},   {"epub", FileClass::ebook},   {"mobi", FileClass::ebook},
    {"apk", FileClass::software}, {"deb", FileClass::software}, {"dmg", FileClass::software},
    {"exe", FileClass::software}, {"iso", FileClass::software}, {"msi", FileClass::software},
    {"pkg", FileClass::software}, {"rpm", FileClass::software}, {"appimage", FileClass::software},
    {"7z", FileClass::archive},   {"gz", FileClass::archive},   {"xz", FileClass::archive},
    {"bz2", FileClass::archive},  {"rar", FileClass::archive},  {"tar", FileClass::archive},
    {"zip", FileClass::archive},  {"zst", FileClass::archive},
}};

// The length of "appimage", the longest extension in the table.
constexpr std::size_t max_extension_bytes = 8;
// Must equal the number of FileClass values, because the class id indexes the byte totals in
// classify_torrent.
constexpr std::size_t file_class_count = 7;

constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Any byte outside ASCII letters and digits ends a token; the bytes of a multi-byte UTF-8 character are all above
// 0x7F, so scanning bytes splits exactly where scanning characters would.
template <class Visit>
bool any_token(std::string_view text, Visit&& visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_ascii_alnum(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && is_ascii_alnum(text[i])) ++i;
    // The run is empty only when the text ends in separators. A visitor that returns true stops
    // the scan, so "a-b" visits "a" and then "b" unless "a" already matched.
    if (i > start && visit(text.substr(start, i - start))) return true;
  }
  return false;
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

template <std::size_t N>
bool has_token_in(std::string_view text, const std::array<std::string_view, N>& list) {
  return any_token(text, [&](std::string_view token) { return is_one_of(token, list); });
}

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& list) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

// Expects lower-cased text. The order matters: an adult word decides at once, even beside a film
// title, while a title phrase only excuses a bare "xxx". So "xxx 2002 1080p" is not adult, but
// "xxx 2002 porn" is.
bool is_adult_lower(std::string_view lower) {
  if (has_token_in(lower, adult_words)) return true;
  if (contains_any(lower, xxx_title_phrases)) return false;
  return has_xxx_token(lower);
}

// Bytes after the last "." of the whole path, or none without a dot.
std::optional<std::string_view> path_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return path.substr(dot + 1);
}

bool is_image_path(std::string_view path) {
  const auto extension = path_extension(path);
  if (!extension) return false;
  return std::any_of(image_extensions.begin(), image_extensions.end(),
                     [&](std::string_view image) { return equals_ignoring_ascii_case(*extension, image); });
}

// A file of size 0 still counts, so that every file weighs something.
std::uint64_t file_weight(const FileRecord& file) { return file.size == 0 ? 1 : file.size; }

// Looks for "s", two digits, "e", two digits anywhere in lower-case text, as in "show.s01e02.mkv".
// It does not ask for a token boundary, and one-digit forms such as "s1e2" do not match. Writing
// the bound as i + 6 <= size keeps texts shorter than six bytes from underflowing.
bool has_episode_mark(std::string_view lower) {
  for (std::size_t i = 0; i + 6 <= lower.size(); ++i) {
    if (lower[i] == 's' && is_ascii_digit(lower[i + 1]) && is_ascii_digit(lower[i + 2]) && lower[i + 3] == 'e' &&
        is_ascii_digit(lower[i + 4]) && is_ascii_digit(lower[i + 5])) {
      return true;
    }
  }
  return false;
}

// With an adult hit, the torrent is adult only when images and videos outweigh everything else.
bool visual_outweighs_rest(std::span<const FileRecord> files) {
  // Sums of 64-bit sizes can exceed 64 bits; 128 bits keep the comparison exact for huge or bogus
  // sizes.
  unsigned __int128 visual = 0;
  unsigned __int128 rest = 0;
  for (const auto& file : files) {
    if (is_image_path(file.path) || extension_class(file.path) == FileClass::video) {
      visual += file_weight(file);
    } else {
      rest += file_weight(file);
    }
  }
  // Strict, so a tie is not adult: 500 bytes of video against a 500-byte archive returns false.
  return rest < visual;
}

}  // namespace

bool has_xxx_token(std::string_view text) {
  return any_token(text, [](std::string_view token) { return token == "xxx"; });
}

bool is_adult_text(std::string_view text) {
  std::string lower;
  assign_ascii_lower(lower, text);
  return is_adult_lower(lower);
}

// The first match wins, so the order is part of the result: "audiobook season 1" is an audiobook,
// and "game s01e02" is video. "season " needs its trailing space, so "season.1" does not match.
std::optional<Category> category_from_name(std::string_view lower_name) {
  if (contains_any(lower_name, audiobook_substrings)) return Category::audiobook;
  if (lower_name.find("season ") != std::string_view::npos) return Category::video;
  if (has_episode_mark(lower_name)) return Category::video;
  if (has_token_in(lower_name, game_tokens)) return Category::game;
  if (has_token_in(lower_name, music_tokens)) return Category::music;
  return std::nullopt;
}

FileClass extension_class(std::string_view path) {
  const auto extension = path_extension(path);
  // One-character and over-long extensions are rejected before the table scan. The dot is searched
  // in the whole path, so "v1.2/readme" yields "2/readme", which is in no entry and ends as other.
  if (!extension || extension->size() < 2 || extension->size() > max_extension_bytes) return FileClass::other;
  for (const auto& entry : extension_table) {
    if (equals_ignoring_ascii_case(*extension, entry.extension)) return entry.file_class;
  }
  return FileClass::other;
}

Category classify_torrent(std::string_view name, std::span<const FileRecord> files) {
  std::string lower_name;
  assign_ascii_lower(lower_name, name);

  bool adult = is_adult_lower(lower_name);
  // File paths are read only when the name gave no hit, and the scan stops at the first adult
  // path.
  if (!adult) {
    std::string lower_path;  // reused for every path
    for (const auto& file : files) {
      assign_ascii_lower(lower_path, file.path);
      if (is_adult_lower(lower_path)) {
        adult = true;
        break;
      }
    }
  }
  // Without files there are no sizes to weigh, so the hit alone decides. With files, a hit that
  // loses the weighing is dropped and the ordinary rules below apply.
  if (adult && (files.empty() || visual_outweighs_rest(files))) return Category::xxx;

  if (files.empty()) return category_from_name(lower_name).value_or(Category::unknown);

  // Total bytes per file class, indexed by the FileClass id.
  std::array<std::uint64_t, file_class_count> buckets{};
  for (const auto& file : files) {
    auto& bucket = buckets[static_cast<std::size_t>(extension_class(file.path))];
    const std::uint64_t weight = file_weight(file);
    // Saturates instead of wrapping: the test asks whether weight exceeds the room left in the
    // bucket. A wrapped total would make the largest class look small.
    bucket = weight > std::numeric_limits<std::uint64_t>::max() - bucket ? std::numeric_limits<std::uint64_t>::max()
                                                                         : bucket + weight;
  }

  // A single audio file is enough here, even if another class holds more bytes, because the name
  // states what the torrent is. Without this test, such a torrent with mostly audio would become
  // music.
  if (buckets[static_cast<std::size_t>(FileClass::audio)] > 0 && has_token_in(lower_name, audiobook_tokens)) {
    return Category::audiobook;
  }

  // max_element keeps the first of equal maxima, which is the earlier class.
  const auto winner = static_cast<FileClass>(std::max_element(buckets.begin(), buckets.end()) - buckets.begin());
  // The file list is not empty and each file weighs at least 1, so the winner has a total above
  // zero. Video, audio, comic and ebook are final; software, archive and other say less about the
  // content, so a name hint overrides them. An .iso whose name contains the token "gog" becomes a
  // game, for example.
  switch (winner) {
    case FileClass::video:
      return Category::video;
    case FileClass::audio:
      return Category::music;
    case FileClass::comic:
      return Category::comic;
    case FileClass::ebook:
      return Category::ebook;
    case FileClass::software:
      return category_from_name(lower_name).value_or(Category::software);
    case FileClass::archive:
      return category_from_name(lower_name).value_or(Category::archive);
    case FileClass::other:
      break;
  }
  return category_from_name(lower_name).value_or(Category::other);
}

}  // namespace qb
