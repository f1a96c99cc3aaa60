#include "main/output.hpp"

#include <cerrno>
#include <cstdio>

namespace qb {

Status print_document(std::string_view text) {
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fputc('\n', stdout) != EOF &&
            std::fflush(stdout) == 0;
  if (!ok) return Error::os(errno ? errno : EIO);
  return {};
}

}  // namespace qb
