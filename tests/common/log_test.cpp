/*
 * Tests the log from filter to finished line. A filter is built from the value of an environment
 * variable and decides by level and target; a record that passes becomes a body of target, message
 * and fields, which the line writer puts behind a time and level. The line test installs its
 * filter through `init` before logging, and calls it again to switch colour on.
 */
#include "common/log.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace qb::log {
namespace {

// A directive also covers targets nested below its own, and the more specific one wins:
// `quillbarrow::preview=off` silences `quillbarrow::preview::torrents` despite `quillbarrow=info`.
// A target without a level enables everything down to trace, and a level without a target applies
// to all targets.
TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    const char* variable;  // null: unset
    Level level;
    const char* target;
    bool enabled;
  } cases[] = {
      {nullptr, Level::info, "quillbarrow::db", true},
      {nullptr, Level::debug, "quillbarrow::db", false},
      {nullptr, Level::error, "other_library", false},
      {"", Level::error, "quillbarrow", false},  // set but empty: nothing is written
      {",,", Level::error, "quillbarrow", false},
      {"debug", Level::debug, "other_library", true},
      {"quillbarrow::dht=trace", Level::trace, "quillbarrow::dht", true},
      {"quillbarrow::dht=trace", Level::error, "quillbarrow::db", false},
      {"warn,quillbarrow::db=debug", Level::debug, "quillbarrow::db", true},
      {"warn,quillbarrow::db=debug", Level::info, "quillbarrow::api", false},
      {"warn,quillbarrow::db=debug", Level::warn, "quillbarrow::api", true},
      {"quillbarrow=info,quillbarrow::preview=off", Level::error, "quillbarrow::preview::torrents", false},
      {"quillbarrow::api", Level::trace, "quillbarrow::api", true},
      {"QUILLBARROW=INFO", Level::info, "quillbarrow", false},  // targets are case-sensitive, levels are not
      {"quillbarrow=DEBUG", Level::debug, "quillbarrow::db", true},
      // One malformed directive discards the whole variable, silently.
      {"quillbarrow=debug,quillbarrow=loud", Level::debug, "quillbarrow::db", false},
      {"quillbarrow=debug,quillbarrow=loud", Level::info, "quillbarrow::db", true},
      {"=info", Level::info, "quillbarrow", true},
      {"a b=info", Level::info, "quillbarrow", true},
      {"\xff", Level::info, "quillbarrow", true},
  };
  for (const auto& c : cases) {
    Filter f = filter_from_env(c.variable);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << (c.variable ? c.variable : "(unset)") << " " << static_cast<int>(c.level) << " " << c.target;
  }
}

TEST(LogFormat, BodyHasTargetMessageAndFields) {
  EXPECT_EQ(format_body("quillbarrow::db", "Native search source prefetched", {{"read_bytes", 1024}, {"total", "x"}}),
            "quillbarrow::db: Native search source prefetched read_bytes=1024 total=x");
}

}  // namespace
}  // namespace qb::log

namespace qb::log {
namespace {

TEST(LogLine, LayoutOnStandardOutput) {
  init(Filter::default_filter(), false);
  testing::internal::CaptureStdout();
  // A bare name such as `db` is logged under `quillbarrow::db`, while a quoted target is used as
  // it stands.
  QB_INFO(db, "checkpoint done", {"pages", 3});
  QB_DEBUG(db, "hidden by the default filter");
  QB_ERROR("other_library", "not ours");
  std::string plain = testing::internal::GetCapturedStdout();
  // The pattern must match the whole output, so this one line also proves that the debug record
  // and the foreign target wrote nothing.
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quillbarrow::db: checkpoint done pages=3\n)")))
      << plain;

  init(Filter::default_filter(), true);
  testing::internal::CaptureStdout();
  QB_WARN(api, "coloured");
  std::string coloured = testing::internal::GetCapturedStdout();
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  // Found as one piece, so no colour code may fall between the target and the end of the line.
  EXPECT_NE(coloured.find(" quillbarrow::api: coloured\n"), std::string::npos);
}

}  // namespace
}  // namespace qb::log
