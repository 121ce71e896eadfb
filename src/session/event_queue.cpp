#include "session/event_queue.h"

#include <algorithm>
#include <utility>

namespace kivo::session {
namespace {

// What an event costs the backlog beyond its bytes, so that a flood of small
// events is bounded as well.
constexpr size_t kEventOverheadBytes = 64;

}  // namespace

size_t EventQueue::costOf(const RuntimeEvent& ev) {
  return ev.Data.size() + ev.RequestID.size() + ev.Purpose.size() + kEventOverheadBytes;
}

bool EventQueue::TryPush(RuntimeEvent ev) {
  bool owed = false;
  bool taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken = pushLocked(ev, false, owed);
  }
  if (taken) cv_.notify_one();
  return taken;
}

bool EventQueue::TryPushHoldingWake(RuntimeEvent ev, bool& wakeOwed) {
  wakeOwed = false;
  bool taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken = pushLocked(ev, true, wakeOwed);
  }
  if (taken) cv_.notify_one();
  return taken;
}

bool EventQueue::pushLocked(RuntimeEvent& ev, bool holdWake, bool& wakeOwed) {
  if (closed_) return false;
  if (overflowed_) {
    ++dropped_;
    return false;
  }
  if (items_.size() >= capacity_) {
    const size_t cost = costOf(ev);
    if (backlogBytes_ + cost > backlogLimit_) {
      ++dropped_;
      overflowed_ = true;
      // What the backlog held can never be delivered without a gap now.
      items_.resize(capacity_);
      backlogBytes_ = 0;
      // Told at once, even while busy: a viewer stuck in a write is ended.
      armed_ = false;
      heldBytes_ = 0;
      if (waker_) waker_();
      cv_.notify_all();
      return false;
    }
    backlogBytes_ += cost;
  }
  const size_t bytes = ev.Data.size();
  items_.push_back(std::move(ev));
  if (holdWake && armed_ && waker_ && heldBytes_ + bytes < kWakeBatchBytes) {
    heldBytes_ += std::max<size_t>(bytes, 1);
    wakeOwed = true;
    return true;
  }
  wakeLocked();
  return true;
}

void EventQueue::WakeOwed() {
  std::lock_guard<std::mutex> lk(mu_);
  if (heldBytes_ > 0) wakeLocked();
}

void EventQueue::wakeLocked() {
  heldBytes_ = 0;
  if (!armed_ || !waker_) return;
  armed_ = false;
  waker_();
}

std::optional<RuntimeEvent> EventQueue::popLocked() {
  if (items_.empty()) return std::nullopt;
  // The first event of the backlog moves up into the queue.
  if (items_.size() > capacity_) backlogBytes_ -= costOf(items_[capacity_]);
  RuntimeEvent ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

std::optional<RuntimeEvent> EventQueue::Pop() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
  return popLocked();
}

std::optional<RuntimeEvent> EventQueue::PopFor(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
  return popLocked();
}

std::optional<RuntimeEvent> EventQueue::TryPop() {
  std::lock_guard<std::mutex> lk(mu_);
  return popLocked();
}

std::optional<RuntimeEvent> EventQueue::TryPopOutput(size_t room) {
  std::lock_guard<std::mutex> lk(mu_);
  if (items_.empty()) return std::nullopt;
  const RuntimeEvent& next = items_.front();
  if (next.Type != kEventOutput || next.Data.size() > room) return std::nullopt;
  return popLocked();
}

std::optional<RuntimeEvent> EventQueue::TryPopOrArm() {
  std::lock_guard<std::mutex> lk(mu_);
  auto ev = popLocked();
  armed_ = !ev && !closed_ && !overflowed_;
  // The consumer is here: whatever was held back is being taken.
  heldBytes_ = 0;
  return ev;
}

void EventQueue::SetWaker(std::function<void()> waker) {
  std::function<void()> old;
  std::lock_guard<std::mutex> lk(mu_);
  old = std::exchange(waker_, std::move(waker));
  // The old waker is destroyed after the lock: it may own what holds this queue.
  armed_ = armed_ && waker_;
  (void)old;  // destroyed here, after the lock
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
    wakeLocked();
  }
  cv_.notify_all();
}

bool EventQueue::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

bool EventQueue::Overflowed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return overflowed_;
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

size_t EventQueue::BacklogBytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return backlogBytes_;
}

size_t EventQueue::Dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

}  // namespace kivo::session
