#include "lark/seen_messages.h"

namespace kivo::lark {

bool LarkSeenMessages::Duplicate(const std::string& message_id, Clock::time_point now) {
  if (message_id.empty()) return false;
  std::lock_guard lk(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = now - it->second > kKeep ? seen_.erase(it) : std::next(it);
  }
  if (seen_.count(message_id) > 0) return true;
  seen_[message_id] = now;
  return false;
}

size_t LarkSeenMessages::Size() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

}  // namespace kivo::lark
