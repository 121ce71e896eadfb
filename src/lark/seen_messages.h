#pragma once
// The message ids routed in the last ten minutes: the platform may deliver a
// message more than once, and only its first delivery is acted on.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace kivo::lark {

class LarkSeenMessages {
 public:
  static constexpr std::chrono::seconds kKeep{600};
  using Clock = std::chrono::steady_clock;

  // True for an id seen within kKeep before now; otherwise records it. An
  // empty id is never a repeat and is not recorded. Purges old ids each call.
  bool Duplicate(const std::string& message_id, Clock::time_point now = Clock::now());
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> seen_;
};

}  // namespace kivo::lark
