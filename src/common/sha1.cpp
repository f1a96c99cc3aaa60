/*
 * Computes SHA-1 through OpenSSL's EVP interface, in one call or piece by piece through a context
 * that Sha1 owns and frees.
 */
#include "common/sha1.hpp"

#include <openssl/evp.h>

#include "common/assert.hpp"

namespace qb {

// Digesting memory with a built-in algorithm cannot fail short of a broken crypto library.

std::array<std::uint8_t, 20> sha1_digest(std::string_view bytes) {
  std::array<std::uint8_t, 20> out{};
  unsigned int length = 0;
  int ok = EVP_Digest(bytes.data(), bytes.size(), out.data(), &length, EVP_sha1(), nullptr);
  QB_ASSERT(ok == 1 && length == out.size());
  return out;
}

struct Sha1::Context {
  EVP_MD_CTX* md;
};

Sha1::Sha1() : ctx_(new Context{EVP_MD_CTX_new()}) {
  QB_ASSERT(ctx_->md != nullptr && EVP_DigestInit_ex(ctx_->md, EVP_sha1(), nullptr) == 1);
}

Sha1::~Sha1() {
  EVP_MD_CTX_free(ctx_->md);
  delete ctx_;
}

void Sha1::update(const void* data, std::size_t size) {
  if (size > 0) QB_ASSERT(EVP_DigestUpdate(ctx_->md, data, size) == 1);
}

// Ends the digest: OpenSSL allows no further update or finish on this context without a new init,
// so call it once, after the last update.
std::array<std::uint8_t, 20> Sha1::finish() {
  std::array<std::uint8_t, 20> out{};
  unsigned int length = 0;
  QB_ASSERT(EVP_DigestFinal_ex(ctx_->md, out.data(), &length) == 1 && length == out.size());
  return out;
}

}  // namespace qb
