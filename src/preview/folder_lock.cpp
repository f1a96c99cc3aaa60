/*
 * Guards the preview folder with a non-blocking flock whose descriptor the returned object owns
 * and passes on by move.
 */
#include "preview/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace qb::preview {

Result<FolderLock> FolderLock::take(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / file_name;
  // Close-on-exec: a child of the server must not keep the folder locked after the server ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::os(errno).context("failed to open " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // The close below may overwrite errno, so the flock failure is kept first.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK)
      return Error("another process holds " + path.string())
          .context("preview data folder " + folder.string() + " is in use by another serve");
    return Error::os(error).context("failed to lock " + path.string());
  }
  return FolderLock(fd);
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    // The value -1 marks the source as empty, so its destructor leaves the descriptor now owned
    // here open.
    other.fd_ = -1;
  }
  return *this;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qb::preview
