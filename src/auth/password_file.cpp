#include "auth/password_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "auth/detail/terminal.hpp"
#include "auth/detail/text.hpp"
#include "auth/password_hash.hpp"
#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace qb::auth {

namespace {

constexpr std::size_t max_password_bytes = 72;  // bcrypt reads no further

// Owns a file created by this command until it is complete; removes it when the command fails.
class NewFile {
 public:
  NewFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~NewFile() {
    if (fd_ < 0) return;
    // Remove only what this command created, not something put there since.
    struct stat ours {
    }, there{};
    bool same = ::fstat(fd_, &ours) == 0 && ::lstat(path_.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
                ours.st_ino == there.st_ino;
    ::close(fd_);
    if (same) ::unlink(path_.c_str());
  }
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  int fd() const { return fd_; }

  Status write_all(std::string_view bytes) { return qb::write_all(fd_, bytes); }

  // Flushes to disk and closes; afterwards the file is kept.
  Status commit() {
    if (::fsync(fd_) != 0) return Error::os(errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      int err = errno;
      ::unlink(path_.c_str());
      return Error::os(err);
    }
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

}  // namespace

Status check_username(std::string_view username) {
  bool ok = !username.empty() && username.size() <= 256 && is_valid_utf8(username) &&
            detail::trim_white_space(username) == username && username.front() != '#' &&
            username.find(':') == std::string_view::npos && !detail::has_control_character(username);
  if (!ok)
    return Error(
        "username must be 1\u2013256 bytes without a leading #, colons, control characters, or surrounding "
        "whitespace");
  return {};
}

Status create_password_file(std::string_view username, const std::filesystem::path& output) {
  QB_TRY(check_username(username));
  struct stat st {};
  // lstat: a dangling symbolic link counts as existing. Other failures are left to the exclusive create.
  if (::lstat(output.c_str(), &st) == 0) return Error("password file already exists; choose a new --output path");

  std::string password = QB_TRY(detail::prompt_password("New password: "));
  std::string confirmation = QB_TRY(detail::prompt_password("Confirm password: "));
  if (password != confirmation) return Error("passwords do not match");
  if (password.empty() || password.size() > max_password_bytes)
    return Error("password must be 1\u201372 bytes (bcrypt's limit)");

  auto hashed = hash_password(password);
  if (!hashed) return std::move(hashed).error().context("failed to hash password");
  std::string line = std::string(username) + ":" + *hashed + "\n";

  int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::os(errno).context("failed to create password file");
  NewFile file(fd, output);
  if (auto s = file.write_all(line); !s) return std::move(s).error().context("failed to write password file");
  if (auto s = file.commit(); !s) return std::move(s).error().context("failed to write password file");

  // The file is complete; a confirmation that cannot be shown does not undo it.
  std::fputs("Created password file. Enable [auth] and restart after credential changes.\n", stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace qb::auth
