/*
 * Reads import data from a file or standard input through one fixed buffer and cuts it into
 * checked lines. The line reader alternates fill_buffer and consume, and the descriptor is read
 * again only when the buffered bytes are used up, so a line may span several fills. Bytes after a
 * line feed stay buffered for the next call, so one input object has to serve the whole import.
 */
#include "db/import_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "config/config.hpp"

namespace qb {

namespace {

class FdInput : public ImportInput {
 public:
  FdInput(int fd, bool owned) : fd_(fd), owned_(owned), buffer_(import_input_buffer_bytes) {}
  ~FdInput() override {
    if (owned_) ::close(fd_);
  }
  // A copy of an owning input would close the same descriptor a second time.
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;

  Result<std::string_view> fill_buffer() override {
    if (begin_ == end_) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data(), buffer_.size());
      } while (n < 0 && errno == EINTR);
      // The positions are still equal after a failed read, so a later call reads again instead of
      // handing out old bytes.
      if (n < 0) return Error::os(errno);
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    return std::string_view(buffer_.data() + begin_, end_ - begin_);
  }

  void consume(std::size_t count) override {
    QB_ASSERT(count <= end_ - begin_);
    begin_ += count;
  }

 private:
  int fd_;
  bool owned_;
  std::vector<char> buffer_;
  // The unread bytes are those from begin_ up to end_; equal positions mean that the next fill has
  // to read.
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

std::mutex& stdin_mutex() {
  static std::mutex m;
  return m;
}

// Standard input is taken by one import at a time, so no other reader can take lines from it.
class StdinInput : public FdInput {
 public:
  // A second import waits here until the first input is destroyed. One thread must not open
  // standard input twice, since it would wait for a mutex it already holds.
  StdinInput() : FdInput(STDIN_FILENO, false), lock_(stdin_mutex()) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

Result<std::unique_ptr<ImportInput>> open_import_input(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::unique_ptr<ImportInput>(std::make_unique<StdinInput>());
  int fd;
  do {
    fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os(errno).context(fmt::format("failed to open {}", display_path(*path)));
  return std::unique_ptr<ImportInput>(std::make_unique<FdInput>(fd, true));
}

Result<std::optional<std::string>> read_import_line(ImportInput& input, std::uint64_t line_number,
                                                    std::string_view label) {
  std::string line;
  // Tells the end of input from an empty line: a lone line feed gives an empty string, and the
  // call after it gives no value.
  bool took_any = false;
  while (true) {
    auto filled = input.fill_buffer();
    if (!filled) return std::move(filled).error().context(fmt::format("could not read {} line {}", label, line_number));
    std::string_view bytes = *filled;
    if (bytes.empty()) {
      if (!took_any) return std::optional<std::string>();
      break;  // a last line without a line feed
    }
    took_any = true;
    std::size_t newline = bytes.find('\n');
    std::size_t k = newline == std::string_view::npos ? bytes.size() : newline;
    // Checked before copying, so an endless line costs at most the limit plus one buffer.
    if (line.size() + k > import_line_limit)
      return Error(fmt::format("{} line {} exceeds safety limit", label, line_number));
    line.append(bytes.data(), k);
    // The line feed is taken but not copied. With "ab\ncd" buffered, k is 2, three bytes are
    // consumed and "cd" waits for the next call.
    input.consume(newline == std::string_view::npos ? k : k + 1);
    if (newline != std::string_view::npos) break;
  }
  // The carriage return has already counted towards the line limit.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Checked on the joined line, because a multi-byte character may be split between two fills.
  if (auto fault = first_utf8_fault(line)) {
    std::string cause = fault->length == 0 ? fmt::format("incomplete utf-8 byte sequence from index {}", fault->index)
                                           : fmt::format("invalid utf-8 sequence of {} bytes from index {}",
                                                         fault->length, fault->index);
    return Error(std::move(cause)).context(fmt::format("{} line {} is not valid UTF-8", label, line_number));
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace qb
