/*
 * Decides which bytes of a file a request gets and under which headers they are sent. parse_range
 * turns a Range header and the file's length into inclusive offsets or an error reply. Separately,
 * content_headers goes from path to extension to media type, then chooses between showing the file
 * inline and forcing a download. Both work on their arguments alone and keep no state.
 */
#include "preview/range.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "api/form.hpp"
#include "common/ascii.hpp"

namespace qb::preview {

namespace {

PreviewErrorReply bad(std::string text) { return {400, std::move(text), std::nullopt}; }

}  // namespace

std::variant<ByteRange, PreviewErrorReply> parse_range(std::optional<std::string_view> header, std::uint64_t length) {
  // Checked first because `length - 1` below would wrap around for an empty file.
  if (length == 0) return bad("cannot stream an empty file");
  if (!header) return ByteRange{0, length - 1, false};
  if (!is_field_value_text(*header)) return bad("invalid Range header");
  if (!header->starts_with("bytes=")) return bad("only bytes ranges are supported");
  std::string_view spec = header->substr(6);
  if (spec.find(',') != std::string_view::npos) return bad("multiple ranges are not supported");
  // Split at the first dash. For a file of 1000 bytes, `bytes=0-499` gives 0 to 499, `bytes=500-`
  // gives 500 to 999, and `bytes=-200` gives 800 to 999.
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return bad("invalid byte range");
  std::string_view a = spec.substr(0, dash);
  std::string_view b = spec.substr(dash + 1);
  std::uint64_t start = 0;
  std::uint64_t end = length - 1;
  if (!a.empty()) {
    auto first = api::parse_u64_field(a);
    if (!first) return bad("invalid range start");
    start = *first;
    if (!b.empty()) {
      auto last = api::parse_u64_field(b);
      if (!last) return bad("invalid range end");
      // An end past the file is cut to the last byte, not refused: with 1000 bytes, `900-5000`
      // gives 900 to 999.
      end = std::min(*last, length - 1);
    }
  } else {
    auto suffix = api::parse_u64_field(b);
    if (!suffix) return bad("invalid suffix range");
    if (*suffix == 0) return bad("range cannot be empty");
    // A suffix longer than the file means the whole file, and the comparison keeps the subtraction
    // from wrapping: with 1000 bytes, `-5000` starts at 0.
    start = *suffix > length ? 0 : length - *suffix;
  }
  // Well-formed but unsatisfiable ranges end here with 416 instead of 400. For 1000 bytes that is
  // `1000-`, whose start is past the last byte, and `600-500`, whose start is past its end.
  if (start >= length || start > end)
    return PreviewErrorReply{416, "range is outside file of " + std::to_string(length) + " bytes", std::nullopt};
  return ByteRange{start, end, true};
}

namespace {

// Extension (lower case) to media type; the first entry for an extension is the guess.
constexpr std::array<std::pair<std::string_view, std::string_view>, 76> media_types{{
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"ac3", "audio/ac3"},
    {"aiff", "audio/aiff"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"azw3", "application/vnd.amazon.ebook"},
    {"bmp", "image/bmp"},
    {"cbr", "application/vnd.comicbook-rar"},
    {"cbz", "application/vnd.comicbook+zip"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"djvu", "image/vnd.djvu"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dts", "audio/vnd.dts"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"fb2", "application/x-fictionbook+xml"},
    {"flac", "audio/flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"iso", "application/x-iso9660-image"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m3u", "audio/x-mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4b", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"md", "text/markdown"},
    {"mid", "audio/midi"},
    {"mka", "audio/x-matroska"},
    {"mkv", "video/x-matroska"},
    {"mobi", "application/x-mobipocket-ebook"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"nfo", "text/x-nfo"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"srt", "application/x-subrip"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"torrent", "application/x-bittorrent"},
    {"ts", "video/mp2t"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"xhtml", "application/xhtml+xml"},
    {"xml", "text/xml"},
    {"xz", "application/x-xz"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
}};
// guess_media_type searches by bisection, so an entry out of order could make lookups miss; this
// stops the build instead. It also catches an array size larger than the list, since the empty
// entries at the end would sort first.
static_assert(std::is_sorted(media_types.begin(), media_types.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

// Looks at the last path component only, so dots in folder names don't count. `a.b/Film.MKV` gives
// `mkv`, `x.tar.gz` gives `gz`, and `.profile` gives none because its only dot comes first.
std::optional<std::string> extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The last dot of `..` is at index 1, which the `dot == 0` test below would let through.
  if (name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return to_ascii_lower(name.substr(dot + 1));
}

// Keeps only characters that can stand inside the quoted filename, so a quote, backslash or line
// break in a torrent's path cannot end the header value early. At most 100 characters are kept. A
// name written in another script may lose all but its extension: its leftover `.zip` becomes
// `zip`, and a name with nothing left becomes `download`.
std::string attachment_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string kept;
  for (char c : name) {
    if (kept.size() == 100) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
              c == '.' || c == '_';
    if (ok) kept += c;
  }
  std::string_view v = kept;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  while (!v.empty() && v.front() == '.') v.remove_prefix(1);
  while (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return v.empty() ? std::string("download") : std::string(v);
}

}  // namespace

std::optional<std::string> guess_media_type(std::string_view path) {
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  auto it = std::lower_bound(media_types.begin(), media_types.end(), *ext,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  // The search yields the first entry not below the key, which need not be equal: `mp5` lands on
  // `mpeg` and must be rejected.
  if (it == media_types.end() || it->first != *ext) return std::nullopt;
  return std::string(it->second);
}

ContentHeaders content_headers(std::string_view path) {
  std::string type = guess_media_type(path).value_or("application/octet-stream");
  std::string_view t = type;
  bool media = t.starts_with("video/") || t.starts_with("audio/") || t.starts_with("image/");
  // SVG and XML can carry scripts that would run in the server's origin, so they are excluded
  // although `image/svg+xml` counts as media. HTML and plain text are not media and become
  // downloads as well.
  bool inline_ok = (media && t.find("svg") == std::string_view::npos && !t.ends_with("+xml")) || t == "application/pdf";
  if (inline_ok) return {std::move(type), std::nullopt};
  return {"application/octet-stream", "attachment; filename=\"" + attachment_name(path) + "\""};
}

}  // namespace qb::preview
