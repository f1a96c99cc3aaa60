#pragma once

#include <source_location>

namespace qb::detail {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#define QB_SOURCE_LOCATION() ::std::source_location::current()
#else
// clang 14 reads libstdc++'s <source_location> as empty (it lacks __builtin_source_location): the same
// three facts from the preprocessor.
struct SourceLocation {
  const char* file;
  unsigned line_number;
  const char* function;
  const char* file_name() const { return file; }
  unsigned line() const { return line_number; }
  const char* function_name() const { return function; }
};
#define QB_SOURCE_LOCATION() (::qb::detail::SourceLocation{__FILE__, __LINE__, __PRETTY_FUNCTION__})
#endif

[[noreturn]] void assertion_failed(const char* expr, SourceLocation where);

}  // namespace qb::detail

// A broken internal invariant ends the process at once: it is never turned into an error value.
#define QB_ASSERT(cond)                                            \
  do {                                                             \
    if (!(cond)) [[unlikely]]                                      \
      ::qb::detail::assertion_failed(#cond, QB_SOURCE_LOCATION()); \
  } while (false)
