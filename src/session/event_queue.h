#pragma once
// The events of one subscriber (a browser viewer or the headless renderer).
// Sends never block, so a slow viewer can never hold the shell back. The
// first kSubscriberQueueCapacity events make up the queue proper; what comes
// while it is full waits, in order, in a backlog of bounded size behind it
// and moves up as the subscriber takes events. An event that does not fit the
// backlog either overflows the queue: the backlog is dropped, nothing more is
// taken, and the subscriber learns it through Overflowed, since what it would
// get next would no longer follow what it has.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "session/session.h"

namespace kivo::session {

inline constexpr size_t kSubscriberQueueCapacity = 64;
inline constexpr size_t kSubscriberBacklogBytes = 4 << 20;
// The most bytes a held-back wake lets gather before the consumer is woken.
inline constexpr size_t kWakeBatchBytes = 64 << 10;

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kSubscriberQueueCapacity, size_t backlogBytes = 0)
      : capacity_(capacity), backlogLimit_(backlogBytes) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // False when the event was not taken (queue closed or overflowed, or this
  // event overflowed it).
  bool TryPush(RuntimeEvent ev);
  // Like TryPush, for output that more output is likely to follow at once (a
  // flood): an armed waker is not run for it until kWakeBatchBytes have
  // gathered, so that the consumer is woken once per batch instead of once
  // per read. True in wakeOwed when the waker is owed a run; the sender
  // then calls WakeOwed soon (a push of either kind also runs it).
  bool TryPushHoldingWake(RuntimeEvent ev, bool& wakeOwed);
  // Runs the waker if a held-back push still owes it a run.
  void WakeOwed();
  // Waits for the next event. Events queued before Close are still delivered;
  // nullopt once the queue is closed and empty.
  std::optional<RuntimeEvent> Pop();
  // Like Pop, but gives up after d (nullopt; check Closed to tell the two apart).
  std::optional<RuntimeEvent> PopFor(std::chrono::steady_clock::duration d);
  std::optional<RuntimeEvent> TryPop();
  // Takes the next event only if it is output of at most room bytes, so a
  // consumer may join what is already queued into one write.
  std::optional<RuntimeEvent> TryPopOutput(size_t room);
  // Like TryPop, but when there is nothing, the waker runs once on the next
  // event or on Close. An overflow runs it in any case.
  std::optional<RuntimeEvent> TryPopOrArm();
  // For a consumer that does not wait on a thread of its own. The waker runs
  // with the sender's locks held (the session lock among them): it must only
  // hand the work over. After SetWaker(nullptr) returns it never runs again.
  void SetWaker(std::function<void()> waker);
  void Close();
  bool Closed() const;
  bool Overflowed() const;
  // Events held, backlog included.
  size_t Size() const;
  size_t BacklogBytes() const;
  // Events not taken because the queue was full or had overflowed.
  size_t Dropped() const;

 private:
  static size_t costOf(const RuntimeEvent& ev);
  std::optional<RuntimeEvent> popLocked();
  bool pushLocked(RuntimeEvent& ev, bool holdWake, bool& wakeOwed);
  void wakeLocked();

  const size_t capacity_;
  const size_t backlogLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RuntimeEvent> items_;  // the queue, then the backlog
  size_t backlogBytes_ = 0;         // cost of items_ past capacity_
  size_t dropped_ = 0;
  bool closed_ = false;
  bool overflowed_ = false;
  bool armed_ = false;
  size_t heldBytes_ = 0;  // pushed since the waker was armed, without running it
  std::function<void()> waker_;
};

using EventQueuePtr = std::shared_ptr<EventQueue>;

}  // namespace kivo::session
