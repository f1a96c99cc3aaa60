#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/result.hpp"

namespace qb {

// The input of the import commands: a buffered byte source read strictly forward, once.
class ImportInput {
 public:
  virtual ~ImportInput() = default;

  // The buffered bytes not yet consumed, reading more from the source when none are left.
  // Empty means end of input. The view stays valid until the next call.
  virtual Result<std::string_view> fill_buffer() = 0;

  // Marks `count` bytes of the last fill as taken.
  virtual void consume(std::size_t count) = 0;
};

inline constexpr std::size_t import_input_buffer_bytes = 8192;

// Bytes a line may hold before its line feed.
inline constexpr std::size_t import_line_limit = 16384;

// Standard input (held exclusively until the input is dropped) when `path` is absent, else the file.
Result<std::unique_ptr<ImportInput>> open_import_input(const std::optional<std::filesystem::path>& path);

// The next line without its line feed and one trailing carriage return, checked to be UTF-8;
// no value at end of input. `label` names the line in errors ("import line 3 exceeds safety limit").
Result<std::optional<std::string>> read_import_line(ImportInput& input, std::uint64_t line_number,
                                                    std::string_view label);

// The loop of the line imports: reads `input` to its end (lines numbered from 1, empty lines skipped), parses each
// line with `parse` and hands the record to `apply`, stopping at the first error. A line that does not parse fails
// with "invalid JSON on <label> line <n>" over the parser's error.
template <class Parse, class Apply>
Status for_each_import_record(ImportInput& input, std::string_view label, Parse&& parse, Apply&& apply) {
  for (std::uint64_t n = 1;; ++n) {
    std::optional<std::string> line = QB_TRY(read_import_line(input, n, label));
    if (!line) return {};
    if (line->empty()) continue;
    auto record = parse(*line);
    if (!record) return std::move(record).error().context(fmt::format("invalid JSON on {} line {}", label, n));
    QB_TRY(apply(*record));
  }
}

}  // namespace qb
