#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace qb::auth {

// Refuses a user name the password file could not hold or show unambiguously.
Status check_username(std::string_view username);

// The create-password command: asks for the password twice on the controlling terminal and writes a new
// password file at `output` (mode 0600) with one bcrypt entry for `username`. Never replaces an existing file.
Status create_password_file(std::string_view username, const std::filesystem::path& output);

}  // namespace qb::auth
