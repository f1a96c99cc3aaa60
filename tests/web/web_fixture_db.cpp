// Writes the small database the browser test serves: a few dozen torrents with files, seeders and categories,
// one of them named like markup. Usage: web_fixture_db <database path>

#include <cstdio>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "db/ingest.hpp"

namespace {

// Derives a repeatable 40-digit hash from the index: eight hex digits written five times, so index
// 0 gives 01234567 five times over. The multiplier is odd, so different indexes stay different
// modulo 2^32.
std::string hash_for(unsigned index) {
  // Eight digits and the terminating NUL.
  char part[9];
  std::snprintf(part, sizeof part, "%08x", index * 2654435761u + 0x1234567u);
  std::string hash;
  for (int i = 0; i < 5; ++i) hash += part;
  return hash;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: web_fixture_db <database path>\n");
    return 2;
  }
  auto database = qb::open_database(argv[1], 16);
  if (!database) {
    std::fprintf(stderr, "open failed: %s\n", database.error().message().c_str());
    return 1;
  }

  struct Torrent {
    std::string name;
    std::vector<qb::FileRecord> files;
    std::uint32_t seeders;
    std::uint32_t leechers;
  };
  // The second entry has markup in its file paths as well as its name, so both need escaping when
  // shown.
  std::vector<Torrent> torrents = {
      {"Quill Orchestra Live Album 2021 FLAC",
       {{"Quill Orchestra/01 - Overture.flac", 41000000},
        {"Quill Orchestra/02 - Finale.flac", 52000000},
        {"Quill Orchestra/cover.jpg", 350000},
        {"Quill Orchestra/release.nfo", 2048}},
       420,
       12},
      {"<img src=x onerror=alert(1)>", {{"<script>alert(2)</script>.txt", 12}, {"notes/<b>bold</b>.nfo", 99}}, 7, 1},
      {"Quill Handbook of Letters", {{"Quill Handbook of Letters.epub", 2400000}}, 33, 2},
      {"Orchard Toolkit Setup 3.2", {{"orchard-setup-3.2.exe", 73400320}, {"readme.txt", 1800}}, 95, 4},
  };
  // Seeders fall by 17 per episode, from 983 to 422, so they are distinct and all above the 420 of
  // the first entry. Past episode 58 the unsigned subtraction would wrap.
  for (unsigned episode = 1; episode <= 34; ++episode) {
    char name[96];
    std::snprintf(name, sizeof name, "Quill River S01E%02u 1080p WEB x264", episode);
    torrents.push_back({name,
                        {{std::string(name) + ".mkv", 700000000ull + episode * 1000003ull}},
                        static_cast<std::uint32_t>(1000 - episode * 17),
                        episode});
  }

  unsigned index = 0;
  for (auto& t : torrents) {
    qb::IngestRecord record;
    record.name = t.name;
    record.files = t.files;
    record.source = "manual";
    // The hash depends on the position in the list, so inserting or reordering entries changes the
    // hashes of those that move.
    record.info_hash = *qb::parse_info_hash(hash_for(index++));
    record.seeders = t.seeders;
    record.leechers = t.leechers;
    auto outcome = qb::upsert_torrent(*database, std::move(record));
    if (!outcome) {
      std::fprintf(stderr, "upsert failed: %s\n", outcome.error().message().c_str());
      return 1;
    }
  }
  // Reached only once every upsert has succeeded; the first failure returns 1.
  std::printf("%zu torrents\n", torrents.size());
  return 0;
}
