#include "common/sha1.hpp"

#include <openssl/evp.h>

#include "common/assert.hpp"

namespace qb {

std::array<std::uint8_t, 20> sha1_digest(std::string_view bytes) {
  std::array<std::uint8_t, 20> out{};
  unsigned int length = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha1(), nullptr);
  // Digesting memory with a built-in algorithm cannot fail short of a broken crypto library.
  QB_ASSERT(ok == 1 && length == out.size());
  return out;
}

}  // namespace qb
