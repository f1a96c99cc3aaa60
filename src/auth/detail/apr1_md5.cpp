/*
 * Hashes a password and salt into an apr1 string. A first digest mixes the password, magic, salt
 * and a second digest; 1000 rounds then rehash the result with password and salt in a changing
 * order, and the last 16 bytes are written as 22 characters. The order of every step is part of
 * the scheme: changing one gives a different hash for the same password.
 */
#include "auth/detail/apr1_md5.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace qb::auth::detail {

namespace {

constexpr std::string_view magic = "$apr1$";
constexpr std::string_view itoa64 = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

using Digest = std::array<unsigned char, 16>;

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 unavailable");
  }
  Md5& update(std::string_view bytes) {
    EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size());
    return *this;
  }
  Md5& update(const Digest& d, std::size_t n = 16) {
    EVP_DigestUpdate(ctx_.get(), d.data(), n);
    return *this;
  }
  // Ends the context, so an object gives one digest and takes no updates afterwards.
  Digest finish() {
    Digest d{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    return d;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Writes n characters, lowest six bits first, where Base64 puts the highest first: v = 1 with n =
// 2 gives "/.".
void to64(std::string& out, std::uint32_t v, int n) {
  while (n-- > 0) {
    out += itoa64[v & 0x3F];
    v >>= 6;
  }
}

}  // namespace

std::string apr1_md5(std::string_view password, std::string_view salt) {
  salt = salt.substr(0, std::min(salt.find('$'), std::size_t{8}));

  Md5 ctx;
  ctx.update(password).update(magic).update(salt);
  Digest alt = Md5().update(password).update(salt).update(password).finish();
  // Feeds as many bytes of alt as the password has: a 20-byte password takes all 16, then the
  // first 4 again.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16))
    ctx.update(alt, std::min<std::size_t>(left, 16));
  // The original algorithm feeds either a NUL byte or the first password byte for each bit of the length.
  for (std::size_t i = password.size(); i != 0; i >>= 1)
    ctx.update((i & 1) ? std::string_view("\0", 1) : password.substr(0, 1));
  Digest final = ctx.finish();

  // 1000 rounds to slow down brute force.
  for (int i = 0; i < 1000; ++i) {
    Md5 round;
    if (i & 1)
      round.update(password);
    else
      round.update(final);
    // Round 0 hashes final, password; round 1 hashes password, salt, password, final.
    if (i % 3) round.update(salt);
    if (i % 7) round.update(password);
    if (i & 1)
      round.update(final);
    else
      round.update(password);
    final = round.finish();
  }

  std::string out;
  out.reserve(magic.size() + salt.size() + 1 + 22);
  out.append(magic).append(salt).push_back('$');
  auto b = [&](int k) { return std::uint32_t{final[k]}; };
  to64(out, (b(0) << 16) | (b(6) << 8) | b(12), 4);
  to64(out, (b(1) << 16) | (b(7) << 8) | b(13), 4);
  to64(out, (b(2) << 16) | (b(8) << 8) | b(14), 4);
  to64(out, (b(3) << 16) | (b(9) << 8) | b(15), 4);
  to64(out, (b(4) << 16) | (b(10) << 8) | b(5), 4);
  // Byte 11 is left over: its 8 bits fill one character and 2 bits of a second.
  to64(out, b(11), 2);
  return out;
}

}  // namespace qb::auth::detail
