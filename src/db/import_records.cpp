/*
 * Turns one JSON line into a summary, category or peer record. Each parser hands read_record a
 * shape, which lists the field names, and a callback that receives a field's index and reads its
 * value from the same JsonReader into the record. The first failure ends the parse with an error,
 * so a half-filled record is not returned.
 */
#include "db/import_records.hpp"

#include <limits>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/strict_json.hpp"

namespace qb {

namespace {

using detail::JsonReader;
using detail::read_record;
using detail::RecordShape;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// A name's position is the index that the switch in parse_summary_import acts on: info_hash is 0,
// seeders 5. Reordering the names means renumbering the cases.
constexpr std::string_view summary_fields[] = {"info_hash",     "name",    "total_size", "category",
                                               "first_seen_at", "seeders", "leechers"};
constexpr std::string_view category_fields[] = {"info_hash", "category"};
constexpr std::string_view peer_fields[] = {"info_hash", "seeders", "leechers"};

// Fields past the required ones default to 0, in an object and in an array alike.
constexpr RecordShape summary_shape{"SummaryImport", summary_fields, 5, 5};
constexpr RecordShape category_shape{"CategoryImport", category_fields, 2, 2};
// Only info_hash is required, so a line that gives nothing else still parses, with both counts 0.
constexpr RecordShape peer_shape{"PeerImport", peer_fields, 1, 1};

// Accepts the two JSON forms of an enum value that carries no data: the name as a string, or an
// object with the name as its one key and null as its value, as in {"name":null}.
Result<Category> read_category(JsonReader& r) {
  auto named = [&](std::size_t at, const std::string& name) -> Result<Category> {
    if (auto c = find_category(name)) return *c;
    return r.error_at(at, unknown_category_variant(name).message());
  };
  int c = r.peek();
  if (c == '"') {
    // Taken before the read moves past the string, so an unknown name is reported where it starts.
    std::size_t at = r.offset();
    std::string name = QB_TRY(r.read_string());
    return named(at, name);
  }
  if (c == -1) return r.error_here("EOF while parsing a value");
  if (c != '{') return r.error_here("expected value");
  // Paired with leave() after the closing brace. The error returns in between skip leave(),
  // because a failed parse does not go on with this reader.
  QB_TRY(r.enter());
  r.advance();
  if (r.peek() != '"') return r.invalid_type("variant identifier");
  std::size_t at = r.offset();
  std::string name = QB_TRY(r.read_string());
  // The name is checked before the colon, so an unknown category is reported even when the rest of
  // the object is malformed.
  Category category = QB_TRY(named(at, name));
  int colon = r.peek();
  if (colon == -1) return r.error_here("EOF while parsing an object");
  if (colon != ':') return r.error_here("expected `:`");
  r.advance();
  // In JSON only null starts with n, so one character settles the type; skip_value then reads the
  // word itself.
  if (r.peek() != 'n') return r.invalid_type("unit");
  QB_TRY(r.skip_value());
  int close = r.peek();
  if (close == -1) return r.error_here("EOF while parsing an object");
  // A comma ends up here too, so a second key is refused.
  if (close != '}') return r.error_here("expected `}`");
  r.advance();
  r.leave();
  return category;
}

Result<Timestamp> read_timestamp(JsonReader& r) {
  constexpr std::string_view expected = "an RFC 3339 formatted date and time string";
  // A number is refused here as the wrong type, while a string that is not a valid time gets the
  // invalid value error below.
  if (r.peek() != '"') return r.invalid_type(expected);
  std::size_t at = r.offset();
  std::string text = QB_TRY(r.read_string());
  if (auto t = parse_timestamp(text)) return *t;
  // Stored times are UTC text with a four-digit year, which such a time cannot be written as.
  const std::string_view beyond = timestamp_beyond_utc_years(text) ? " whose UTC year is 0000 to 9999" : "";
  return r.error_at(at,
                    fmt::format("invalid value: string {}, expected {}{}", quote_json_string(text), expected, beyond));
}

Result<std::uint32_t> read_u32(JsonReader& r) {
  // The cast relies on unsigned_value refusing numbers above the bound it is given; 4294967296
  // would otherwise turn into 0.
  return static_cast<std::uint32_t>(QB_TRY(r.unsigned_value(u32_max, "u32")));
}

}  // namespace

Result<SummaryImport> parse_summary_import(std::string_view line) {
  JsonReader r(line);
  SummaryImport rec;
  // QB_TRY inside the callback returns from the callback only; the outer one passes the error on
  // to the caller.
  QB_TRY(read_record(r, summary_shape, [&](std::size_t field, bool) -> Status {
    switch (field) {
      case 0:
        rec.info_hash = QB_TRY(r.string_value());
        break;
      case 1:
        rec.name = QB_TRY(r.string_value());
        break;
      case 2:
        rec.total_size = QB_TRY(r.unsigned_value(u64_max, "u64"));
        break;
      case 3:
        rec.category = QB_TRY(read_category(r));
        break;
      case 4:
        rec.first_seen_at = QB_TRY(read_timestamp(r));
        break;
      case 5:
        rec.seeders = QB_TRY(read_u32(r));
        break;
      case 6:
        rec.leechers = QB_TRY(read_u32(r));
        break;
    }
    return {};
  }));
  QB_TRY(r.finish());
  return rec;
}

Result<CategoryImport> parse_category_import(std::string_view line) {
  JsonReader r(line);
  CategoryImport rec;
  QB_TRY(read_record(r, category_shape, [&](std::size_t field, bool) -> Status {
    switch (field) {
      case 0:
        rec.info_hash = QB_TRY(r.string_value());
        break;
      case 1:
        rec.category = QB_TRY(read_category(r));
        break;
    }
    return {};
  }));
  QB_TRY(r.finish());
  return rec;
}

Result<PeerImport> parse_peer_import(std::string_view line) {
  JsonReader r(line);
  PeerImport rec;
  // The indexes follow peer_fields, so seeders is 1 here but 5 in a summary.
  QB_TRY(read_record(r, peer_shape, [&](std::size_t field, bool) -> Status {
    switch (field) {
      case 0:
        rec.info_hash = QB_TRY(r.string_value());
        break;
      case 1:
        rec.seeders = QB_TRY(read_u32(r));
        break;
      case 2:
        rec.leechers = QB_TRY(read_u32(r));
        break;
    }
    return {};
  }));
  QB_TRY(r.finish());
  return rec;
}

// An empty line gives no value instead of an error. The line number serves only the message, so a
// caller has to count empty lines as well for it to be right.
Result<std::optional<SummaryImport>> read_summary_line(std::string_view line, std::uint64_t line_number) {
  if (line.empty()) return std::optional<SummaryImport>();
  auto rec = parse_summary_import(line);
  if (!rec) return std::move(rec).error().context(fmt::format("invalid JSON on import line {}", line_number));
  return std::optional<SummaryImport>(std::move(*rec));
}

}  // namespace qb
