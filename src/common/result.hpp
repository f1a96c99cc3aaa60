/*
 * Carries either a value or an error out of a function, and makes the caller look before using it.
 * The general form keeps both in a variant, and the void form needs only an optional error.
 * Reading the side that is not there trips QB_ASSERT. QB_TRY and QB_CO_TRY unwrap a Result in the
 * middle of an expression and hand its error on to the caller.
 */
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/assert.hpp"
#include "common/error.hpp"

namespace qb {

// The one value-or-error form of the codebase. The error is an Error (a message with its context chain) unless a
// part has a richer error of its own that its callers act on.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Lets a function return anything T can be built from. Excluding E and Result keeps this greedy
  // template from taking errors, or copies and moves of a Result, away from their own
  // constructors.
  template <class U = T,
            class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, E> &&
                                     !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked(); }
  // checked() is non-const so that one body serves both forms; it changes nothing, and the
  // reference is const again on the way out.
  const T& value() const& { return const_cast<Result*>(this)->checked(); }
  T&& value() && { return std::move(checked()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    QB_ASSERT(!has_value());
    return std::get<1>(v_);
  }
  const E& error() const& {
    QB_ASSERT(!has_value());
    return std::get<1>(v_);
  }
  E&& error() && {
    QB_ASSERT(!has_value());
    return std::move(std::get<1>(v_));
  }

  // Adds the outer message only on failure and passes a success through. It consumes the Result,
  // so a named one needs std::move.
  Result context(std::string outer) && requires std::is_same_v<E, Error> {
    if (!has_value()) std::get<1>(v_).context(std::move(outer));
    return std::move(*this);
  }

 private:
  T& checked() {
    QB_ASSERT(has_value());
    return std::get<0>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // An empty e_ means success, so `return {};` reports success from a Status function.
  Result() = default;
  Result(E error) : e_(std::move(error)) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  // Yields nothing, but lets QB_TRY end in value() for a Status as well.
  void value() const { QB_ASSERT(has_value()); }

  E& error() & {
    QB_ASSERT(e_.has_value());
    return *e_;
  }
  const E& error() const& {
    QB_ASSERT(e_.has_value());
    return *e_;
  }
  E&& error() && {
    QB_ASSERT(e_.has_value());
    return std::move(*e_);
  }

  Result context(std::string outer) && requires std::is_same_v<E, Error> {
    if (e_) e_->context(std::move(outer));
    return std::move(*this);
  }

 private:
  std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace qb

// Evaluates a Result; on error returns the error from the enclosing function, else yields the value.
#define QB_TRY(expr)                                               \
  ({                                                               \
    auto&& qb_try_result_ = (expr);                                \
    if (!qb_try_result_) return std::move(qb_try_result_).error(); \
    std::move(qb_try_result_).value();                             \
  })

// QB_TRY for coroutines, where a plain return is not allowed.
#define QB_CO_TRY(expr)                                               \
  ({                                                                  \
    auto&& qb_try_result_ = (expr);                                   \
    if (!qb_try_result_) co_return std::move(qb_try_result_).error(); \
    std::move(qb_try_result_).value();                                \
  })
