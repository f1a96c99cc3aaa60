/*
 * Checks the validation of complete torrent files. Each input is written as raw bencode, with
 * `torrent` wrapping an info dictionary in the outer one, so a case can leave out or distort a
 * single key. Validation covers the structure and whether the number of piece hashes fits the
 * total size; a refusal carries a message and the `InfoPart` concerned.
 */
#include "common/metainfo.hpp"

#include <gtest/gtest.h>

#include "common/info_dict_reader.hpp"

namespace qb {
namespace {

std::string torrent(const std::string& info) { return "d4:info" + info + "e"; }

TEST(Metainfo, AcceptsSingleAndMultiFileTorrents) {
  // Has the length of one piece hash. Filler is enough, as there is no file content here to
  // compare it with.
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

// `pieces` can fail in two ways: 19 bytes are not a whole number of 20-byte hashes, while 40 bytes
// are two hashes where 5 bytes of content need one, which is reported as a piece count. The row
// with an empty `files` list also has one hash too many, yet the list is what gets reported.
TEST(Metainfo, RefusesIncompleteInfoDictionaries) {
  std::string twenty(20, 'h');
  struct Case {
    std::string bytes;
    const char* message;
    InfoPart part;
  } cases[] = {
      {"le", "metainfo is not a dictionary", InfoPart::dictionary},
      {"d4:infoi1ee", "missing info dictionary", InfoPart::dictionary},
      {torrent("d6:lengthi5e12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `name` in info dictionary", InfoPart::name},
      {torrent("d6:lengthi5e4:name1:x12:piece lengthi0e6:pieces20:" + twenty + "e"),
       "missing or invalid `piece length` in info dictionary", InfoPart::piece_length},
      {torrent("d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces19:" + twenty.substr(1) + "e"),
       "missing or invalid `pieces` in info dictionary", InfoPart::pieces},
      {torrent("d4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `length` in info dictionary", InfoPart::length},
      {torrent("d6:lengthi-1e4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `length` in info dictionary", InfoPart::length},
      {torrent("d5:filesle4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `files` in info dictionary", InfoPart::files},
      {torrent("d5:filesld6:lengthi5e4:pathleee4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e"),
       "missing or invalid `path` in info dictionary", InfoPart::path},
      {torrent("d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces40:" + twenty + twenty + "e"),
       "piece hashes do not match the torrent size", InfoPart::piece_count},
  };
  for (const auto& c : cases) {
    auto status = validate_metainfo(c.bytes);
    ASSERT_FALSE(status) << c.bytes;
    EXPECT_EQ(status.error().message(), c.message) << c.bytes;
    // The first two rows share a kind, so only their messages tell the outer dictionary from the
    // inner one.
    EXPECT_EQ(status.error().kind<InfoPart>(), c.part) << c.bytes;
  }
  std::string valid = torrent("d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces20:" + twenty + "e");
  auto trailing = validate_metainfo(valid + "x");
  ASSERT_FALSE(trailing);
  // Syntax faults keep the decoder's own message and position, here the first byte after the valid
  // torrent, with the kind added.
  EXPECT_EQ(trailing.error().message(),
            "invalid bencode: trailing bytes after value at byte " + std::to_string(valid.size()));
  EXPECT_EQ(trailing.error().kind<InfoPart>(), InfoPart::syntax);
}

}  // namespace
}  // namespace qb
