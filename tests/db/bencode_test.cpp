/*
 * Tests the bencode decoder and, on top of it, the check of a torrent's metainfo. The decoder
 * tests cover nested values, the ends of the integer range, and the exact byte offset given for
 * malformed input. The metainfo tests wrap hand-written info dictionaries with torrent() and
 * expect either success or a message that names the entry at fault. Decoder errors must come
 * through validate_metainfo unchanged, offset included.
 */
#include "db/detail/bencode.hpp"

#include <gtest/gtest.h>

#include "db/detail/metainfo.hpp"

namespace qb {
namespace {

TEST(Bencode, DecodesNestedValues) {
  // Reads as a dictionary of three keys: a is -42, b is a list of "xyz" and 0, and c is an empty
  // dictionary.
  auto v = db_bencode::decode("d1:ai-42e1:bl3:xyzi0ee1:cdee");
  ASSERT_TRUE(v) << v.error().report();
  ASSERT_NE(v->find("a"), nullptr);
  EXPECT_EQ(*v->find("a")->as_int(), -42);
  const auto* list = v->find("b")->as_list();
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[0].as_string(), "xyz");
  EXPECT_TRUE(v->find("c")->as_dict()->empty());
  EXPECT_EQ(v->find("missing"), nullptr);

  // The last element, "0:", is a byte string of length zero, which is valid and distinct from a
  // missing value.
  auto extremes = db_bencode::decode("li9223372036854775807ei-9223372036854775808e0:e");
  ASSERT_TRUE(extremes);
  EXPECT_EQ(*(*extremes->as_list())[0].as_int(), INT64_MAX);
  EXPECT_EQ(*(*extremes->as_list())[1].as_int(), INT64_MIN);
  EXPECT_EQ(*(*extremes->as_list())[2].as_string(), "");
}

// The offset is where decoding stopped, not where the value began. In "i01e" the digits are bytes
// 1 and 2 and the error is at 3, after them. The out-of-range integer fails at byte 19, its last
// digit, and "i12" fails at 3, the end of the input.
TEST(Bencode, RefusesMalformedInputAtItsOffset) {
  struct Case {
    std::string input;
    const char* message;
  } cases[] = {
      {"", "invalid bencode at byte 0: unexpected end of input"},
      {"i01e", "invalid bencode at byte 3: leading zero"},
      {"i-0e", "invalid bencode at byte 3: negative zero"},
      {"ie", "invalid bencode at byte 1: expected a digit"},
      {"i12", "invalid bencode at byte 3: expected 'e'"},
      {"i9223372036854775808e", "invalid bencode at byte 19: integer out of range"},
      {"5:abc", "invalid bencode at byte 2: byte string runs past the end"},
      {"03:abc", "invalid bencode at byte 2: leading zero"},
      {"-1:a", "invalid bencode at byte 0: unexpected character"},
      {"l1:a", "invalid bencode at byte 4: unexpected end of input"},
      {"di1e1:ae", "invalid bencode at byte 1: dictionary key is not a byte string"},
      {"i1ei2e", "invalid bencode at byte 3: trailing data"},
      {"x", "invalid bencode at byte 0: unexpected character"},
      {std::string(65, 'l') + std::string(65, 'e'), "invalid bencode at byte 64: nesting too deep"},
  };
  for (const auto& c : cases) {
    auto v = db_bencode::decode(c.input);
    ASSERT_FALSE(v) << c.input;
    EXPECT_EQ(v.error().message(), c.message) << c.input;
  }
  // Together with the 65-level case above, this fixes the depth limit: 64 nested lists decode, and
  // the 65th, at byte 64, is refused.
  EXPECT_TRUE(db_bencode::decode(std::string(64, 'l') + std::string(64, 'e')));
}

// `info` must be a complete bencoded value, with its own closing "e"; the "e" added here closes
// the outer dictionary.
std::string torrent(const std::string& info) { return "d4:info" + info + "e"; }

TEST(Metainfo, AcceptsSingleAndMultiFileTorrents) {
  // One piece hash is 20 bytes long, so `pieces` must hold 20 bytes for each piece. Five bytes of
  // content at a piece length of 16384 make one piece.
  std::string twenty(20, 'h');
  EXPECT_TRUE(validate_metainfo(torrent("d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e")));
  // 16384 + 1 bytes need two pieces.
  EXPECT_TRUE(
      validate_metainfo(torrent("d5:filesld6:lengthi16384e4:pathl1:a1:beed6:lengthi1e4:pathl1:ceee"
                                "4:name1:x12:piece lengthi16384e6:pieces40:" +
                                twenty + twenty + "e")));
  // An empty torrent has no pieces.
  EXPECT_TRUE(validate_metainfo(torrent("d6:lengthi0e4:name1:x12:piece lengthi16384e6:pieces0:e")));
}

TEST(Metainfo, RefusesIncompleteInfoDictionaries) {
  std::string twenty(20, 'h');
  // The cases built with torrent() each leave out or spoil one entry, so the message can be tied
  // to it. Dropping a byte with substr(1) makes 19 bytes, no whole number of hashes, while the
  // length prefix stays correct. In the last case 40 bytes mean two hashes, but 5 bytes of content
  // need one.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"le", "metainfo is not a dictionary"},
      {"d4:infoi1ee", "missing info dictionary"},
      {torrent("d6:lengthi5e12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `name` in info dictionary"},
      {torrent("d6:lengthi5e4:name1:x12:piece lengthi0e6:pieces20:" + twenty + "e"),
       "missing or invalid `piece length` in info dictionary"},
      {torrent("d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces19:" + twenty.substr(1) + "e"),
       "missing or invalid `pieces` in info dictionary"},
      {torrent("d4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `length` in info dictionary"},
      {torrent("d6:lengthi-1e4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `length` in info dictionary"},
      {torrent("d5:filesle4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `files` in info dictionary"},
      {torrent("d5:filesld6:lengthi5e4:pathleee4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `path` in info dictionary"},
      {torrent("d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces40:" + twenty + twenty + "e"),
       "piece hashes do not match the torrent size"},
  };
  for (const auto& c : cases) {
    auto status = validate_metainfo(c.bytes);
    ASSERT_FALSE(status) << c.bytes;
    EXPECT_EQ(status.error().message(), c.message) << c.bytes;
  }
  // The same bytes pass without the extra "x", whose offset equals valid.size().
  std::string valid = torrent("d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e");
  auto trailing = validate_metainfo(valid + "x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().message(), "invalid bencode at byte " + std::to_string(valid.size()) + ": trailing data");
}

}  // namespace
}  // namespace qb
