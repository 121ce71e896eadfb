/*
 * Decides under a lock whether a message is due, then prints after releasing it, so a slow log
 * write does not hold up other reporters. The message text alone is the key; the prefix plays no
 * part.
 */
#include "common/repeat_limited_log.h"

#include "common/log.h"

namespace kivo::log {

namespace {
constexpr const char* kOtherKinds = "";  // the shared entry of kinds beyond the cap
}

RepeatLimitedLog::RepeatLimitedLog(std::chrono::steady_clock::duration interval, size_t maxKinds)
    : interval_(interval), maxKinds_(maxKinds) {}

void RepeatLimitedLog::Report(const std::string& prefix, const std::string& message) {
  const auto now = std::chrono::steady_clock::now();
  long left_out = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = kinds_.find(message);
    if (it == kinds_.end()) {
      const bool full = kinds_.size() >= maxKinds_;
      auto [pos, fresh] = kinds_.try_emplace(full ? std::string(kOtherKinds) : message);
      it = pos;
      if (fresh) {
        it->second.logged = now;
        // Marks a new entry, which skips the interval check and prints without a count.
        left_out = -1;  // first of its kind
      }
    }
    if (left_out == 0) {
      Kind& k = it->second;
      // With a one-minute interval, reports at 0, 10, 20 and 70 seconds print the first and the
      // last, the last with a count of 2.
      if (now - k.logged < interval_) {
        ++k.left_out;
        return;
      }
      k.logged = now;
      left_out = k.left_out;
      k.left_out = 0;
    }
  }
  if (left_out > 0) {
    Printf("{}{} (repeated {} times since it was last logged)", prefix, message, left_out);
  } else {
    Printf("{}{}", prefix, message);
  }
}

}  // namespace kivo::log
