#pragma once

#include <source_location>

namespace qb::detail {
[[noreturn]] void assertion_failed(const char* expr, std::source_location where);
}

// A broken internal invariant ends the process at once: it is never turned into an error value.
#define QB_ASSERT(cond)                                                                  \
  do {                                                                                   \
    if (!(cond)) [[unlikely]]                                                            \
      ::qb::detail::assertion_failed(#cond, std::source_location::current());            \
  } while (false)
