/*
 * Turns the exception that ended a detached task into one error log entry, worded by
 * exception_text.
 */
#include "common/async/spawn.hpp"

#include <exception>

#include "common/error.hpp"
#include "common/log.hpp"

namespace qb::async {

void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr error) {
  QB_ERROR(target, "task failed", {"task", what}, {"error", exception_text(error)});
}

}  // namespace qb::async
