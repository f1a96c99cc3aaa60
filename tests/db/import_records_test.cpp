/*
 * Feeds raw import bytes through the line reader and the JSON record parsers and pins the exact
 * error text, down to line and column. read_records takes lines from a ChunkInput, hands each to
 * the parser its Kind selects and stops at the first error, which report_of turns into a string.
 * One table of cases compares that string as a whole. The remaining tests call the parsers
 * directly to check decoded values, defaults and the empty line.
 */
#include "db/import_records.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chunk_input.hpp"
#include "db/import_input.hpp"

namespace qb {
namespace {

using namespace std::chrono;

// Has to stay above good_summary: namespace-scope strings in one source file are initialized from
// top to bottom, and good_summary copies this one while it is built.
const std::string hash = "0123456789abcdef0123456789abcdef01234567";
const std::string good_summary =
    R"({"info_hash":")" + hash +
    R"(","name":"n","total_size":1,"category":"video","first_seen_at":"2024-05-01T12:00:00Z"})";
// The names stand in the order in which the unknown-variant message lists them, so a category
// added, renamed or moved there needs the same change here.
const std::string categories =
    "`video`, `xxx`, `music`, `audiobook`, `ebook`, `comic`, `software`, `game`, `archive`, `other`, `unknown`";

// Four kinds but three record shapes: category and xxx lines go through the same parser and differ
// only in the label their errors carry.
enum class Kind { summary, category, peers, xxx };

std::string_view label_of(Kind kind) {
  switch (kind) {
    case Kind::summary:
      return "import";
    case Kind::category:
      return "category";
    case Kind::peers:
      return "peers";
    case Kind::xxx:
      return "XXX";
  }
  return "";
}

// Takes lines and parses them the way the import commands do, up to the first error.
Status read_records(ImportInput& input, Kind kind) {
  std::string_view label = label_of(kind);
  for (std::uint64_t n = 1;; ++n) {
    auto line = QB_TRY(read_import_line(input, n, label));
    // No line means the end of the input, unlike a line without text. The default Status is
    // success, so this ends up as "ok".
    if (!line) return {};
    if (kind == Kind::summary) {
      // read_summary_line accepts empty lines and puts the line number into its own errors. This
      // branch therefore comes before the empty check and skips the wrapping below, which would
      // add the context twice.
      QB_TRY(read_summary_line(*line, n));
      continue;
    }
    // Only a line without any bytes is skipped. The reader takes off one carriage return, so
    // "\r\n" counts as empty, but a second one or a space stays and reaches the parser.
    if (line->empty()) continue;
    Status parsed;
    if (kind == Kind::peers) {
      if (auto r = parse_peer_import(*line); !r) parsed = std::move(r).error();
    } else {
      if (auto r = parse_category_import(*line); !r) parsed = std::move(r).error();
    }
    if (!parsed) return std::move(parsed).context(fmt::format("invalid JSON on {} line {}", label, n));
  }
}

// Folds success and failure into one string, so cases that must pass can sit in the same table as
// failing ones.
std::string report_of(Status s) { return s ? "ok" : s.error().report(); }

// Mirrors the layout of report() for an error with one cause: message, blank line, "Caused by:"
// and the cause indented by four spaces. The line argument is the number within the input, not the
// parser's.
std::string invalid(std::string_view label, int line, std::string_view cause) {
  return fmt::format("invalid JSON on {} line {}\n\nCaused by:\n    {}", label, line, cause);
}

