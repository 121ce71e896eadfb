#include "lark/card_typing_outcome.h"

#include <utility>

namespace kivo::lark {

LarkTypingOutcome::LarkTypingOutcome(Answer pending) : pending_(std::move(pending)) {}

void LarkTypingOutcome::Checked(Answer pending) {
  std::lock_guard lk(mu_);
  pending_ = std::move(pending);
}

bool LarkTypingOutcome::Finish(Answer outcome) {
  bool answered = false;
  {
    std::lock_guard lk(mu_);
    answered = answered_;
    outcome_ = std::move(outcome);
  }
  cv_.notify_all();
  return answered;
}

LarkTypingOutcome::Answer LarkTypingOutcome::Await(std::chrono::milliseconds window) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, window, [&] { return outcome_.has_value(); });
  if (outcome_) return *outcome_;
  // Decided under the lock: an outcome that comes after this is reported by
  // its task, never lost between the two.
  answered_ = true;
  return pending_;
}

}  // namespace kivo::lark
