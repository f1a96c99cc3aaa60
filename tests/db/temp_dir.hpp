#pragma once

#include "support/temp_dir.hpp"

namespace qb::testing {
using qb::test::TempDir;
}  // namespace qb::testing
