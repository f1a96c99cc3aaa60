#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace qb::auth {

// User name to stored hash, in the byte-wise order of the names.
using UserTable = std::map<std::string, std::shared_ptr<const std::string>, std::less<>>;

inline constexpr std::size_t max_password_file_bytes = 65536;
inline constexpr std::size_t max_users = 64;

// "invalid auth.htpasswd_file entry on line <index + 1>"
Error invalid_entry_error(std::size_t line_index);

// The password file's text, at most 64 KiB of UTF-8.
Result<std::string> read_password_file(const std::filesystem::path& path);

// The entries of a password file's text: 1 to 64 users, each with a bcrypt or APR1-MD5 hash the verifier
// can use. The first bad line ends the reading with its error.
Result<UserTable> parse_password_file(std::string_view text);

}  // namespace qb::auth
