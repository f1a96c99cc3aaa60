// The strict JSON reader, and import files as the import commands read them: lines, then one record per line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/assert.hpp"
#include "common/strict_json.hpp"
#include "common/utf8.hpp"
#include "db/import_input.hpp"
#include "db/import_records.hpp"

namespace {

using namespace qb;

// An import file in memory, handed out a few bytes per fill like a reader of short reads.
class MemoryInput : public ImportInput {
 public:
  MemoryInput(std::string_view bytes, std::size_t fill) : rest_(bytes), fill_(fill) {}
  Result<std::string_view> fill_buffer() override {
    if (buffered_.empty()) {
      buffered_ = rest_.substr(0, fill_);
      rest_.remove_prefix(buffered_.size());
    }
    return buffered_;
  }
  void consume(std::size_t count) override {
    QB_ASSERT(count <= buffered_.size());
    buffered_.remove_prefix(count);
  }

 private:
  std::string_view rest_;
  std::string_view buffered_;
  std::size_t fill_;
};

void read_json(std::string_view text, std::size_t depth_limit) {
  detail::JsonReader r(text, depth_limit);
  if (r.skip_value()) (void)r.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_json(text, detail::JsonReader::default_depth_limit);
  read_json(text, 3);

  MemoryInput input(text, 7);
  for (std::uint64_t n = 1; n < 1000; ++n) {
    auto line = read_import_line(input, n, "fuzz");
    if (!line || !*line) break;
    QB_ASSERT(is_valid_utf8(**line) && (*line)->find('\n') == std::string::npos);
    (void)parse_summary_import(**line);
    (void)parse_category_import(**line);
    (void)parse_peer_import(**line);
    (void)read_summary_line(**line, n);
  }
  return 0;
}
