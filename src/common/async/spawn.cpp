#include "common/async/spawn.hpp"

#include <exception>

#include "common/log.hpp"

namespace qb::async {

void log_task_failure(std::string_view target, std::string_view what, std::exception_ptr error) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown exception";
  }
  QB_ERROR(target, "task failed", {"task", what}, {"error", message});
}

}  // namespace qb::async
