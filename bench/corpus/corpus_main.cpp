// qb-corpus: writes a slice of the deterministic benchmark corpus to standard output.
//
//   qb-corpus --seed 1 --count 1000000 --format ndjson > corpus.ndjson
//   qb-corpus --seed 1 --start 500000 --count 500000   # the second half, on its own
//
// Every torrent depends only on (seed, index), so chunks are generated on several threads and written in
// index order: the output is the same whatever the thread count.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "corpus/corpus.hpp"

namespace {

constexpr uint64_t kChunk = 4096;

bool write_all(const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()) return true;
  int err = errno;
  std::fprintf(stderr, "Error: could not write the corpus\nCaused by:\n    0: %s (os error %d)\n", std::strerror(err),
               err);
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes the deterministic benchmark corpus: one summary-import line per torrent"};
  uint64_t seed = 0;
  uint64_t count = 0;
  uint64_t start = 0;
  std::string format = "ndjson";
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  app.add_option("--seed", seed, "Corpus seed")->required();
  app.add_option("--count", count, "Number of torrents")->required();
  app.add_option("--start", start, "Index of the first torrent (default 0)");
  app.add_option("--format", format, "Output format (default ndjson)")->check(CLI::IsMember({"ndjson"}));
  app.add_option("--threads", threads, "Generating threads (default: up to 4)")->check(CLI::Range(1u, 256u));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (count > UINT64_MAX - start) {
    std::fprintf(stderr, "Error: --start plus --count exceeds the index range\n");
    return 2;
  }

  std::vector<std::string> chunks(threads);
  const uint64_t end = start + count;
  for (uint64_t round = start; round < end;) {
    std::vector<std::thread> workers;
    uint64_t next = round;
    for (unsigned w = 0; w < threads && next < end; ++w) {
      uint64_t from = next;
      uint64_t to = from + std::min(kChunk, end - from);
      next = to;
      chunks[w].clear();
      workers.emplace_back([&out = chunks[w], seed, from, to] {
        for (uint64_t i = from; i < to; ++i) qb::append_summary_line(out, qb::generate_torrent(seed, i));
      });
    }
    for (auto& w : workers) w.join();
    for (std::size_t w = 0; w < workers.size(); ++w)
      if (!write_all(chunks[w])) return 1;
    round = next;
  }
  if (std::fflush(stdout) != 0) {
    int err = errno;
    std::fprintf(stderr, "Error: could not write the corpus\nCaused by:\n    0: %s (os error %d)\n", std::strerror(err),
                 err);
    return 1;
  }
  return 0;
}
