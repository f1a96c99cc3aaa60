#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qb {

// The SHA-1 digest of `bytes` (OpenSSL EVP): info hashes, node ids, announce tokens.
std::array<std::uint8_t, 20> sha1_digest(std::string_view bytes);

// The same digest over bytes that arrive in pieces (files too large to hold at once).
class Sha1 {
 public:
  Sha1();
  ~Sha1();
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;

  void update(const void* data, std::size_t size);
  std::array<std::uint8_t, 20> finish();

 private:
  struct Context;
  Context* ctx_;
};

}  // namespace qb
