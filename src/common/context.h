#pragma once
// A cancellation token with an optional deadline, shared by the caller and the
// work it started. Copies share one state; cancelling a parent cancels its children.

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "common/error.h"

namespace kivo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never cancelled, no deadline.
  static Context Background();
  // A child that is cancelled by the returned function, by its parent or at its deadline.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);
  // A child of two parents: cancelled by the returned function or as soon as
  // either parent ends; its deadline is the earlier of theirs.
  static std::pair<Context, std::function<void()>> WithCancelEither(const Context& first, const Context& second);

  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done; success before.
  Error Err() const;
  // Blocks up to d; returns true when the context ended during or before the wait.
  bool WaitFor(Clock::duration d) const;
  // Deadline, if any (the earliest of this context and its parents).
  bool HasDeadline() const;
  Clock::time_point Deadline() const;

  // What OnDone returns: while it is held, the callback may still run; once it
  // is dropped (or Release is called), the callback will not start, and a run
  // already under way on another thread is waited for.
  class Binding {
   public:
    Binding() = default;
    ~Binding() { Release(); }
    Binding(Binding&& o) noexcept;
    Binding& operator=(Binding&& o) noexcept;
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
    void Release();
    struct Slot;

   private:
    friend class Context;
    explicit Binding(std::shared_ptr<Slot> s) : slot_(std::move(s)) {}
    std::shared_ptr<Slot> slot_;
  };
  // Runs fn once when the context ends: on the thread that cancels it, or at its
  // deadline on the shared timer's thread (fn must not block), or here at once
  // when it has already ended. A context that can never end keeps nothing.
  [[nodiscard]] Binding OnDone(std::function<void()> fn) const;

  static const Error& ErrCanceled();          // "context canceled"
  static const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace kivo
