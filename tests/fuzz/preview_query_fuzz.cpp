// The query of the preview routes that name a torrent (source, magnet, id, file) and the normalization of the
// source it names into a magnet URI. The input is the query string.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/form.hpp"
#include "common/assert.hpp"
#include "fuzz/fuzz_text.hpp"
#include "preview/preview_query.hpp"

namespace {

bool lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A normalized source: the trimmed text of a magnet URI, or the magnet URI of a bare v1 info hash.
void check_normalized(std::string_view given, const std::string& source) {
  constexpr std::string_view hash_magnet = "magnet:?xt=urn:btih:";
  QB_ASSERT(source.starts_with("magnet:") && source.size() <= 4096);
  bool from_hash = source.starts_with(hash_magnet) && source.size() == hash_magnet.size() + 40 &&
                   lower_hex(std::string_view(source).substr(hash_magnet.size()));
  QB_ASSERT(from_hash || given.find(source) != std::string_view::npos);
  // Normalizing again changes nothing.
  auto again = qb::preview::normalize_source(source);
  QB_ASSERT(again && *again == source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::preview;
  std::string text(reinterpret_cast<const char*>(data), size);

  auto query = read_preview_query(text);
  auto pairs = qb::api::parse_form(text);
  auto source = qb::fuzz::key_use(pairs, "source");
  auto magnet = qb::fuzz::key_use(pairs, "magnet");
  auto id = qb::fuzz::key_use(pairs, "id");
  auto file = qb::fuzz::key_use(pairs, "file");
  bool repeated = source.count > 1 || magnet.count > 1 || id.count > 1 || file.count > 1;
  bool bad_file = file.count == 1 && !qb::api::parse_u64_field(*file.value);
  // Refused exactly for a key given twice or a file that is not a number; else each key read as the form decoder
  // gives it, other keys ignored.
  QB_ASSERT(!query == (repeated || bad_file));
  if (!query) {
    QB_ASSERT(query.error().message().starts_with("Failed to deserialize query string: "));
  } else {
    QB_ASSERT(query->source == source.value && query->magnet == magnet.value && query->id == id.value);
    QB_ASSERT(query->file.has_value() == file.value.has_value());
    if (file.value) QB_ASSERT(*qb::api::parse_u64_field(*file.value) == *query->file);

    auto chosen = select_source(*query);
    QB_ASSERT(chosen == (query->source ? query->source : query->magnet ? query->magnet : query->id));
    if (chosen) {
      if (auto normalized = normalize_source(*chosen)) check_normalized(*chosen, *normalized);
    }
  }

  // The whole input as a source value.
  if (auto normalized = normalize_source(text)) {
    check_normalized(text, *normalized);
  } else {
    QB_ASSERT(normalized.error().message() == "source must be a magnet URI or 40-character v1 info hash");
  }
  return 0;
}
