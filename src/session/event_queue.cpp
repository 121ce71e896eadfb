#include "session/event_queue.h"

#include <utility>

namespace kivo::session {

bool EventQueue::TryPush(RuntimeEvent ev) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return false;
    if (items_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    items_.push_back(std::move(ev));
  }
  cv_.notify_one();
  return true;
}

std::optional<RuntimeEvent> EventQueue::Pop() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  RuntimeEvent ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

std::optional<RuntimeEvent> EventQueue::PopFor(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, d, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  RuntimeEvent ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

std::optional<RuntimeEvent> EventQueue::TryPop() {
  std::lock_guard<std::mutex> lk(mu_);
  if (items_.empty()) return std::nullopt;
  RuntimeEvent ev = std::move(items_.front());
  items_.pop_front();
  return ev;
}

void EventQueue::Close() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool EventQueue::Closed() const {
  std::lock_guard<std::mutex> lk(mu_);
  return closed_;
}

size_t EventQueue::Size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return items_.size();
}

size_t EventQueue::Dropped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return dropped_;
}

}  // namespace kivo::session
