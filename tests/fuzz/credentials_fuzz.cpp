// Authorization header values: Basic credentials and the bearer token. The input is lines: the configured token,
// then the request's authorization values (none, one or several).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/basic_credentials.hpp"
#include "auth/bearer_token.hpp"
#include "common/assert.hpp"
#include "fuzz/fuzz_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::auth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines = qb::fuzz::split_lines(text);
  std::string_view configured = lines.front();
  std::span<const std::string_view> values(lines.data() + 1, lines.size() - 1);

  if (auto credentials = basic_credentials(values)) {
    QB_ASSERT(values.size() == 1 && !credentials->user.empty());
    QB_ASSERT(credentials->user.find(':') == std::string::npos);
  }
  if (bearer_token_matches(values, configured)) QB_ASSERT(values.size() == 1);
  (void)constant_time_equal(configured, values.empty() ? std::string_view() : values.front());
  return 0;
}
