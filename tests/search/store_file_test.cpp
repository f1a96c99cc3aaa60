/*
 * Checks that a search index written to disk loads back unchanged and that damaged files are
 * refused with a specific message. Round-trip tests save a finished index, load it and compare the
 * two. For the refusals, small helpers assemble a file byte by byte or encode a deliberately
 * broken snapshot, then seal it with a fresh digest so that the loader gets past the checksum to
 * the check under test. The last test calls the bitmap validator directly, on bytes it must
 * accept.
 */
#include "search/store_file.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/sha1.hpp"
#include "search/detail/index.hpp"
#include "search/detail/roaring_reader.hpp"
#include "search/detail/store_file.hpp"
#include "snapshot_fixtures.hpp"
#include "temp_dir.hpp"

namespace qb {
namespace {

using testing::complete_snapshot;
using testing::make_document;

// Truncates, so one path can serve many crafted files in turn. The stream closes on return, before
// the file is read back.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The magic, a body and the digest of both: a file that passes the checksum.
std::string sealed(std::string_view body) {
  std::string file = std::string(store_file_magic) + std::string(body);
  // Taken before the digest is appended, so it covers the magic and the body but not itself. Eight
  // bytes of magic and 20 of SHA-1 make 28 bytes for an empty body.
  auto digest = sha1_digest(file);
  file.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return file;
}

// Writes the lowest byte first whatever the machine's own order: 12346 is 0x303A and becomes 3A 30
// 00 00.
std::string le32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le64(std::uint64_t v) {
  return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32));
}

// The body of an empty untracked snapshot whose `live` bitmap is `live` (length-prefixed here).
std::string body_with_live(std::string_view live) {
  // A length prefix of 8, then the Roaring cookie for a bitmap without run containers and a
  // container count of zero.
  std::string empty_bitmap = le64(8) + le32(12346) + le32(0);
  // Option tag 0 stands for no identity. Five 8-byte zeros follow, the second of them the document
  // count.
  std::string body = std::string(1, '\0') + le64(0) + le64(0) + le64(0) + le64(0) + le64(0);
  for (int i = 0; i < 11; ++i) body += empty_bitmap;
  body += le64(live.size()) + std::string(live);
  // The five sort orders, each of length zero. With an empty live bitmap the body comes to 41 + 11
  // * 16 + 16 + 40 = 273 bytes.
  for (int i = 0; i < 5; ++i) body += le64(0);
  return body;
}

// GoogleTest makes a new fixture object for each test, so each one works in its own directory.
class StoreFile : public ::testing::Test {
 protected:
  // Answers the load's error message, or the word loaded when there is none. A file that loads
  // against expectation then shows up as a readable mismatch, with no access to an error that does
  // not exist.
  std::string load_error(std::string_view bytes) {
    write_file(dir_ / "crafted.search", bytes);
    auto loaded = load_snapshot(dir_ / "crafted.search");
    if (loaded) return "loaded";
    return loaded.error().message();
  }
  qb::testing::TempDir dir_;
};

// Compares the base snapshots field by field, so a mismatch names the field that got lost on the
// way through the file.
void expect_same_base(const Snapshot& a, const Snapshot& b) {
  EXPECT_EQ(a.identity, b.identity);
  EXPECT_EQ(a.revision, b.revision);
  EXPECT_EQ(a.documents, b.documents);
  EXPECT_EQ(a.sources, b.sources);
  // Fatal, because the loop below indexes both lists by the size of the first.
  ASSERT_EQ(a.terms.size(), b.terms.size());
  for (std::size_t i = 0; i < a.terms.size(); ++i) {
    EXPECT_EQ(a.terms[i].term, b.terms[i].term);
    // Checked apart from the ids, since converting both sides to bitmaps would hide a change of
    // storage form.
    EXPECT_EQ(a.terms[i].postings.is_inline(), b.terms[i].postings.is_inline()) << a.terms[i].term;
    EXPECT_EQ(a.terms[i].postings.to_bitmap(), b.terms[i].postings.to_bitmap()) << a.terms[i].term;
  }
  EXPECT_EQ(a.prefixes, b.prefixes);
  EXPECT_EQ(a.categories, b.categories);
  EXPECT_EQ(a.live, b.live);
  EXPECT_EQ(a.sort_orders, b.sort_orders);
}

