/*
 * Checks how the bytes of a bencoded info dictionary become a torrent record, and how unusable
 * ones are refused. Small builders encode single-file and multi-file dictionaries, the tests pass
 * the bytes to record_from_info_dict with a file limit, and then look at the record or at the
 * error's message and causes. A malformed dictionary gives one shared outer message with the
 * reason kept as its cause, while too many files gives a message of its own with no cause. Both
 * kinds of refusal must be recognised by is_refused_metadata.
 */
#include "metadata/info_dict.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bencode.hpp"

namespace qb {
namespace {

using bencode::Dict;
using bencode::List;
using bencode::Value;

// A fixed hash that belongs to none of the dictionaries below. Records are still produced, so the
// hash is taken from the argument and not compared with the bytes at this level.
InfoHash some_hash() {
  InfoHash h;
  h.bytes.fill(0xab);
  return h;
}

// The length is signed so that a test can encode a negative one, and the path is a raw list so
// that it can be empty or hold a component that is not text.
Value file(std::int64_t length, List path) {
  return Value(Dict{{"length", Value(length)}, {"path", Value(std::move(path))}});
}

// There is one 20-byte piece hash whatever the files add up to. The path test below totals 16400
// bytes, which would need two pieces of 16384, and is still accepted, so the hash count plays no
// part in the result.
std::string multi(std::string name, List files) {
  return bencode::encode(Value(Dict{{"files", Value(std::move(files))},
                                    {"name", Value(std::move(name))},
                                    {"piece length", Value(16384)},
                                    {"pieces", Value(std::string(20, 'h'))}}));
}

// With no "files" key, the top-level length describes the only file.
std::string single(std::string name, std::int64_t length) {
  return bencode::encode(Value(Dict{{"length", Value(length)},
                                    {"name", Value(std::move(name))},
                                    {"piece length", Value(16384)},
                                    {"pieces", Value(std::string(20, 'h'))}}));
}

TEST(InfoDictTest, SingleFile) {
  // A limit of 1 is the tightest that a single-file torrent can meet.
  for (std::uint64_t max_files : {std::uint64_t{1}, std::uint64_t{10000}}) {
    auto r = record_from_info_dict(some_hash(), single("N", 700), max_files);
    ASSERT_TRUE(r.has_value()) << r.error().report();
    EXPECT_EQ(r->name, "N");
    // A single-file dictionary has no path list, so the torrent's name doubles as the file's path.
    EXPECT_EQ(r->files, (std::vector<FileRecord>{{"N", 700}}));
    EXPECT_EQ(r->source, "dht");
    EXPECT_EQ(r->info_hash, some_hash());
    // The dictionary says nothing about the swarm, so both counts start at zero.
    EXPECT_EQ(r->seeders, 0u);
    EXPECT_EQ(r->leechers, 0u);
  }
}

// Path components are joined with "/" and not normalised: {"", "x", ""} becomes "/x/", an empty
// list becomes "", and a slash inside a component stays. Empty files and pad files are kept as
// well.
TEST(InfoDictTest, MultiFilePathsInListedOrder) {
  auto r =
      record_from_info_dict(some_hash(),
                            multi("Top", {file(5, {"A", "B"}), file(0, {"z.txt"}), file(7, {}), file(3, {"", "x", ""}),
                                          file(1, {"with/slash", "c"}), file(16384, {".pad", "16384"})}),
                            100);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->name, "Top");
  EXPECT_EQ(r->files, (std::vector<FileRecord>{
                          {"A/B", 5}, {"z.txt", 0}, {"", 7}, {"/x/", 3}, {"with/slash/c", 1}, {".pad/16384", 16384}}));
}

TEST(InfoDictTest, FileCountLimit) {
  List files;
  for (int i = 0; i < 5; ++i) files.push_back(file(1, {std::string("f").append(std::to_string(i))}));
  std::string bytes = multi("n", files);
  // The limit is inclusive: five files pass with a limit of 5 and are refused with 4.
  EXPECT_TRUE(record_from_info_dict(some_hash(), bytes, 5).has_value());
  auto r = record_from_info_dict(some_hash(), bytes, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "torrent has too many files");
  EXPECT_TRUE(r.error().causes().empty());
}

TEST(InfoDictTest, TextBecomesValidUtf8AndPrefersUtf8Keys) {
  // In UTF-8 the byte e9 opens a three-byte sequence that never follows here, so it is replaced by
  // U+FFFD, which is ef bf bd.
  std::string latin1_name = "caf\xe9";
  auto r = record_from_info_dict(some_hash(), single(latin1_name, 1), 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "caf\xef\xbf\xbd");
  EXPECT_EQ(r->files[0].path, "caf\xef\xbf\xbd");

  // The first file has both path keys and must use "path.utf-8". The second has only "path", so it
  // falls back to that, and ff and fe each turn into a replacement character.
  std::string bytes = bencode::encode(
      Value(Dict{{"files", Value(List{Value(Dict{{"length", Value(2)},
                                                 {"path", Value(List{Value("d\xe9j\xe0")})},
                                                 {"path.utf-8", Value(List{Value("d\xc3\xa9j\xc3\xa0")})}}),
                                      file(3, {"\xff\xfe"})})},
                 {"name", Value("caf\xe9")},
                 {"name.utf-8", Value("caf\xc3\xa9 \xe2\x98\x95")}}));
  r = record_from_info_dict(some_hash(), bytes, 10);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  EXPECT_EQ(r->name, "caf\xc3\xa9 \xe2\x98\x95");
  EXPECT_EQ(r->files, (std::vector<FileRecord>{{"d\xc3\xa9j\xc3\xa0", 2}, {"\xef\xbf\xbd\xef\xbf\xbd", 3}}));
}

TEST(InfoDictTest, RefusedDictionaries) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string cause;  // innermost reason under "invalid torrent metadata"
  } cases[] = {
      {"not bencode", "hello", ""},
      {"trailing bytes", single("n", 1) + "x", ""},
      {"not a dictionary", "li1ee", "info is not a dictionary"},
      {"no name", bencode::encode(Value(Dict{{"length", Value(1)}})), "missing name"},
      {"name not text", bencode::encode(Value(Dict{{"length", Value(1)}, {"name", Value(5)}})), "missing name"},
      {"no length", bencode::encode(Value(Dict{{"name", Value("n")}})), "missing file length"},
      {"negative length", single("n", -1), "negative file length"},
      {"files not a list", bencode::encode(Value(Dict{{"files", Value(1)}, {"name", Value("n")}})),
       "files is not a list"},
      {"no files", multi("n", {}), "torrent has no files"},
      {"file not a dictionary", multi("n", {Value(1)}), "file entry is not a dictionary"},
      {"file without length", multi("n", {Value(Dict{{"path", Value(List{Value("a")})}})}), "missing file length"},
      {"file with negative length", multi("n", {file(-5, {"a"})}), "negative file length"},
      {"file without path", multi("n", {Value(Dict{{"length", Value(1)}})}), "missing file path"},
      {"path component not text", multi("n", {file(1, {Value(3)})}), "file path component is not a byte string"},
      {"sizes beyond 2^63", multi("n", {file(INT64_MAX, {"a"}), file(1, {"b"})}), "total size out of range"},
  };
  for (const Case& c : cases) {
    auto r = record_from_info_dict(some_hash(), c.bytes, 10);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), "invalid torrent metadata") << c.what;
    auto causes = r.error().causes();
    ASSERT_EQ(causes.size(), 1u) << c.what;
    // An empty cause marks a decoder error: exactly one cause must be there, but its wording is
    // left open.
    if (!c.cause.empty()) {
      EXPECT_EQ(causes[0], c.cause) << c.what;
    }
  }
}

