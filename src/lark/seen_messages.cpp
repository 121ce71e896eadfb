#include "lark/seen_messages.h"

namespace kivo::lark {

void LarkSeenMessages::expireLocked(Clock::time_point now) {
  while (!order_.empty() && now - order_.front().first > kKeep) {
    seen_.erase(*order_.front().second);
    order_.pop_front();
  }
}

bool LarkSeenMessages::Duplicate(const std::string& message_id, Clock::time_point now) {
  if (message_id.empty()) return false;
  std::lock_guard lk(mu_);
  expireLocked(now);
  auto [it, added] = seen_.try_emplace(message_id, now);
  if (!added) return true;
  order_.emplace_back(now, &it->first);
  return false;
}

size_t LarkSeenMessages::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

}  // namespace kivo::lark
