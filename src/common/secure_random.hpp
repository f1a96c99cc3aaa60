#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qb {

// Bytes from the kernel's CSPRNG (getrandom). Secrets, node ids, targets and transaction ids all come from here,
// so none of them can be predicted from earlier ones.
void secure_random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
std::array<std::uint8_t, N> secure_random_array() {
  std::array<std::uint8_t, N> a;
  secure_random_bytes(a);
  return a;
}

std::uint64_t secure_random_u64();

}  // namespace qb
