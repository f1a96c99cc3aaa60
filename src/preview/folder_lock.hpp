#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace qb::preview {

// The lock that makes the preview data folder one serve's at a time. A second serve on the same folder would
// remove, at its start, the downloads of the torrents the first one streams. An exclusive flock on a file inside
// the folder, held by an open descriptor until the holder closes it or ends.
class FolderLock {
 public:
  // The lock file: not 40 hexadecimal digits, so the start-up purge leaves it and no torrent ever claims it.
  static constexpr const char* file_name = ".quillbarrow.lock";

  // Takes the lock of `folder` without waiting, creating the lock file when missing. Blocking.
  // Error when it is held: "preview data folder <folder> is in use by another serve".
  static Result<FolderLock> take(const std::filesystem::path& folder);

  FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qb::preview
