#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/result.hpp"

namespace qb::preview {

// The error of the preview's own machinery; the routes turn it into a plain-text reply.
struct PreviewError {
  enum class Kind { capacity, timeout, upstream };
  Kind kind = Kind::upstream;
  std::uint64_t retry_after_seconds = 30;  // capacity
  std::string label;                       // timeout: "session lock", "session start", "file selection"
  Error error{""};                         // upstream

  static PreviewError capacity(std::uint64_t seconds) { return {Kind::capacity, seconds, {}, Error("")}; }
  static PreviewError timeout(std::string label) { return {Kind::timeout, 30, std::move(label), Error("")}; }
  static PreviewError upstream(Error error) { return {Kind::upstream, 30, {}, std::move(error)}; }
};

// A value or a PreviewError.
template <class T>
using PreviewResult = Result<T, PreviewError>;

}  // namespace qb::preview
