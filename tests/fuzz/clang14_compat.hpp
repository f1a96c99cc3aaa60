// Forced into the fuzz build only: clang 14 lacks the builtin that libstdc++ 12 needs for
// std::source_location, which the project's assertion header uses.
#pragma once
#include <source_location>
#if defined(__clang__) && !defined(__cpp_lib_source_location)
namespace std {
struct source_location {
  static consteval source_location current() noexcept { return {}; }
  constexpr const char* file_name() const noexcept { return "?"; }
  constexpr const char* function_name() const noexcept { return "?"; }
  constexpr unsigned line() const noexcept { return 0; }
};
}  // namespace std
#endif
