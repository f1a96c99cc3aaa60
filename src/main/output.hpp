#pragma once

#include <string_view>

#include "common/json_text.hpp"
#include "common/result.hpp"

namespace qb {

// Writes a command's document and a line feed to standard output, the stream the log lines share.
Status print_document(std::string_view text);

}  // namespace qb
