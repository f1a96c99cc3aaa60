/*
 * Reports a failed QB_ASSERT on stderr and aborts; the flush comes first because abort() need not
 * flush streams.
 */
#include "common/assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace qb::detail {

void assertion_failed(const char* expr, SourceLocation where) {
  std::fprintf(stderr, "fatal: invariant `%s` broken at %s:%u (%s)\n", expr, where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qb::detail
