#include "common/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "common/assert.hpp"
#include "common/info_hash.hpp"

namespace qb {

Status try_secure_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::os(errno);
    if (n == 0) return Error("the kernel returned no random bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

void secure_random_bytes(std::span<std::uint8_t> out) {
  // Linux 3.17+ always has getrandom and it cannot fail once the pool is ready: anything else is a broken host.
  Status filled = try_secure_random_bytes(out);
  QB_ASSERT(filled);
}

std::uint64_t secure_random_u64() {
  auto b = secure_random_array<8>();
  std::uint64_t v = 0;
  for (auto x : b) v = (v << 8) | x;
  return v;
}

std::string secure_random_token() {
  auto bytes = secure_random_array<32>();
  return hex_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace qb
