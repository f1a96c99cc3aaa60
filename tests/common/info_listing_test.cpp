/*
 * Exercises the listing of files from a bare info dictionary. The helpers build dictionaries and
 * encode them, so each input is real bencode except where a case spoils it on purpose. A
 * successful listing gives the name, if there is one, and the files with their joined paths and
 * lengths; a refusal carries a message and an `InfoPart` saying which part was at fault.
 */
#include "common/info_listing.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/bencode.hpp"
#include "common/info_dict_reader.hpp"

namespace qb {
namespace {

using bencode::Dict;
using bencode::List;
using bencode::Value;

// The length goes in unchecked, so cases can pass -1 or the largest 64-bit value.
Value file(std::int64_t length, List path) {
  return Value(Dict{{"length", Value(length)}, {"path", Value(std::move(path))}});
}

std::string multi(List files) {
  return bencode::encode(Value(Dict{{"files", Value(std::move(files))}, {"name", Value("n")}}));
}

TEST(InfoListing, NameIsOptionalUnlessRequired) {
  const std::string single = bencode::encode(Value(Dict{{"length", Value(3)}, {"name", Value("a.txt")}}));
  // One file with a limit of 1: the limit itself is still allowed.
  auto listed = list_info_files(single, 1);
  ASSERT_TRUE(listed) << listed.error().report();
  EXPECT_EQ(listed->name, "a.txt");
  EXPECT_EQ(listed->files, (std::vector<FileRecord>{{"a.txt", 3}}));

  const std::string nameless = bencode::encode(Value(Dict{{"files", Value(List{file(2, {Value("x"), Value("y")})})}}));
  listed = list_info_files(nameless, 1);
  ASSERT_TRUE(listed) << listed.error().report();
  EXPECT_EQ(listed->name, std::nullopt);
  // Path components are joined with `/`, without the torrent name in front.
  EXPECT_EQ(listed->files, (std::vector<FileRecord>{{"x/y", 2}}));
  // The third argument makes the name mandatory. The reason then appears among the causes, not in
  // the message.
  auto required = list_info_files(nameless, 1, true);
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().causes(), std::vector<std::string>{"missing name"});
}

// Every refusal carries what it is about; the texts stay the callers' business.
TEST(InfoListing, RefusalsCarryTheirKind) {
  // Adding the 1-byte file to one of this size takes the total past 2^63 - 1, although each length
  // is valid by itself.
  constexpr std::int64_t max_size = std::numeric_limits<std::int64_t>::max();
  struct Case {
    // Labels the case in failure output, since nearly all rows share one message.
    const char* what;
    std::string bytes;
    std::uint64_t max_files;
    const char* message;
    InfoPart part;
  } cases[] = {
      {"not bencode", "hello", 10, "invalid torrent metadata", InfoPart::syntax},
      {"trailing bytes", multi({file(1, {Value("a")})}) + "x", 10, "invalid torrent metadata", InfoPart::syntax},
      {"not a dictionary", "li1ee", 10, "invalid torrent metadata", InfoPart::dictionary},
      {"no length", bencode::encode(Value(Dict{{"name", Value("n")}})), 10, "invalid torrent metadata",
       InfoPart::length},
      {"files not a list", bencode::encode(Value(Dict{{"files", Value(1)}})), 10, "invalid torrent metadata",
       InfoPart::files},
      {"file without path", multi({Value(Dict{{"length", Value(1)}})}), 10, "invalid torrent metadata", InfoPart::path},
      {"sizes beyond 2^63 - 1", multi({file(max_size, {Value("a")}), file(1, {Value("b")})}), 10,
       "invalid torrent metadata", InfoPart::total_size},
      {"too many files", multi({file(1, {Value("a")}), file(1, {Value("b")})}), 1, "torrent has too many files",
       InfoPart::file_count},
      // A fault of a kept file comes before the count.
      {"fault and too many files", multi({file(-1, {Value("a")}), file(1, {Value("b")})}), 1,
       "invalid torrent metadata", InfoPart::length},
  };
  for (const Case& c : cases) {
    auto listed = list_info_files(c.bytes, c.max_files);
    ASSERT_FALSE(listed) << c.what;
    EXPECT_EQ(listed.error().message(), c.message) << c.what;
    // The message is the same for most faults, so the kind is what tells a caller which part was
    // refused.
    EXPECT_EQ(listed.error().kind<InfoPart>(), c.part) << c.what;
  }
}

}  // namespace
}  // namespace qb
