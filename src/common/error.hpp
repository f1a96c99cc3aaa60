#pragma once

#include <exception>
#include <string>
#include <string_view>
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

  const std::string& message() const { return chain_.back(); }

  // Causes from the outermost inward.
  std::vector<std::string> causes() const;

  // The report printed after "Error: ": message, then "Caused by:" and the causes.
  std::string report() const;

 private:
  std::vector<std::string> chain_;
};

std::string os_error_text(int errnum);

// The text of a caught exception: what() of a std::exception, else "unknown exception".
std::string exception_text(std::exception_ptr error);

}  // namespace qb
