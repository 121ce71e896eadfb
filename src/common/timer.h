#pragma once
// One shared timer thread for the many per-session timers. Callbacks run on the
// timer thread and must not block: hand blocking work to a thread of its own.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace kivo {

class TimerService;

// A handle to one scheduled callback. Destroying the handle does not stop it.
class Timer {
 public:
  Timer() = default;
  // Cancels the pending run; returns true when it was still pending.
  bool Stop();
  // Schedules the callback again after d (also after it ran or was stopped);
  // returns true when it was still pending.
  bool Reset(std::chrono::steady_clock::duration d);
  // Cancels the pending run and holds next instead (a blank handle: none),
  // so an owner that re-arms never leaves two runs pending.
  void Replace(Timer next = Timer());
  bool Active() const;
  explicit operator bool() const { return static_cast<bool>(entry_); }

  struct Entry;

 private:
  friend class TimerService;
  std::shared_ptr<Entry> entry_;
};

class TimerService {
 public:
  TimerService();
  ~TimerService();  // stops the thread; pending callbacks are dropped
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

  Timer After(std::chrono::steady_clock::duration d, std::function<void()> fn);

  // The process-wide service.
  static TimerService& Shared();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs fn at once on a thread of its own, never behind other work (for what a
// timer callback hands off). A thread whose work is done waits a second for the
// next hand-off before it ends, so a burst does not start a thread for each.
void Go(std::function<void()> fn);
// How many threads kept for hand-offs are idle, waiting for the next one
// (for tests).
size_t GoIdleThreadsForTesting();

}  // namespace kivo