// The resolver drops a hash for good on these refusals only: they are told by their kind, not their text.
TEST(InfoDictTest, RefusalsAreToldByKind) {
  List files;
  for (int i = 0; i < 3; ++i) files.push_back(file(1, {std::string("f").append(std::to_string(i))}));
  struct Case {
    const char* what;
    // The first three errors come from record_from_info_dict and carry the kind. The rest are
    // built from text alone and must not match, even with identical wording.
    Error error;
    bool refused;
  } cases[] = {
      {"not bencode", record_from_info_dict(some_hash(), "hello", 10).error(), true},
      {"missing name",
       record_from_info_dict(some_hash(), bencode::encode(Value(Dict{{"length", Value(1)}})), 10).error(), true},
      {"too many files", record_from_info_dict(some_hash(), multi("n", files), 2).error(), true},
      {"same text, no kind", Error("invalid torrent metadata"), false},
      {"same text, no kind", Error("torrent has too many files"), false},
      {"a peer's failure", Error("peer rejected metadata request"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_refused_metadata(c.error), c.refused) << c.what;
}

// The sum is exactly INT64_MAX, the largest total accepted. One byte more is the "sizes beyond
// 2^63" case above.
TEST(InfoDictTest, LargestSizesPass) {
  auto r = record_from_info_dict(some_hash(), multi("n", {file(INT64_MAX - 1, {"a"}), file(1, {"b"})}), 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->files[0].size, static_cast<std::uint64_t>(INT64_MAX - 1));
}

TEST(InfoDictTest, FileCountWinsOverTheDecoderBudget) {
  // Far more files than allowed, each with a deep path: more values than any budget sized by the limit holds.
  List deep;
  for (int i = 0; i < 15; ++i) deep.push_back(Value("d"));
  List files;
  for (int i = 0; i < 5000; ++i) files.push_back(file(1, deep));
  auto r = record_from_info_dict(some_hash(), multi("n", files), 100);
  ASSERT_FALSE(r.has_value());
  // 5000 files with 15 components each make 75,000 path strings. Running out of decoder budget
  // first would hide the real reason behind a different message.
  EXPECT_EQ(r.error().message(), "torrent has too many files");

  // Within the limit, deep paths and a large second file list (a hybrid torrent's "file tree") still pass.
  files.resize(100);
  List long_path;
  for (int i = 0; i < 200; ++i) long_path.push_back(Value("p"));
  files[99] = file(2, long_path);
  Dict tree;
  for (int i = 0; i < 100; ++i)
    tree.push_back({"f" + std::to_string(i), Value(Dict{{"", Value(Dict{{"length", Value(1)}})}})});
  // "file tree" comes before "files" because bencoded keys are sorted as raw bytes and a space is
  // lower than "s".
  std::string bytes = bencode::encode(Value(Dict{{"file tree", Value(std::move(tree))},
                                                 {"files", Value(files)},
                                                 {"name", Value("n")},
                                                 {"piece length", Value(16384)}}));
  r = record_from_info_dict(some_hash(), bytes, 100);
  ASSERT_TRUE(r.has_value()) << r.error().report();
  // The 100 entries of the tree are not added to the 100 in "files"; otherwise the limit of 100
  // would be exceeded.
  ASSERT_EQ(r->files.size(), 100u);
  // 200 one-letter components and the 199 slashes between them.
  EXPECT_EQ(r->files[99].path.size(), 399u);
}

}  // namespace
}  // namespace qb
