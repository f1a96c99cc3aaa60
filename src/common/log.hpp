#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qb::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

// Targets are the program's module paths; filters match them by prefix.
inline constexpr std::string_view main_target = "quillbarrow";
inline constexpr std::string_view api = "quillbarrow::api";
inline constexpr std::string_view db = "quillbarrow::db";
inline constexpr std::string_view dht = "quillbarrow::dht";
inline constexpr std::string_view metadata = "quillbarrow::metadata";
inline constexpr std::string_view search = "quillbarrow::search";
inline constexpr std::string_view preview = "quillbarrow::preview";
inline constexpr std::string_view preview_torrents = "quillbarrow::preview::torrents";

struct Directive {
  std::string target;  // empty: every target
  Level level;
};

// A filter of `target=level` directives: the longest matching target wins, then a bare level.
// Nothing matches: the event is dropped.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter default_filter();  // "quillbarrow=info"
  bool enabled(Level level, std::string_view target) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// The filter the process uses: the variable's value when it is set, UTF-8 and every directive parses,
// else the default, without a message.
Filter filter_from_env(const char* value);

struct Field {
  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(fmt::to_string(v)) {}
  std::string_view name;
  std::string value;
};

// Installs the process-wide sink on standard output.
void init(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

// "target: message a=1 b=2" without timestamp and level; exposed for tests.
std::string format_body(std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace qb::log

#define QB_LOG(level, target, message, ...)                                                        \
  do {                                                                                             \
    if (::qb::log::enabled(level, target)) ::qb::log::emit(level, target, message, {__VA_ARGS__}); \
  } while (false)

#define QB_TRACE(target, message, ...) QB_LOG(::qb::log::Level::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QB_DEBUG(target, message, ...) QB_LOG(::qb::log::Level::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QB_INFO(target, message, ...) QB_LOG(::qb::log::Level::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QB_WARN(target, message, ...) QB_LOG(::qb::log::Level::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define QB_ERROR(target, message, ...) QB_LOG(::qb::log::Level::error, target, message __VA_OPT__(, ) __VA_ARGS__)