// The three seeds give 440, 840 and 1240 documents. The target directory does not exist at first,
// so saving has to create it, and the size that save reports must match both the file on disk and
// what the loaded index records.
TEST_F(StoreFile, RandomSnapshotSurvivesSaveAndLoadFieldForField) {
  for (std::uint64_t seed : {1, 2, 3}) {
    const auto original = finish_index(testing::random_snapshot(seed, 40 + 400 * seed));
    auto path = dir_ / "nested" / "dir" / ("store-" + std::to_string(seed) + ".search");
    auto size = save_snapshot(original, path);
    ASSERT_TRUE(size) << size.error().report();
    EXPECT_EQ(*size, std::filesystem::file_size(path));
    auto loaded = load_snapshot(path);
    ASSERT_TRUE(loaded) << loaded.error().report();
    expect_same_base(original.base, loaded->base);
    EXPECT_EQ(loaded->index_bytes, *size);
    EXPECT_EQ(loaded->current_revision, original.base.revision);
    EXPECT_EQ(loaded->dense_ids, original.dense_ids);
  }
  // Only the targets remain: no temporary file is left behind.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "nested" / "dir")) {
    EXPECT_EQ(entry.path().extension(), ".search");
    ++files;
  }
  // One file for each of the three seeds.
  EXPECT_EQ(files, 3u);
}

// Pins the layout by its size. Without an identity the file is 8 bytes of magic, a 273-byte body
// and 20 bytes of digest, 301 in all. An identity adds an 8-byte length and its 32 characters,
// which gives 341.
TEST_F(StoreFile, EmptySnapshotsHaveTheSmallestSizes) {
  auto untracked = save_snapshot(finish_index(Snapshot{}), dir_ / "empty.search");
  ASSERT_TRUE(untracked);
  EXPECT_EQ(*untracked, 301u);
  Snapshot tracked;
  tracked.identity = "0123456789abcdef0123456789abcdef";
  auto tracked_size = save_snapshot(finish_index(std::move(tracked)), dir_ / "tracked.search");
  ASSERT_TRUE(tracked_size);
  EXPECT_EQ(*tracked_size, 341u);
  auto loaded = load_snapshot(dir_ / "tracked.search");
  ASSERT_TRUE(loaded) << loaded.error().report();
  EXPECT_EQ(loaded->estimated_memory_bytes, 0u);
  EXPECT_EQ(loaded->base.identity, "0123456789abcdef0123456789abcdef");
}

TEST_F(StoreFile, SmallTermBitmapsLoadInline) {
  Snapshot s;
  for (std::uint32_t id : {4u, 2u, 9u}) s.documents.push_back(make_document(id, "x"));
  // The ids were pushed as 4, 2, 9, but documents must ascend by id or the loader refuses the
  // file. Sorting has to come before complete_snapshot, which records positions.
  std::sort(s.documents.begin(), s.documents.end(), [](auto& a, auto& b) { return a.id < b.id; });
  s.sources = {"dht"};
  s.terms.push_back({"x", Postings(Bitmap::of({9, 2, 4}))});
  complete_snapshot(s);
  auto saved = save_snapshot(finish_index(std::move(s)), dir_ / "three.search");
  ASSERT_TRUE(saved);
  auto loaded = load_snapshot(dir_ / "three.search");
  ASSERT_TRUE(loaded) << loaded.error().report();
  const auto& postings = loaded->base.terms.at(0).postings;
  ASSERT_TRUE(postings.is_inline());
  // The ids went in as 9, 2, 4 and must come back ascending.
  EXPECT_EQ(std::vector<std::uint32_t>(postings.inline_ids().begin(), postings.inline_ids().end()),
            (std::vector<std::uint32_t>{2, 4, 9}));
}

