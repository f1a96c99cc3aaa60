/*
 * Produces the texts people read about errors: system error numbers, a message with its causes,
 * and caught exceptions. report puts the message first and then lists what causes returns,
 * indented so that multi-line causes stay aligned.
 */
#include "common/error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace qb {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error Error::os(int errnum) { return Error(os_error_text(errnum)); }

std::vector<std::string> Error::causes() const {
  std::vector<std::string> out;
  // Skips the last entry and reverses the rest: a chain of a, b, c gives b, a. The size check also
  // keeps rbegin() + 1 valid.
  if (chain_.size() > 1) out.assign(chain_.rbegin() + 1, chain_.rend());
  return out;
}

namespace {

// Continuation lines of a cause stand under its first character.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  bool first = true;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (!first) {
      out += '\n';
      out.append(indent, ' ');
    }
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = message();
  auto list = causes();
  if (list.empty()) return out;
  out += "\n\nCaused by:";
  if (list.size() == 1) {
    out += "\n    ";
    append_indented(out, list[0], 4);
    return out;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    // Seven columns are the index padded to five plus the colon and space.
    append_indented(out, list[i], 7);
  }
  return out;
}

std::string exception_text(std::exception_ptr error) {
  try {
    // Rethrowing is how the exception behind the pointer is reached; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace qb
