#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace qb {

class Connection;

// A shared flag a search caller sets when the request is abandoned. Copies share the flag; the search only
// reads it, and the copy held by the connection's progress handler keeps it alive. A flag made from a stop
// token also reads as set once a stop is requested, so background work stops with its owner.
class CancelFlag {
 public:
  CancelFlag() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  explicit CancelFlag(std::stop_token stop) : CancelFlag() { stop_ = std::move(stop); }

  void cancel() const { flag_->store(true, std::memory_order_relaxed); }
  bool cancelled() const { return flag_->load(std::memory_order_relaxed) || stop_.stop_requested(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
  std::stop_token stop_;
};

// A time limit for the statements of one keyword search, measured on the monotonic clock from `started`.
struct QueryDeadline {
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::duration timeout;
};

// Installs the connection's progress handler so that the running statement is interrupted once `flag`
// is set. Replaces any handler installed before; the release of the lease removes it.
void install_cancel_flag(Connection& connection, CancelFlag flag);

// Installs the connection's progress handler so that the running statement is interrupted once the
// deadline has passed; without a deadline does nothing. Replaces any handler installed before (the cancel
// flag's included) and binds every later statement on the connection until the lease is released.
void install_query_deadline(Connection& connection, const std::optional<QueryDeadline>& deadline);

}  // namespace qb
