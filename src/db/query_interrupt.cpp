/*
 * Turns a cancel flag or a deadline into a progress handler whose true result interrupts the
 * running statement.
 */
#include "db/query_interrupt.hpp"

#include "db/connection.hpp"

namespace qb {

void install_cancel_flag(Connection& connection, CancelFlag flag) {
  connection.set_progress_handler([flag = std::move(flag)] { return flag.cancelled(); });
}

void install_query_deadline(Connection& connection, const std::optional<QueryDeadline>& deadline) {
  if (!deadline) return;
  connection.set_progress_handler([deadline = *deadline] {
    auto elapsed = std::chrono::steady_clock::now() - deadline.started;
    // A start time still ahead of the clock counts as zero elapsed, so the full timeout remains.
    if (elapsed < std::chrono::steady_clock::duration::zero()) elapsed = std::chrono::steady_clock::duration::zero();
    return elapsed >= deadline.timeout;
  });
}

}  // namespace qb
