#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "db/import_input.hpp"

namespace qb {

// An import input that serves fixed chunks as its successive buffers, so lines can be split across refills
// at chosen places; the refill that would serve chunk `fail_at_chunk` fails with EIO instead.
class ChunkInput : public ImportInput {
 public:
  explicit ChunkInput(std::vector<std::string> chunks, int fail_at_chunk = -1)
      : chunks_(std::move(chunks)), fail_at_chunk_(fail_at_chunk) {}

  Result<std::string_view> fill_buffer() override {
    while (index_ < chunks_.size() && offset_ == chunks_[index_].size()) {
      ++index_;
      offset_ = 0;
    }
    if (static_cast<int>(index_) == fail_at_chunk_) return Error::os(EIO);
    if (index_ == chunks_.size()) return std::string_view();
    return std::string_view(chunks_[index_]).substr(offset_);
  }
  void consume(std::size_t count) override { offset_ += count; }
  std::size_t consumed_chunks() const { return index_; }

 private:
  std::vector<std::string> chunks_;
  std::size_t index_ = 0;
  std::size_t offset_ = 0;
  int fail_at_chunk_;
};

}  // namespace qb
