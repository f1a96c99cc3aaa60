// The crawler's record and the preview bootstrap's check read info dictionaries with one reader: where their
// rules once differed, the stricter one holds, except the piece fields and empty paths, which only the engine
// needs.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/bencode.hpp"
#include "common/info_listing.hpp"
#include "common/metainfo.hpp"
#include "metadata/info_dict.hpp"

namespace qb {
namespace {

using bencode::Dict;
using bencode::List;
using bencode::Value;

constexpr std::int64_t max_size = std::numeric_limits<std::int64_t>::max();

std::string hashes(std::size_t pieces) { return std::string(20 * pieces, 'h'); }

// A multi-file dictionary with consistent piece fields unless `pieces` says otherwise.
std::string with_files(List files, std::int64_t piece_length, std::string pieces, std::string name_key = "name") {
  return bencode::encode(Value(Dict{{"files", Value(std::move(files))},
                                    {name_key, Value("n")},
                                    {"piece length", Value(piece_length)},
                                    {"pieces", Value(std::move(pieces))}}));
}

Value file(std::int64_t length, Dict paths) {
  paths.push_back({"length", Value(length)});
  return Value(std::move(paths));
}

TEST(InfoDictRules, EachCallerSeesTheSameDictionaryTheSameWay) {
  const Dict path_a{{"path", Value(List{Value("a")})}};
  struct Case {
    const char* what;
    std::string info;
    std::string record;     // cause under "invalid torrent metadata"; empty: recorded
    std::string bootstrap;  // refusal of the bootstrap check; empty: cached
    std::string first_path = "a";
  } cases[] = {
      {"consistent", with_files({file(5, path_a)}, 16384, hashes(1)), "", ""},
      // The name: a byte-string "name" is required (name.utf-8 only gives its text).
      {"name.utf-8 without name", with_files({file(5, path_a)}, 16384, hashes(1), "name.utf-8"), "missing name",
       "missing or invalid `name` in info dictionary"},
      {"name not text beside name.utf-8",
       bencode::encode(Value(Dict{{"files", Value(List{file(5, path_a)})},
                                  {"name", Value(1)},
                                  {"name.utf-8", Value("n")},
                                  {"piece length", Value(16384)},
                                  {"pieces", Value(hashes(1))}})),
       "missing name", "missing or invalid `name` in info dictionary"},
      // The path: a "path" list of byte strings is required; "path.utf-8", when a list, gives the text and must
      // hold byte strings as well.
      {"path.utf-8 without path", with_files({file(5, {{"path.utf-8", Value(List{Value("a")})}})}, 16384, hashes(1)),
       "missing file path", "missing or invalid `path` in info dictionary"},
      {"path.utf-8 component not text",
       with_files({file(5, {{"path", Value(List{Value("a")})}, {"path.utf-8", Value(List{Value(1)})}})}, 16384,
                  hashes(1)),
       "file path component is not a byte string", "missing or invalid `path` in info dictionary"},
      {"path component not text beside path.utf-8",
       with_files({file(5, {{"path", Value(List{Value(1)})}, {"path.utf-8", Value(List{Value("a")})}})}, 16384,
                  hashes(1)),
       "file path component is not a byte string", "missing or invalid `path` in info dictionary"},
      {"path.utf-8 gives the text",
       with_files({file(5, {{"path", Value(List{Value("x")})}, {"path.utf-8", Value(List{Value("a")})}})}, 16384,
                  hashes(1)),
       "", ""},
      // No path components: recorded with the empty path; the engine cannot load such a file.
      {"empty path", with_files({file(5, {{"path", Value(List{})}})}, 16384, hashes(1)), "",
       "missing or invalid `path` in info dictionary", ""},
      {"empty path.utf-8",
       with_files({file(5, {{"path", Value(List{Value("a")})}, {"path.utf-8", Value(List{})}})}, 16384, hashes(1)), "",
       "missing or invalid `path` in info dictionary", ""},
      // Sizes: at most 2^63 - 1 bytes in all, which the database's signed 64-bit integers hold.
      {"largest total", with_files({file(max_size - 1, path_a), file(1, path_a)}, std::int64_t{1} << 62, hashes(2)), "",
       ""},
      {"total beyond 2^63 - 1", with_files({file(max_size, path_a), file(1, path_a)}, std::int64_t{1} << 62, hashes(2)),
       "total size out of range", "torrent size overflows"},
      // Piece fields: recorded whatever they hold (the record keeps none of them); the engine needs them right.
      {"no piece fields", bencode::encode(Value(Dict{{"files", Value(List{file(5, path_a)})}, {"name", Value("n")}})),
       "", "missing or invalid `piece length` in info dictionary"},
      {"pieces not whole hashes", with_files({file(5, path_a)}, 16384, std::string(30, 'h')), "",
       "missing or invalid `pieces` in info dictionary"},
      {"one hash too many", with_files({file(5, path_a)}, 16384, hashes(2)), "",
       "piece hashes do not match the torrent size"},
      {"one hash too few", with_files({file(16384, path_a), file(1, path_a)}, 16384, hashes(1)), "",
       "piece hashes do not match the torrent size"},
  };
  for (const Case& c : cases) {
    auto record = record_from_info_dict(InfoHash{}, c.info, 10);
    if (c.record.empty()) {
      ASSERT_TRUE(record) << c.what << ": " << record.error().report();
      EXPECT_EQ(record->name, "n") << c.what;
      EXPECT_EQ(record->files.front().path, c.first_path) << c.what;
    } else {
      ASSERT_FALSE(record) << c.what;
      EXPECT_EQ(record.error().message(), "invalid torrent metadata") << c.what;
      EXPECT_EQ(record.error().causes(), std::vector<std::string>{c.record}) << c.what;
    }
    auto cached = validate_metainfo("d4:info" + c.info + "e");
    if (c.bootstrap.empty()) {
      EXPECT_TRUE(cached) << c.what << ": " << cached.error().report();
    } else {
      ASSERT_FALSE(cached) << c.what;
      EXPECT_EQ(cached.error().message(), c.bootstrap) << c.what;
    }
  }
}

// The preview's listing, where the name may be absent, reads the name by the same rule.
TEST(InfoDictRules, ListingNameNeedsThePlainName) {
  const Dict path_a{{"path", Value(List{Value("a")})}};
  auto plain = list_info_files(with_files({file(5, path_a)}, 16384, hashes(1)), 10);
  ASSERT_TRUE(plain) << plain.error().report();
  EXPECT_EQ(plain->name, "n");
  auto utf8_only = list_info_files(with_files({file(5, path_a)}, 16384, hashes(1), "name.utf-8"), 10);
  ASSERT_TRUE(utf8_only) << utf8_only.error().report();
  EXPECT_EQ(utf8_only->name, std::nullopt);
  EXPECT_EQ(utf8_only->files, (std::vector<FileRecord>{{"a", 5}}));
}

// The order of refusals each caller has always had: the name before the piece fields before the files.
TEST(InfoDictRules, RefusalOrder) {
  const std::string no_name_no_pieces = bencode::encode(Value(Dict{{"length", Value(-1)}}));
  EXPECT_EQ(validate_metainfo("d4:info" + no_name_no_pieces + "e").error().message(),
            "missing or invalid `name` in info dictionary");
  EXPECT_EQ(record_from_info_dict(InfoHash{}, no_name_no_pieces, 10).error().causes(),
            std::vector<std::string>{"missing name"});
  const std::string no_pieces_bad_length = bencode::encode(Value(Dict{{"length", Value(-1)}, {"name", Value("n")}}));
  EXPECT_EQ(validate_metainfo("d4:info" + no_pieces_bad_length + "e").error().message(),
            "missing or invalid `piece length` in info dictionary");
  EXPECT_EQ(record_from_info_dict(InfoHash{}, no_pieces_bad_length, 10).error().causes(),
            std::vector<std::string>{"negative file length"});
  // A syntax error comes before a fault of a file listed earlier.
  const std::string fault_then_syntax = "d5:filesld6:lengthi-1e4:pathl1:aeee4:name1:n3:bad";
  auto record = record_from_info_dict(InfoHash{}, fault_then_syntax, 10);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().causes().front().rfind("invalid bencode", 0), 0u) << record.error().report();
}

}  // namespace
}  // namespace qb
