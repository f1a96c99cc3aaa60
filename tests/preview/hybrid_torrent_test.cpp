// How the engine's side reads hybrid (v1 and v2) torrents as libtorrent 2.0 makes them: the files the preview
// shows (pad files left out) and the keys an engine torrent is found under (also a magnet naming it by its
// truncated v2 hash).

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_info.hpp>

#include "common/ascii.hpp"
#include "preview/torrents/detail/shown_files.hpp"
#include "preview/torrents/detail/torrent_keys.hpp"
#include "support/temp_dir.hpp"

namespace qb::preview::detail {
namespace {

namespace fs = std::filesystem;

// A torrent of the folder "Album" under `root` (files of odd sizes, so that a hybrid torrent pads them), or of one
// of its files.
lt::torrent_info make_torrent(const fs::path& root, const std::string& what, lt::create_flags_t flags) {
  lt::file_storage files;
  lt::add_files(files, (root / what).string());
  lt::create_torrent ct(files, 16384, flags);
  lt::set_piece_hashes(ct, root.string());
  std::vector<char> bytes;
  lt::bencode(std::back_inserter(bytes), ct.generate());
  return lt::torrent_info(bytes, lt::from_span);
}

class HybridTorrent : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [path, size] : files_) {
      fs::create_directories((dir_.path() / "Album" / path).parent_path());
      std::ofstream(dir_.path() / "Album" / path, std::ios::binary) << std::string(size, 'x');
    }
  }
  qb::test::TempDir dir_;
  const std::vector<std::pair<std::string, std::size_t>> files_{
      {"01 intro.flac", 100000}, {"cover.jpg", 30000}, {"docs/notes.txt", 5000}};
};

TEST_F(HybridTorrent, ShowsTheFilesOfItsV1TwinWithoutPadFiles) {
  auto hybrid = make_torrent(dir_.path(), "Album", {});
  auto v1 = make_torrent(dir_.path(), "Album", lt::create_torrent::v1_only);
  ASSERT_TRUE(hybrid.info_hashes().has_v2());
  // The fixture is what it should be: libtorrent padded every file of the hybrid torrent.
  ASSERT_EQ(hybrid.num_files(), 6);

  auto shown = shown_files(hybrid.files());
  const std::vector<FileRecord> expected{{"01 intro.flac", 100000}, {"cover.jpg", 30000}, {"docs/notes.txt", 5000}};
  EXPECT_EQ(shown.files, expected);
  EXPECT_EQ(shown.engine_index, (std::vector<int>{0, 2, 4}));
  for (std::size_t k = 0; k < shown.files.size(); ++k)
    EXPECT_FALSE(hybrid.files().pad_file_at(lt::file_index_t(shown.engine_index[k])));

  // The v1 torrent of the same files shows the same files (libtorrent may order them otherwise).
  auto twin = shown_files(v1.files());
  auto by_path = [](const FileRecord& a, const FileRecord& b) { return a.path < b.path; };
  std::sort(twin.files.begin(), twin.files.end(), by_path);
  EXPECT_EQ(twin.files, expected);
  EXPECT_EQ(twin.engine_index.size(), 3u);

  // A single-file torrent shows its name as the file's path.
  auto single = shown_files(make_torrent(dir_.path() / "Album", "cover.jpg", {}).files());
  EXPECT_EQ(single.files, (std::vector<FileRecord>{{"cover.jpg", 30000}}));
  EXPECT_EQ(single.engine_index, (std::vector<int>{0}));
}

TEST_F(HybridTorrent, IsFoundUnderTheHashItsMagnetNamed) {
  auto hybrid = make_torrent(dir_.path(), "Album", {});
  auto v1 = make_torrent(dir_.path(), "Album", lt::create_torrent::v1_only);
  const lt::info_hash_t real = hybrid.info_hashes();
  const std::string v1_key = hex_lower(std::string_view(real.v1.data(), real.v1.size()));
  const std::string truncated_key = hex_lower(std::string_view(real.v2.data(), 20));
  ASSERT_NE(v1_key, truncated_key);

  // A magnet with the truncated v2 hash: libtorrent holds it as the v1 hash until the metadata comes, then reports
  // the real hashes, which no longer carry it as the v1 hash.
  lt::info_hash_t from_magnet;
  from_magnet.v1 = lt::sha1_hash(real.v2.data());
  struct Case {
    std::string name;
    lt::info_hash_t hashes;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases{
      {"hybrid after its metadata", real, {v1_key, truncated_key}},
      {"magnet of the truncated v2 hash before the metadata", from_magnet, {truncated_key}},
      {"magnet of the v1 hash before the metadata", lt::info_hash_t(real.v1), {v1_key}},
      {"v1 torrent",
       v1.info_hashes(),
       {hex_lower(std::string_view(v1.info_hashes().v1.data(), v1.info_hashes().v1.size()))}},
  };
  for (const auto& c : cases) EXPECT_EQ(torrent_keys(c.hashes), c.keys) << c.name;
}

}  // namespace
}  // namespace qb::preview::detail
