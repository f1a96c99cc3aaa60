#pragma once

#include <string>

namespace qb {

// Shared by the tracking state and the store file's temporary names.

// 32 lower-case hexadecimal digits from 16 bytes of the thread's kernel-seeded random generator.
std::string random_hex_identity();

}  // namespace qb