TEST_F(StoreFile, RefusesAnIndexWithOverlayDocumentsAndTouchesNothing) {
  auto index = finish_index(Snapshot{});
  // A single overlay entry is enough for the refusal, even one without a document.
  index.overlay.overlay_documents.emplace(1, std::nullopt);
  auto saved = save_snapshot(index, dir_ / "missing" / "out.search");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "build a fresh snapshot before saving");
  // The refusal has to come before the target directory is created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(StoreFile, OpenFailureNamesThePath) {
  auto loaded = load_snapshot(dir_ / "absent.search");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "open Native search index " + (dir_ / "absent.search").string() + "; run build-search-index first");
  // The underlying open error is kept as the one cause beneath the message.
  EXPECT_EQ(loaded.error().causes().size(), 1u);
}

// Feeds the loader one damaged file after another and expects the message of the particular check
// that should catch it.
TEST_F(StoreFile, CraftedFilesFailWithTheirOwnMessage) {
  const std::string empty_body = encode_snapshot_body(Snapshot{});
  const std::string good = sealed(empty_body);
  // The cases below are cut from or compared with this file, so it has to load before their
  // failures mean anything.
  ASSERT_EQ(good.size(), 301u);
  ASSERT_EQ(load_error(good), "loaded");

  // A consistent three-document snapshot, broken one invariant at a time.
  auto valid = [] {
    // The parts agree with each other: aa holds documents 1 and 2, ab holds 3, and their shared
    // prefix a holds all three. A case that breaks one part should therefore trip only the check
    // for that part.
    Snapshot s;
    s.sources = {"dht"};
    for (std::uint32_t id : {1u, 2u, 3u}) s.documents.push_back(make_document(id, "n" + std::to_string(id)));
    s.terms.push_back({"aa", Postings(Bitmap::of({1, 2}))});
    s.terms.push_back({"ab", Postings(Bitmap::of({3}))});
    s.prefixes["a"] = Bitmap::of({1, 2, 3});
    complete_snapshot(s);
    return s;
  };
  // Changes a fresh copy each time and encodes it as it is, then seals it, so the digest matches
  // the broken content and the checksum cannot hide the fault.
  auto broken = [&](auto change) {
    Snapshot s = valid();
    change(s);
    return sealed(encode_snapshot_body(s));
  };
  // Not sealed again, so the digest no longer fits. Offset 20 lies in the body, past the eight
  // bytes of magic.
  auto flipped = [&](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // Puts the bytes in the live slot. The eleven category bitmaps before it are well formed, so the
  // first bitmap fault the loader meets is the crafted one.
  auto bitmap = [](std::string bytes) { return sealed(body_with_live(bytes)); };
  // Cookie and a container count of one. Key, cardinality minus one and a 4-byte offset follow, so
  // the values start at 8 + 4 + 4 = 16, and an offset of 17 is wrong. With two containers the
  // first starts at 24 and, holding one 2-byte value, puts the second at 26.
  const std::string no_runs_one = le32(12346) + le32(1);

  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // In the run cases the high half of the cookie is the container count minus one, and a flag byte
  // marks container 0 as a run. Runs are pairs of start and length minus one: start 0xFFFF with 1
  // would reach 65536, and start 3 with 1 holds two values where 9 + 1 = 10 are declared. In the
  // bitset case 4999 declares 5000 values, above the array limit of 4096, but all 65536 bits are
  // set.
  const Case cases[] = {
      {"27 bytes", good.substr(0, 27), "truncated Native search index"},
      {"28 bytes: magic and its digest", sealed(""), "Native search index size limit exceeded"},
      {"other magic", "QBRSRCH2" + good.substr(8), "unsupported Native search index format"},
      {"body byte changed", flipped(20), "Native search index checksum mismatch; rebuild it"},
      {"digest byte changed", flipped(good.size() - 1), "Native search index checksum mismatch; rebuild it"},
      {"option tag 2", sealed(std::string(1, '\2') + empty_body.substr(1)),
       "invalid option tag in Native search index"},
      {"text longer than the file", sealed(std::string(1, '\1') + le64(1000) + empty_body.substr(1)),
       "Native search index size limit exceeded"},
      {"identity not UTF-8", sealed(std::string(1, '\1') + le64(1) + "\xFF" + empty_body.substr(1)),
       "invalid UTF-8 in Native search index"},
      {"document count beyond the body", sealed(std::string(1, '\0') + le64(0) + le64(1ull << 60)),
       "Native search index size limit exceeded"},
      {"documents out of order", broken([](Snapshot& s) { std::swap(s.documents[0].id, s.documents[1].id); }),
       "invalid document order"},
      {"terms out of order", broken([](Snapshot& s) { std::swap(s.terms[0].term, s.terms[1].term); }),
       "invalid term order"},
      {"source id beyond the sources", broken([](Snapshot& s) { s.documents[2].source_id = 1; }), "invalid source ids"},
      {"category id 12", broken([](Snapshot& s) { s.documents[1].category_id = 12; }), "invalid category ids"},
      {"live set differs", broken([](Snapshot& s) { s.live.add(4); }), "live set does not match documents"},
      {"category holds an unknown id", broken([](Snapshot& s) { s.categories[3].add(9); }),
       "postings reference unknown documents"},
      {"prefix holds an unknown id", broken([](Snapshot& s) { s.prefixes["a"].add(9); }),
       "postings reference unknown documents"},
      {"inline term holds an unknown id", broken([](Snapshot& s) { s.terms[1].postings.add(9); }),
       "postings reference unknown documents"},
      {"bitmap term holds an unknown id", broken([](Snapshot& s) {
         // Five ids where the inline case above has two, so that the check is also met with the
         // other storage form. Ids 10 and 11 belong to no document.
         s.terms[0].postings = Postings(Bitmap::of({1, 2, 3, 10, 11}));
       }),
       "postings reference unknown documents"},
      {"sort order too short", broken([](Snapshot& s) { s.sort_orders[1].pop_back(); }), "invalid sort index"},
      {"sort entry beyond the documents", broken([](Snapshot& s) { s.sort_orders[4][0] = 3; }), "invalid sort index"},
      {"sort order 2 repeats a position", broken([](Snapshot& s) { s.sort_orders[2][0] = s.sort_orders[2][1]; }),
       "sort index is not a permutation"},
      {"bitmap cookie", bitmap(le32(99) + le32(0)), "invalid Roaring bitmap in Native search index: unknown cookie"},
      {"bitmap keys not ascending",
       bitmap(le32(12346) + le32(2) + le16(5) + le16(0) + le16(5) + le16(0) + le32(24) + le32(26) + le16(1) + le16(2)),
       "invalid Roaring bitmap in Native search index: container keys not ascending"},
      {"array values not ascending", bitmap(no_runs_one + le16(0) + le16(1) + le32(16) + le16(7) + le16(7)),
       "invalid Roaring bitmap in Native search index: array values not ascending"},
      {"wrong offset", bitmap(no_runs_one + le16(0) + le16(0) + le32(17) + le16(7)),
       "invalid Roaring bitmap in Native search index: wrong container offset"},
      {"bitset cardinality", bitmap(no_runs_one + le16(0) + le16(4999) + le32(16) + std::string(8192, '\xFF')),
       "invalid Roaring bitmap in Native search index: bitset cardinality mismatch"},
      {"zero runs", bitmap(le32(12347) + std::string(1, '\x01') + le16(0) + le16(0) + le16(0)),
       "invalid Roaring bitmap in Native search index: run container without runs"},
      {"overlapping runs",
       bitmap(le32(12347) + std::string(1, '\x01') + le16(0) + le16(5) + le16(2) + le16(1) + le16(2) + le16(2) +
              le16(2)),
       "invalid Roaring bitmap in Native search index: runs overlap or are out of order"},
      {"run beyond 16 bits",
       bitmap(le32(12347) + std::string(1, '\x01') + le16(0) + le16(1) + le16(1) + le16(0xFFFF) + le16(1)),
       "invalid Roaring bitmap in Native search index: run exceeds 16 bits"},
      {"run cardinality",
       bitmap(le32(12347) + std::string(1, '\x01') + le16(0) + le16(9) + le16(1) + le16(3) + le16(1)),
       "invalid Roaring bitmap in Native search index: run cardinality mismatch"},
      {"too many containers", bitmap(le32(12346) + le32(65537)),
       "invalid Roaring bitmap in Native search index: too many containers"},
      {"trailing bytes", bitmap(le32(12346) + le32(0) + "x"),
       "invalid Roaring bitmap in Native search index: trailing bytes"},
      {"bitmap shorter than declared", bitmap(no_runs_one + le16(0) + le16(3) + le32(16) + le16(1)),
       "invalid Roaring bitmap in Native search index: truncated"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(load_error(c.bytes), c.message) << c.name;
  }
}

TEST_F(StoreFile, DateTimesThatDoNotParseFailTheLoad) {
  Snapshot s;
  s.sources = {"dht"};
  s.documents.push_back(make_document(1, "x"));
  complete_snapshot(s);
  std::string body = encode_snapshot_body(s);
  // make_document leaves the parsed timestamps at their defaults, so their encoded text can be
  // found in the body.
  const std::string text = format_timestamp(Timestamp{}, UtcSuffix::z);
  auto at = body.find(text);
  // Fatal, because replace would throw on a position that was not found.
  ASSERT_NE(at, std::string::npos);
  // The replacement has the same length, so the length prefixes and everything after it stay valid
  // and only the parsing of the date can fail.
  body.replace(at, text.size(), std::string(text.size(), 'x'));
  EXPECT_EQ(load_error(sealed(body)), "invalid date-time in Native search index");
}

TEST(RoaringReader, AcceptsWhatCRoaringWritesAndRunContainers) {
  // An empty bitmap, and one spread over three containers: the high 16 bits of 1, 70000 and
  // 4000000000 are 0, 1 and 61035.
  for (auto ids : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{1, 70000, 4000000000u}}) {
    Bitmap b;
    for (auto id : ids) b.add(id);
    std::string bytes;
    b.append_portable(bytes);
    EXPECT_EQ(detail::portable_bitmap_fault(bytes), std::nullopt);
  }
  Bitmap dense;
  // Gives the 5000 multiples of three from 0 to 14997, all under key 0. That is more than the 4096
  // values an array container may hold, and no two are adjacent, so runs would not shorten it.
  for (std::uint32_t id = 0; id < 5000; id += 1) dense.add(id * 3 % 65536);
  std::string bytes;
  dense.append_portable(bytes);
  EXPECT_EQ(detail::portable_bitmap_fault(bytes), std::nullopt);
  // Decoding relies on bytes that have already passed portable_bitmap_fault, so the check comes
  // first here and below.
  EXPECT_EQ(Bitmap::from_validated_portable(bytes), dense);
  // One run container of 3 values starting at 10, in key 0.
  std::string runs = le32(12347) + std::string(1, '\x01') + le16(0) + le16(2) + le16(1) + le16(10) + le16(2);
  EXPECT_EQ(detail::portable_bitmap_fault(runs), std::nullopt);
  // The run starts at 10 with a length minus one of 2, which gives 10, 11 and 12 and agrees with
  // the cardinality field, also stored as 2.
  EXPECT_EQ(Bitmap::from_validated_portable(runs).to_vector(), (std::vector<std::uint32_t>{10, 11, 12}));
}

}  // namespace
}  // namespace qb
