#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace qb {

// An error value: the outermost message and the chain of causes beneath it.
// Context is added on the way up ("failed to read <path>"), so the chain is stored innermost first.
class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // "<strerror text> (os error N)"
  static Error os(int errnum);

  // Wraps this error as the cause of a new outer message.
  Error&& context(std::string outer) && {
    chain_.push_back(std::move(outer));
    return std::move(*this);
  }
  Error& context(std::string outer) & {
    chain_.push_back(std::move(outer));
    return *this;
  }

  // Marks the error with a kind (a value of any enum) for callers that act on what failed: they compare the
  // kind, never the text. Context added later keeps it.
  template <class Kind>
  Error&& with_kind(Kind kind) && {
    static_assert(std::is_enum_v<Kind>);
    kind_type_ = &kind_tag<Kind>;
    kind_ = static_cast<std::int64_t>(kind);
    return std::move(*this);
  }

  // The kind when it is one of `Kind`'s values, else absent.
  template <class Kind>
  std::optional<Kind> kind() const {
    static_assert(std::is_enum_v<Kind>);
    if (kind_type_ != &kind_tag<Kind>) return std::nullopt;
    return static_cast<Kind>(kind_);
  }

  const std::string& message() const { return chain_.back(); }

  // Causes from the outermost inward.
  std::vector<std::string> causes() const;

  // The report printed after "Error: ": message, then "Caused by:" and the causes.
  std::string report() const;

 private:
  // One address per enum type tells the kinds of different enums apart.
  template <class Kind>
  static constexpr char kind_tag = 0;

  std::vector<std::string> chain_;
  const char* kind_type_ = nullptr;
  std::int64_t kind_ = 0;
};

std::string os_error_text(int errnum);

// The text of a caught exception: what() of a std::exception, else "unknown exception".
std::string exception_text(std::exception_ptr error);

}  // namespace qb
