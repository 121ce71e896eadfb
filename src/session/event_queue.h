#pragma once
// The bounded queue of events of one subscriber (a browser viewer or the
// headless renderer). Sends never block: when the queue is full the event is
// lost for this subscriber only, so a slow viewer can never hold the shell back.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "session/session.h"

namespace kivo::session {

inline constexpr size_t kSubscriberQueueCapacity = 64;

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = kSubscriberQueueCapacity) : capacity_(capacity) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // False when the event was dropped (queue full or closed).
  bool TryPush(RuntimeEvent ev);
  // Waits for the next event. Events queued before Close are still delivered;
  // nullopt once the queue is closed and empty.
  std::optional<RuntimeEvent> Pop();
  // Like Pop, but gives up after d (nullopt; check Closed to tell the two apart).
  std::optional<RuntimeEvent> PopFor(std::chrono::steady_clock::duration d);
  std::optional<RuntimeEvent> TryPop();
  void Close();
  bool Closed() const;
  size_t Size() const;
  // Events lost because the queue was full.
  size_t Dropped() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<RuntimeEvent> items_;
  size_t dropped_ = 0;
  bool closed_ = false;
};

}  // namespace kivo::session
