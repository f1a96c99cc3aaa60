#pragma once

#include <cstdint>
#include <filesystem>

namespace qb {

// The size of the file at `path`, following symbolic links; 0 when its status cannot be read for any
// reason, a path holding a NUL byte included.
std::uint64_t file_size_or_zero(const std::filesystem::path& path);

}  // namespace qb
