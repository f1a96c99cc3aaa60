/*
 * Closes owned descriptors and writes whole buffers to a descriptor, handing failed writes back as
 * error values.
 */
#include "common/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace qb {

void UniqueFd::reset() {
  // The member becomes -1 before the close, so a repeated reset does nothing.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno);
    }
    if (n == 0) return Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace qb
