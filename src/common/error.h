#pragma once
// Errors are values. An Error is either empty (success) or carries a message,
// an optional wrapped cause and, for joined failures, the independent errors.
// Sentinels are matched by identity through any number of wraps and joins.

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kivo {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success

  // A new error with this message and no cause.
  static Error New(std::string message);
  // "context: cause" with cause kept for matching. Wrapping success gives success.
  static Error Wrap(std::string context, const Error& cause);
  // A message formatted elsewhere whose "%w" part is cause: the text is message
  // as given (already containing the cause's text) and cause stays matchable.
  static Error WithCause(std::string message, const Error& cause);
  // Independent failures in one error; success values are dropped.
  static Error Join(std::vector<Error> errors);
  static Error Join(const Error& a, const Error& b) { return Join(std::vector<Error>{a, b}); }

  bool ok() const { return !state_; }
  explicit operator bool() const { return static_cast<bool>(state_); }  // true when failed

  // The full text: joined errors are separated by new lines.
  std::string message() const;

  // True when this error, a wrapped cause or a joined member is target
  // (compared by identity, so sentinels created once can be matched).
  bool Is(const Error& target) const;

  // The immediate cause, or success.
  Error Cause() const;

 private:
  struct State {
    std::string message;
    std::shared_ptr<const State> cause;
    std::vector<std::shared_ptr<const State>> joined;
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  static bool Matches(const std::shared_ptr<const State>& s, const State* target);
  std::shared_ptr<const State> state_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Result<T>: a value or an error. The error is always a failure: a Result
// made from a success Error would be neither a value nor an error, so that
// is a fault of its caller (asserted in builds with assertions).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::move(err)) {   // NOLINT
    assert(std::get<1>(v_) && "a Result is made from a failure, never from a success Error");
  }
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace kivo
