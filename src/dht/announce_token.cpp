/*
 * Issues and checks announce tokens without storing any. A token is derived from the secret, the
 * asker's address and a time window, so checking one means computing it again and comparing.
 */
#include "dht/announce_token.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "common/sha1.hpp"

namespace qb {

AnnounceToken make_announce_token(const TokenSecret& secret, const IpAddress& ip, std::uint64_t window) {
  // Room for the secret, the window and the longest address. An IPv4 address fills 4 of the last
  // 16 bytes, and only the 44 bytes in use are hashed.
  std::uint8_t input[32 + 8 + 16];
  std::memcpy(input, secret.data(), 32);
  for (int i = 0; i < 8; ++i) input[32 + i] = static_cast<std::uint8_t>(window >> (56 - 8 * i));
  auto addr = ip.wire();
  std::memcpy(input + 40, addr.data(), addr.size());
  auto digest = sha1_digest({reinterpret_cast<const char*>(input), 40 + addr.size()});
  AnnounceToken token;
  std::memcpy(token.data(), digest.data(), token.size());
  return token;
}

std::uint64_t token_window(std::chrono::system_clock::time_point now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (seconds < 0) return 0;
  // Second 599 falls in window 1 and second 600 in window 2.
  return static_cast<std::uint64_t>(seconds) / token_window_seconds;
}

std::uint64_t current_token_window() { return token_window(std::chrono::system_clock::now()); }

bool announce_token_valid(const TokenSecret& secret, const IpAddress& ip, std::uint64_t window,
                          std::string_view token) {
  // Must come first, since the comparison below reads 8 bytes of the token.
  if (token.size() != AnnounceToken{}.size()) return false;
  auto matches = [&](std::uint64_t w) {
    auto expected = make_announce_token(secret, ip, w);
    // Takes the same time wherever the bytes differ, so timing does not tell how much of a guess
    // was right.
    return CRYPTO_memcmp(expected.data(), token.data(), expected.size()) == 0;
  };
  // Window 0 has no predecessor; subtracting 1 would wrap around.
  return matches(window) || matches(window == 0 ? 0 : window - 1);
}

}  // namespace qb
