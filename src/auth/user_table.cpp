#include "auth/user_table.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "auth/detail/text.hpp"
#include "auth/password_hash.hpp"
#include "common/fd.hpp"
#include "common/utf8.hpp"

namespace qb::auth {

namespace {

constexpr std::string_view read_context = "failed to read auth.htpasswd_file";

bool valid_user_name(std::string_view user) {
  return !user.empty() && user.size() <= 256 && !detail::has_control_character(user);
}

}  // namespace

Error invalid_entry_error(std::size_t line_index) {
  return Error(fmt::format("invalid auth.htpasswd_file entry on line {}", line_index + 1));
}

Result<std::string> read_password_file(const std::filesystem::path& path) {
  std::string text;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return Error::os(errno).context("failed to open auth.htpasswd_file");
    // One byte past the limit tells an oversized file from one of exactly 64 KiB.
    text.resize(max_password_file_bytes + 1);
    std::size_t filled = 0;
    while (filled < text.size()) {
      ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::os(errno).context(std::string(read_context));
      }
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    text.resize(filled);
  }
  // The size is checked first, so a multi-byte character cut at the limit is reported as what it is.
  if (text.size() > max_password_file_bytes) return Error("auth.htpasswd_file exceeds 64 KiB");
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8").context(std::string(read_context));
  return text;
}

Result<UserTable> parse_password_file(std::string_view text) {
  UserTable users;
  std::size_t index = 0;
  for (std::size_t start = 0; start < text.size(); ++index) {
    auto end = text.find('\n', start);
    std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;

    // Trimming white space also drops the carriage return of a CR LF line end.
    std::string_view line = detail::trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;

    auto colon = line.find(':');
    if (colon == std::string_view::npos) return invalid_entry_error(index);
    std::string_view user = line.substr(0, colon);
    std::string_view hash = line.substr(colon + 1);
    hash = hash.substr(0, hash.find(':'));
    if (!valid_user_name(user) || !is_accepted_hash_form(hash)) return invalid_entry_error(index);
    if (users.contains(user) || users.size() == max_users) return invalid_entry_error(index);
    // One full hash computation per entry proves that the verifier can use the stored hash.
    if (!verify_password("", hash)) return invalid_entry_error(index);
    users.emplace(std::string(user), std::make_shared<const std::string>(hash));
  }
  if (users.empty()) return Error("auth.htpasswd_file must contain at least one user");
  return users;
}

}  // namespace qb::auth
