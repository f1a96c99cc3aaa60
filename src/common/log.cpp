/*
 * Decides which log events are enabled by target and level, and writes emitted ones to standard
 * output as timestamped lines. Filter text is parsed into directives, of which the longest
 * matching target prefix decides. init publishes the filter and the logger as shared pointers that
 * enabled and emit load atomically. emit does not consult the filter, so filtering depends on
 * enabled being asked first. Before init, enabled answers false and emit drops the event.
 */
#include "common/log.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "common/ascii.hpp"
#include "common/timestamp.hpp"
#include "common/utf8.hpp"

namespace qb::log {

namespace {

// Letter case is ignored, and the digits rise with verbosity, from 0 for off to 5 for trace.
std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = to_ascii_lower(s);
  if (lower == "trace" || lower == "5") return Level::trace;
  if (lower == "debug" || lower == "4") return Level::debug;
  if (lower == "info" || lower == "3") return Level::info;
  if (lower == "warn" || lower == "2") return Level::warn;
  if (lower == "error" || lower == "1") return Level::error;
  if (lower == "off" || lower == "0") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    // One past the end stops the loop after the last piece. A start equal to the size still runs
    // once, for empty text or after a trailing comma, and skips the empty piece.
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A bare word is tried as a level first: "debug" applies to every target through the empty
      // prefix, while a word that is no level, such as "db", enables that target from trace up.
      if (auto level = parse_level(piece)) {
        f.directives_.push_back({"", *level});
      } else if (valid_target(piece)) {
        f.directives_.push_back({std::string(piece), Level::trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = piece.substr(0, eq);
    auto level = parse_level(piece.substr(eq + 1));
    // One bad directive refuses the whole text. Blanks are trimmed around the piece but not around
    // "=", so "db = info" is refused, as is "=info" with its empty target.
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

Filter Filter::default_filter() {
  Filter f;
  f.directives_.push_back({"quillbarrow", Level::info});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // On equal length the later directive wins: with "info,db=debug,db=warn", the target
    // "db::pool" gets warn.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // An off directive silences its targets even where a shorter prefix would let them through, as
  // in "info,db=off". Without a matching directive nothing is enabled.
  if (!best || best->level == Level::off || level == Level::off) return false;
  return level >= best->level;
}

// An absent, non-UTF-8 or malformed value falls back to the default filter. An empty one parses
// successfully into a filter without directives, which enables nothing.
Filter filter_from_env(const char* value) {
  if (!value || !is_valid_utf8(value)) return Filter::default_filter();
  if (auto f = Filter::parse(value)) return *f;
  return Filter::default_filter();
}

namespace {

// Starts out non-null because enabled dereferences the filter without a check, even before init.
std::shared_ptr<const Filter> g_filter = std::make_shared<Filter>(Filter::default_filter());
std::shared_ptr<spdlog::logger> g_logger;

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

// "2024-05-01T12:00:00.123456Z  INFO quillbarrow::db: message key=value"
class LineFormatter final : public spdlog::formatter {
 public:
  // The payload already holds the target, message and fields from format_body, so only the time
  // and level are added here. Level names are padded to five characters to keep the targets
  // aligned.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto ts = format_timestamp_micros(std::chrono::time_point_cast<std::chrono::nanoseconds>(msg.time));
    dest.append(ts.data(), ts.data() + ts.size());
    dest.push_back(' ');
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      default:
        name = "ERROR";
        break;
    }
    // The colour sink colours the bytes between these two offsets, here just the level name.
    msg.color_range_start = dest.size();
    dest.append(name.data(), name.data() + name.size());
    msg.color_range_end = dest.size();
    dest.push_back(' ');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

}  // namespace

void init(Filter filter, bool colour) {
  // A thread still using the previous filter holds its own reference, so replacing it here does
  // not free it under that thread.
  std::atomic_store(&g_filter, std::make_shared<const Filter>(std::move(filter)));
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                               : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<LineFormatter>());
  auto logger = std::make_shared<spdlog::logger>("quillbarrow", sink);
  // spdlog's own threshold is opened fully, since its default of info would drop debug and trace
  // events that the filter had enabled.
  logger->set_level(spdlog::level::trace);
  // Every line is flushed as it is logged, so none waits in a buffer if the process dies.
  logger->flush_on(spdlog::level::trace);
  std::atomic_store(&g_logger, logger);
}

bool enabled(Level level, std::string_view target) {
  auto filter = std::atomic_load(&g_filter);
  return std::atomic_load(&g_logger) != nullptr && filter->enabled(level, target);
}

std::string format_body(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::string out(target);
  out += ": ";
  out += message;
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  // Cleaning the assembled line covers the target, message and field values in one pass.
  return to_valid_utf8(out);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto logger = std::atomic_load(&g_logger);
  if (!logger) return;
  // The text goes in as an argument, not as the format string, so braces in a message are not read
  // as placeholders.
  logger->log(to_spdlog(level), "{}", format_body(target, message, fields));
}

}  // namespace qb::log
