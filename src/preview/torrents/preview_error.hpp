#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "common/assert.hpp"
#include "common/error.hpp"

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
class PreviewResult {
 public:
  PreviewResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  PreviewResult(PreviewError error) : v_(std::in_place_index<1>, std::move(error)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() {
    QB_ASSERT(has_value());
    return std::get<0>(v_);
  }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  PreviewError& error() {
    QB_ASSERT(!has_value());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, PreviewError> v_;
};

}  // namespace qb::preview
