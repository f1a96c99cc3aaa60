/*
 * Asks stat for a file's size, turning failure into 0.
 */
#include "db/detail/file_size.hpp"

#include <sys/stat.h>

namespace qb {

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  const std::string& name = path.native();
  // c_str() would end at the NUL and name another path.
  if (name.find('\0') != std::string::npos) return 0;
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace qb
