#pragma once
// The message ids routed in the last ten minutes: the platform may deliver a
// message more than once, and only its first delivery is acted on.
//
// At a few hundred messages a second the window holds well over a hundred
// thousand ids, so neither a lookup nor the expiry walks them all: the ids
// sit in a hash map, and a queue in the order they were recorded says which
// ones leave next.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace kivo::lark {

class LarkSeenMessages {
 public:
  static constexpr std::chrono::seconds kKeep{600};
  using Clock = std::chrono::steady_clock;

  // True for an id seen within kKeep before now; otherwise records it. An
  // empty id is never a repeat and is not recorded. Ids older than kKeep
  // leave on each call, oldest first, each once.
  bool Duplicate(const std::string& message_id, Clock::time_point now = Clock::now());
  size_t Size() const;

 private:
  void expireLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::time_point> seen_;
  // In recording order; the key points into seen_ (stable while it is there).
  std::deque<std::pair<Clock::time_point, const std::string*>> order_;
};

}  // namespace kivo::lark
