/*
 * Turns a request's query string into the one torrent a preview route works on. read_preview_query
 * decodes the form into optional slots, select_source picks one of the three ways to name a
 * torrent, and normalize_source brings that text to a magnet URI. None of them calls another: each
 * takes what the one before yields.
 */
#include "preview/preview_query.hpp"

#include "api/form.hpp"
#include "common/info_hash.hpp"

namespace qb::preview {

Result<PreviewQuery> read_preview_query(const std::optional<std::string>& query) {
  PreviewQuery out;
  auto fail = [](std::string reason) { return Error("Failed to deserialize query string: " + reason); };
  auto duplicate = [&](std::string_view key) { return fail("duplicate field `" + std::string(key) + "`"); };
  for (auto& [key, value] : api::parse_form(query.value_or(""))) {
    if (key == "source" || key == "magnet" || key == "id") {
      auto& slot = key == "source" ? out.source : key == "magnet" ? out.magnet : out.id;
      // An empty value fills its slot too, so `source=&source=x` is refused as a duplicate. Keys
      // outside the four are skipped without an error.
      if (slot) return duplicate(key);
      slot = std::move(value);
    } else if (key == "file") {
      if (out.file) return duplicate(key);
      auto number = api::parse_u64_field(value);
      if (!number) return fail(number.error().message());
      out.file = *number;
    }
  }
  return out;
}

std::optional<std::string> select_source(const PreviewQuery& query) {
  if (query.source) return query.source;
  if (query.magnet) return query.magnet;
  return query.id;
}

namespace {

// Unicode White_Space, as the standard trim removes it.
std::size_t white_space_length(std::string_view text, bool at_end) {
  // Matched as whole UTF-8 sequences, so a trim removes 2 bytes for U+00A0 and 3 for U+3000, never
  // part of a character.
  static constexpr std::string_view multi[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  if (text.empty()) return 0;
  char c = at_end ? text.back() : text.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  for (std::string_view w : multi) {
    if (at_end ? text.ends_with(w) : text.starts_with(w)) return w.size();
  }
  return 0;
}

std::string_view trim_unicode(std::string_view text) {
  while (std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  while (std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return text;
}

}  // namespace

Result<std::string> normalize_source(std::string_view text) {
  auto refuse = [] { return Error("source must be a magnet URI or 40-character v1 info hash"); };
  text = trim_unicode(text);
  // Counted in bytes after trimming and for both forms: 4096 pass, 4097 are refused.
  if (text.size() > 4096) return refuse();
  if (text.starts_with("magnet:")) return std::string(text);
  // `0x` and 40 digits give the same URI as the 40 digits alone.
  if (text.starts_with("0x")) text.remove_prefix(2);
  auto hash = parse_info_hash(text);
  if (!hash) return refuse();
  return "magnet:?xt=urn:btih:" + hash->to_hex();
}

}  // namespace qb::preview
