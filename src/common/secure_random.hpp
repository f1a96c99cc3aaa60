#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"

namespace qb {

// Bytes from the kernel's CSPRNG (getrandom). Secrets, salts, node ids, targets, transaction ids and request ids
// all come from here, so none of them can be predicted from earlier ones.
void secure_random_bytes(std::span<std::uint8_t> out);

// The same, for callers that report a failure instead of stopping the process: the system error when the kernel
// refuses (only on a broken host).
Status try_secure_random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> secure_random_array() {
  std::array<std::uint8_t, N> a;
  secure_random_bytes(a);
  return a;
}

std::uint64_t secure_random_u64();

// An unguessable token: 64 lower-case hexadecimal digits of 32 random bytes (stream links, script nonces).
std::string secure_random_token();

}  // namespace qb
