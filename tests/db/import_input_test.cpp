/*
 * Checks how import input is cut into lines: line ends, the length limit, UTF-8 validation and the
 * wording of errors. `read_all` drives the reader to the end or to the first error, and
 * `describe_all` turns the outcomes into strings, so a test can compare a whole run at once. Most
 * cases feed chunks from memory to place refill boundaries exactly; the last ones read a real
 * file, a directory and standard input.
 */
#include "db/import_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "chunk_input.hpp"

namespace qb {
namespace {

// A type of its own for the end of input, so that it cannot be confused with an empty line.
struct Eof {};
using Outcome = std::variant<std::string, Eof, Error>;

// Reads every line as a command does, stopping at the first error.
std::vector<Outcome> read_all(ImportInput& input, std::string_view label = "import") {
  std::vector<Outcome> out;
  for (std::uint64_t n = 1;; ++n) {
    // The result has two layers: an error when reading failed, otherwise an optional that is empty
    // at the end of input. The number is passed in by the caller and counts from 1.
    auto line = read_import_line(input, n, label);
    if (!line) {
      out.emplace_back(std::move(line).error());
      return out;
    }
    if (!*line) {
      out.emplace_back(Eof{});
      return out;
    }
    out.emplace_back(std::move(**line));
  }
}

// The prefixes keep the kinds apart, so a line whose text is "<eof>" does not look like the end.
std::string describe(const Outcome& o) {
  if (std::holds_alternative<Eof>(o)) return "<eof>";
  if (auto* e = std::get_if<Error>(&o)) return "error: " + e->report();
  return "line: " + std::get<std::string>(o);
}

std::vector<std::string> describe_all(const std::vector<Outcome>& outcomes) {
  std::vector<std::string> out;
  for (const auto& o : outcomes) out.push_back(describe(o));
  return out;
}

TEST(ReadImportLine, SplitsLinesAsTheFileFormatSays) {
  // A line of exactly the longest permitted length. The cases cut it at 100 and 9000, and `substr`
  // throws if it is shorter than that.
  const std::string limit(import_line_limit, 'a');
  struct Case {
    const char* name;
    // Each string is delivered as one refill, so its end is a boundary the reader has to carry a
    // partial line across.
    std::vector<std::string> chunks;
    // Ends with "<eof>" or with the first error, as nothing is read after an error. Byte indexes
    // in the errors count from the start of the line: in "ok\nab\xff" the bad byte is at 2, not 5.
    std::vector<std::string> expected;
  } cases[] = {
      {"empty input", {}, {"<eof>"}},
      {"last line without line feed", {"a\nb"}, {"line: a", "line: b", "<eof>"}},
      {"crlf loses its carriage return", {"a\r\nb\r\n"}, {"line: a", "line: b", "<eof>"}},
      {"only one carriage return goes", {"a\r\r\n"}, {"line: a\r", "<eof>"}},
      {"a lone carriage return is an empty line", {"\r\n\nx"}, {"line: ", "line: ", "line: x", "<eof>"}},
      {"a carriage return inside stays", {"a\rb\n"}, {"line: a\rb", "<eof>"}},
      {"line split over refills", {"ab", "cd", "e\nf", "g"}, {"line: abcde", "line: fg", "<eof>"}},
      {"line feed alone in a refill", {"ab", "\n", "c"}, {"line: ab", "line: c", "<eof>"}},
      {"exactly the limit", {limit + "\nz"}, {"line: " + limit, "line: z", "<eof>"}},
      {"exactly the limit over refills", {limit.substr(0, 100), limit.substr(100), "\n"}, {"line: " + limit, "<eof>"}},
      {"exactly the limit at the end", {limit}, {"line: " + limit, "<eof>"}},
      {"one byte over", {"ok\n" + limit + "a\n"}, {"line: ok", "error: import line 2 exceeds safety limit"}},
      {"carriage return counts at the limit", {limit + "\r\n"}, {"error: import line 1 exceeds safety limit"}},
      {"over the limit across refills",
       {limit.substr(0, 9000), limit.substr(9000) + "b", "\n"},
       {"error: import line 1 exceeds safety limit"}},
      {"bad byte",
       {"ok\nab\xff\n"},
       {"line: ok",
        "error: import line 2 is not valid UTF-8\n\nCaused by:\n    invalid utf-8 sequence of 1 bytes "
        "from index 2"}},
      {"broken sequence",
       {"\xe2\x82x"},
       {"error: import line 1 is not valid UTF-8\n\nCaused by:\n    invalid utf-8 sequence of 2 bytes from index 0"}},
      {"surrogate code point",
       {"\xed\xa0\x80"},
       {"error: import line 1 is not valid UTF-8\n\nCaused by:\n    invalid utf-8 sequence of 1 bytes from index 0"}},
      {"sequence cut by the line end",
       {"a\xe2\x82\n"},
       {"error: import line 1 is not valid UTF-8\n\nCaused by:\n    incomplete utf-8 byte sequence from index 1"}},
      {"valid multibyte text",
       {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n"},
       {"line: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "<eof>"}},
  };
  for (const auto& c : cases) {
    // A fresh input for each case, so no leftover bytes pass from one to the next.
    ChunkInput input(c.chunks);
    EXPECT_EQ(describe_all(read_all(input)), c.expected) << c.name;
  }
}

TEST(ReadImportLine, StopsReadingAnOverlongLineEarly) {
  // The line never ends; the reader must give up without draining the source.
  std::vector<std::string> chunks(100, std::string(8192, 'x'));
  ChunkInput input(chunks);
  auto out = read_all(input, "peers");
  EXPECT_EQ(describe_all(out), std::vector<std::string>{"error: peers line 1 exceeds safety limit"});
  // Three chunks are 3 * 8192 = 24576 bytes out of 819200, so the limit is enforced while reading
  // and not after collecting the line.
  EXPECT_LE(input.consumed_chunks(), 3u);
}

TEST(ReadImportLine, ReadErrorNamesTheLine) {
  ChunkInput input({"a\nb", "c\n"}, 1);
  EXPECT_EQ(describe_all(read_all(input, "category")),
            (std::vector<std::string>{"line: a",
                                      "error: could not read category line 2\n\nCaused by:\n    "
                                      "Input/output error (os error 5)"}));
}

class ImportFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("qb-import-input-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ImportFile, ReadsAFileLargerThanItsBuffer) {
  auto path = dir_ / "in.ndjson";
  {
    // The block closes the stream, which flushes its buffer before the file is read back.
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 5000; ++i) out << "line " << i << "\r\n";
  }
  auto input = open_import_input(path);
  ASSERT_TRUE(input) << input.error().report();
  auto lines = read_all(**input);
  // 5000 lines and the end marker. The file has 53890 bytes, so lines also have to survive the
  // boundaries between refills.
  ASSERT_EQ(lines.size(), 5001u);
  EXPECT_EQ(describe(lines[0]), "line: line 0");
  EXPECT_EQ(describe(lines[4999]), "line: line 4999");
  EXPECT_EQ(describe(lines[5000]), "<eof>");
}

TEST_F(ImportFile, OpenFailureNamesThePath) {
  auto path = dir_ / "missing.ndjson";
  auto input = open_import_input(path);
  ASSERT_FALSE(input);
  EXPECT_EQ(input.error().report(),
            "failed to open " + path.string() + "\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST_F(ImportFile, ADirectoryFailsAtTheFirstRead) {
  auto input = open_import_input(dir_);
  ASSERT_TRUE(input) << input.error().report();
  EXPECT_EQ(
      describe_all(read_all(**input)),
      std::vector<std::string>{"error: could not read import line 1\n\nCaused by:\n    Is a directory (os error 21)"});
}

TEST(ImportStdin, ReadsStandardInputToItsEnd) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Keeps the process's real standard input, so it can be put back for later tests.
  int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(pipe_fds[0], STDIN_FILENO), STDIN_FILENO);
  ::close(pipe_fds[0]);
  const std::string data = "{\"a\":1}\n\n{\"b\":2}";
  // The few bytes fit into the pipe's buffer, so the write finishes without a reader. The write
  // end is closed next, because the reader sees the end of input only when no writer is left.
  ASSERT_EQ(::write(pipe_fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(pipe_fds[1]);
  std::vector<std::string> got;
  {
    // No path means standard input. The block destroys the input before descriptor 0 is restored.
    auto input = open_import_input(std::nullopt);
    ASSERT_TRUE(input);
    got = describe_all(read_all(**input));
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  // The blank line in the middle comes back as an empty line, and the last one is complete without
  // a line feed.
  EXPECT_EQ(got, (std::vector<std::string>{"line: {\"a\":1}", "line: ", "line: {\"b\":2}", "<eof>"}));
}

}  // namespace
}  // namespace qb
