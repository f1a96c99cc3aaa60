#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "search/index.hpp"

namespace qb {

// The process's handle on the search store: a mutex around an optional index. Empty means warming, filled
// means ready. Beside the index, the failure of the last fold, shown by the status. An exception that escapes
// while the slot is locked marks it poisoned: later searches and refreshes then fail with "Native search index
// lock poisoned"; the status report ignores the mark.
class SearchIndexSlot {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) slot_->poisoned_ = true;
      slot_->catching_up_.store(slot_->index_ && slot_->index_->catching_up, std::memory_order_release);
    }

    std::optional<SearchIndex>& index() const { return slot_->index_; }
    // What the last fold failed at, until a fold succeeds; the index stays usable meanwhile.
    std::optional<std::string>& fold_error() const { return slot_->fold_error_; }
    std::optional<SearchIndex>* operator->() const { return &slot_->index_; }
    std::optional<SearchIndex>& operator*() const { return slot_->index_; }

   private:
    friend class SearchIndexSlot;
    explicit Guard(SearchIndexSlot& slot)
        : slot_(&slot), lock_(slot.mutex_, std::defer_lock), exceptions_(std::uncaught_exceptions()) {
      slot.waiting_.fetch_add(1, std::memory_order_relaxed);
      lock_.lock();
      slot.waiting_.fetch_sub(1, std::memory_order_release);
    }
    SearchIndexSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Locks the slot; a poisoned slot gives "Native search index lock poisoned" (after unlocking).
  Result<Guard> lock();
  // Locks the slot whether poisoned or not.
  Guard lock_ignoring_poison() { return Guard(*this); }
  bool poisoned() const;

  // Whether the index in the slot, when the lock was last let go, was taking a large batch of changes in parts
  // and answered no search: a search reads it without the lock and goes to SQLite at once.
  bool catching_up() const { return catching_up_.load(std::memory_order_acquire); }

  // Returns once every thread that was waiting for the lock has had it. A job that holds the lock in many short
  // parts calls it between them: taking the lock again at once could keep a waiter out until the job ends.
  void let_waiters_in() const;

 private:
  mutable std::mutex mutex_;
  std::optional<SearchIndex> index_;
  std::optional<std::string> fold_error_;
  bool poisoned_ = false;  // written and read under mutex_
  std::atomic<int> waiting_ = 0;
  std::atomic<bool> catching_up_ = false;  // written under mutex_, read without it
};

inline constexpr std::string_view lock_poisoned_message = "Native search index lock poisoned";

}  // namespace qb
