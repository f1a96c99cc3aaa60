// The password file's text as the server reads it at start.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/user_table.hpp"
#include "common/assert.hpp"

namespace {

// bcrypt hashes of cost 6 and more take milliseconds to seconds each, by design; such inputs are skipped so the
// fuzzer spends its time on the text.
bool names_slow_bcrypt_cost(std::string_view text) {
  for (std::size_t at = text.find("$2"); at != std::string_view::npos; at = text.find("$2", at + 1)) {
    std::string_view rest = text.substr(at + 2);
    if (rest.size() >= 5 && rest[1] == '$' && !(rest[2] == '0' && rest[3] >= '0' && rest[3] <= '5')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::auth;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (names_slow_bcrypt_cost(text)) return 0;
  if (auto users = parse_password_file(text)) QB_ASSERT(!users->empty() && users->size() <= max_users);
  return 0;
}