// Columns count from 1, and where they point depends on the error. A value of the wrong type is
// reported at its start: the 5 in {"info_hash":5} is column 14. A missing field is noticed at the
// closing brace, column 17 of {"info_hash":"a"}. Input that ends early gives one past the last
// byte, so three spaces give column 4.
TEST(ImportRecords, EveryLineErrorHasItsText) {
  // Exactly as many spaces as a line may hold, so one more byte is too many. A carriage return
  // counts as well: limit plus "\r" is refused although the "\r" is not part of the text.
  const std::string limit(import_line_limit, ' ');
  // The nesting cases approach the limit from both sides. The outer object is one level, so 127
  // brackets inside it make 128 and pass. Of 200 brackets the 128th is the first refused; it
  // follows the five bytes of {"x": and so stands at column 5 + 128 = 133.
  struct Case {
    const char* name;
    Kind kind;
    std::vector<std::string> chunks;
    std::string expected;
    int fail_at_chunk = -1;
  } cases[] = {
      // Reading.
      {"read error",
       Kind::summary,
       {good_summary + "\n", "x"},
       "could not read import line 2\n\nCaused by:\n    "
       "Input/output error (os error 5)",
       1},
      {"over the limit", Kind::peers, {"\n" + limit + " \n"}, "peers line 2 exceeds safety limit"},
      {"carriage return at the limit", Kind::category, {limit + "\r\n"}, "category line 1 exceeds safety limit"},
      {"not UTF-8",
       Kind::xxx,
       {"{\"info_hash\":\"\xff\"}\n"},
       "XXX line 1 is not valid UTF-8\n\nCaused by:\n    invalid utf-8 sequence of 1 bytes from index 14"},
      // Lines and numbering.
      {"only spaces", Kind::summary, {"   \n"}, invalid("import", 1, "EOF while parsing a value at line 1 column 4")},
      {"empty lines are counted",
       Kind::peers,
       {"\n\r\n[]\n"},
       invalid("peers", 3, "invalid length 0, expected struct PeerImport with 3 elements at line 1 column 2")},
      {"byte-order mark",
       Kind::summary,
       {"\xef\xbb\xbf" + good_summary},
       invalid("import", 1, "expected value at line 1 column 1")},
      {"trailing value",
       Kind::summary,
       {good_summary + " {}"},
       invalid("import", 1, fmt::format("trailing characters at line 1 column {}", good_summary.size() + 2))},
      {"two carriage returns leave white space", Kind::peers, {"{\"info_hash\":\"a\"}\r\r\n"}, "ok"},
      // Record shapes.
      {"string record",
       Kind::summary,
       {"\"x\""},
       invalid("import", 1, "invalid type: string \"x\", expected struct SummaryImport at line 1 column 1")},
      {"number record",
       Kind::category,
       {"5"},
       invalid("category", 1, "invalid type: integer `5`, expected struct CategoryImport at line 1 column 1")},
      {"null record",
       Kind::peers,
       {"null"},
       invalid("peers", 1, "invalid type: null, expected struct PeerImport at line 1 column 1")},
      {"duplicate field",
       Kind::peers,
       {R"({"info_hash":"a","seeders":1,"seeders":2})"},
       invalid("peers", 1, "duplicate field `seeders` at line 1 column 30")},
      {"duplicate unknown key is fine", Kind::peers, {R"({"x":1,"x":2,"info_hash":"a"})"}, "ok"},
      {"missing field",
       Kind::category,
       {R"({"info_hash":"a"})"},
       invalid("category", 1, "missing field `category` at line 1 column 17")},
      {"missing fields in field order",
       Kind::summary,
       {R"({"first_seen_at":"2024-05-01T12:00:00Z","total_size":1})"},
       invalid("import", 1, "missing field `info_hash` at line 1 column 55")},
      {"first missing field named",
       Kind::summary,
       {R"({"total_size":1,"info_hash":"a"})"},
       invalid("import", 1, "missing field `name` at line 1 column 32")},
      {"short array",
       Kind::summary,
       {R"(["a","n",1])"},
       invalid("import", 1, "invalid length 3, expected struct SummaryImport with 7 elements at line 1 column 11")},
      {"long array",
       Kind::peers,
       {R"(["a",1,2,3])"},
       invalid("peers", 1, "invalid length 4, expected struct PeerImport with 3 elements at line 1 column 11")},
      {"category array",
       Kind::xxx,
       {R"(["a"])"},
       invalid("XXX", 1, "invalid length 1, expected struct CategoryImport with 2 elements at line 1 column 5")},
      // Field values.
      {"hash not a string",
       Kind::peers,
       {R"({"info_hash":5})"},
       invalid("peers", 1, "invalid type: integer `5`, expected a string at line 1 column 14")},
      {"name null",
       Kind::summary,
       {R"({"info_hash":"a","name":null})"},
       invalid("import", 1, "invalid type: null, expected a string at line 1 column 25")},
      {"name object",
       Kind::summary,
       {R"({"info_hash":"a","name":{"x":[}})"},
       invalid("import", 1, "invalid type: map, expected a string at line 1 column 25")},
      {"size as text",
       Kind::summary,
       {R"({"total_size":"12"})"},
       invalid("import", 1, "invalid type: string \"12\", expected u64 at line 1 column 15")},
      {"negative size",
       Kind::summary,
       {R"({"total_size":-1})"},
       invalid("import", 1, "invalid value: integer `-1`, expected u64 at line 1 column 15")},
      {"fractional size",
       Kind::summary,
       {R"({"total_size":1.5})"},
       invalid("import", 1, "invalid type: floating point `1.5`, expected u64 at line 1 column 15")},
      {"size with exponent",
       Kind::summary,
       {R"({"total_size":1e3})"},
       invalid("import", 1, "invalid type: floating point `1e3`, expected u64 at line 1 column 15")},
      {"size over u64",
       Kind::summary,
       {R"({"total_size":18446744073709551616})"},
       invalid("import", 1, "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 15")},
      {"seeders over u32",
       Kind::peers,
       {R"({"seeders":4294967296})"},
       invalid("peers", 1, "invalid value: integer `4294967296`, expected u32 at line 1 column 12")},
      {"leechers boolean",
       Kind::peers,
       {R"(["a",0,true])"},
       invalid("peers", 1, "invalid type: boolean `true`, expected u32 at line 1 column 8")},
      {"category case",
       Kind::category,
       {R"({"category":"Video"})"},
       invalid("category", 1, "unknown variant `Video`, expected one of " + categories + " at line 1 column 13")},
      {"category number",
       Kind::category,
       {R"({"category":3})"},
       invalid("category", 1, "expected value at line 1 column 13")},
      {"category null",
       Kind::category,
       {R"({"category":null})"},
       invalid("category", 1, "expected value at line 1 column 13")},
      {"category object unknown",
       Kind::xxx,
       {R"({"category":{"films":null}})"},
       invalid("XXX", 1, "unknown variant `films`, expected one of " + categories + " at line 1 column 14")},
      {"category object value",
       Kind::category,
       {R"({"category":{"game":1}})"},
       invalid("category", 1, "invalid type: integer `1`, expected unit at line 1 column 21")},
      {"category object key",
       Kind::category,
       {R"({"category":{1:null}})"},
       invalid("category", 1, "invalid type: integer `1`, expected variant identifier at line 1 column 14")},
      {"category object two keys",
       Kind::category,
       {R"({"category":{"game":null,"x":null}})"},
       invalid("category", 1, "expected `}` at line 1 column 25")},
      {"date as number",
       Kind::summary,
       {R"({"first_seen_at":0})"},
       invalid("import", 1,
               "invalid type: integer `0`, expected an RFC 3339 formatted date and time string at line 1 "
               "column 18")},
      {"date without offset",
       Kind::summary,
       {R"({"first_seen_at":"2024-05-01T12:00:00"})"},
       invalid("import", 1,
               "invalid value: string \"2024-05-01T12:00:00\", expected an RFC 3339 formatted date and "
               "time string at line 1 column 18")},
      {"date of a day the year lacks",
       Kind::summary,
       {R"({"first_seen_at":"0001-02-29T00:00:00Z"})"},
       invalid("import", 1,
               "invalid value: string \"0001-02-29T00:00:00Z\", expected an RFC 3339 formatted date and "
               "time string at line 1 column 18")},
      {"date whose offset moves it past year 9999",
       Kind::summary,
       {R"({"first_seen_at":"9999-12-31T23:59:59-01:00"})"},
       invalid("import", 1,
               "invalid value: string \"9999-12-31T23:59:59-01:00\", expected an RFC 3339 formatted date and "
               "time string whose UTC year is 0000 to 9999 at line 1 column 18")},
      // Syntax.
      {"missing colon", Kind::peers, {R"({"info_hash" "a"})"}, invalid("peers", 1, "expected `:` at line 1 column 14")},
      {"missing comma",
       Kind::peers,
       {R"({"info_hash":"a" "b":1})"},
       invalid("peers", 1, "expected `,` or `}` at line 1 column 18")},
      {"trailing comma",
       Kind::peers,
       {R"({"info_hash":"a",})"},
       invalid("peers", 1, "trailing comma at line 1 column 18")},
      {"unclosed object",
       Kind::peers,
       {R"({"info_hash":"a")"},
       invalid("peers", 1, "EOF while parsing an object at line 1 column 17")},
      {"unclosed string",
       Kind::peers,
       {R"({"info_hash":"a)"},
       invalid("peers", 1, "EOF while parsing a string at line 1 column 16")},
      {"bare key", Kind::peers, {R"({info_hash:"a"})"}, invalid("peers", 1, "key must be a string at line 1 column 2")},
      {"bad literal",
       Kind::peers,
       {R"({"x":tru,"info_hash":"a"})"},
       invalid("peers", 1, "expected ident at line 1 column 9")},
      {"leading zero", Kind::peers, {R"({"x":01})"}, invalid("peers", 1, "invalid number at line 1 column 7")},
      {"bare minus", Kind::peers, {R"({"x":-})"}, invalid("peers", 1, "invalid number at line 1 column 7")},
      {"bad escape", Kind::peers, {R"({"info_hash":"\x"})"}, invalid("peers", 1, "invalid escape at line 1 column 16")},
      {"bad unicode escape",
       Kind::peers,
       {R"({"info_hash":"\u12g4"})"},
       invalid("peers", 1, "invalid escape at line 1 column 19")},
      {"lone surrogate",
       Kind::peers,
       {R"({"info_hash":"\ud800"})"},
       invalid("peers", 1, "lone leading surrogate in hex escape at line 1 column 15")},
      {"lone trailing surrogate",
       Kind::peers,
       {R"({"info_hash":"\udc00"})"},
       invalid("peers", 1, "lone trailing surrogate in hex escape at line 1 column 15")},
      {"raw tab in string",
       Kind::peers,
       {"{\"info_hash\":\"a\tb\"}"},
       invalid("peers", 1, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16")},
      {"unclosed list in unknown key",
       Kind::peers,
       {R"({"x":[1,2)"},
       invalid("peers", 1, "EOF while parsing a list at line 1 column 10")},
      {"nesting too deep",
       Kind::peers,
       {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}"},
       invalid("peers", 1, "recursion limit exceeded at line 1 column 133")},
      {"nesting at the limit",
       Kind::peers,
       {R"({"info_hash":"a","x":)" + std::string(127, '[') + std::string(127, ']') + "}"},
       "ok"},
  };
  for (const auto& c : cases) {
    ChunkInput input(c.chunks, c.fail_at_chunk);
    // Comparing the whole report also pins which error comes first: for
    // {"info_hash":"a","name":{"x":[}} it is the wrong type of name, not the broken list further
    // on. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(report_of(read_records(input, c.kind)), c.expected) << c.name;
  }
}

TEST(ImportRecords, ReadsSummariesInBothForms) {
  // Packs in much that the parser has to accept: white space, an unknown key whose nested value is
  // skipped, and a category written as an object with one null member. The raw string leaves the
  // backslashes for the JSON parser to decode.
  auto object = parse_summary_import(
      R"( { "junk": {"a": [1, {"b": null}]}, "info_hash": "ABC", "name": "caf\u00e9 \"x\" \ud83d\ude00\n",)"
      R"( "total_size": 18446744073709551615, "category": {"audiobook": null},)"
      R"( "first_seen_at": "2024-05-01T14:30:00.25+02:30", "seeders": 4294967295, "leechers": -0 } )");
  ASSERT_TRUE(object) << object.error().report();
  EXPECT_EQ(object->info_hash, "ABC");
  EXPECT_EQ(object->name, "caf\xc3\xa9 \"x\" \xf0\x9f\x98\x80\n");
  EXPECT_EQ(object->total_size, 18446744073709551615u);
  EXPECT_EQ(object->category, Category::audiobook);
  // The offset is subtracted to reach UTC: 14:30:00.25 minus 2:30 is 12:00:00.25, with the
  // fraction kept.
  EXPECT_EQ(object->first_seen_at, Timestamp{sys_days{2024y / May / 1} + 12h + 250ms});
  EXPECT_EQ(object->seeders, 4294967295u);
  EXPECT_EQ(object->leechers, 0u);

  // In the array form the position stands for the key, with leechers last. That one may be left
  // out, so six elements pass and it becomes 0, while the three elements in the table are refused.
  auto array = parse_summary_import(R"(["h","n",0,"xxx","2024-05-01T12:00:00Z",7])");
  ASSERT_TRUE(array) << array.error().report();
  EXPECT_EQ(array->category, Category::xxx);
  EXPECT_EQ(array->seeders, 7u);
  EXPECT_EQ(array->leechers, 0u);
  EXPECT_EQ(array->first_seen_at, Timestamp{sys_days{2024y / May / 1} + 12h});
}

TEST(ImportRecords, OptionalCountsDefaultToZero) {
  auto peer = parse_peer_import(R"({"info_hash":"h"})");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->seeders, 0u);
  EXPECT_EQ(peer->leechers, 0u);
  auto peer_array = parse_peer_import(R"(["h",3,4])");
  ASSERT_TRUE(peer_array);
  EXPECT_EQ(peer_array->seeders, 3u);
  EXPECT_EQ(peer_array->leechers, 4u);
  auto category = parse_category_import(R"(["h","unknown"])");
  ASSERT_TRUE(category);
  EXPECT_EQ(category->category, Category::unknown);
}

// The result has two layers: the outer tells whether reading worked, the inner whether the line
// held a record. An empty line is a success without a record, which lets read_records go on.
TEST(ImportRecords, EmptySummaryLineIsNoRecord) {
  auto none = read_summary_line("", 4);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A single space is not empty, so it reaches the JSON parser and fails there.
  auto bad = read_summary_line(" ", 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid JSON on import line 4");
}

}  // namespace
}  // namespace qb
