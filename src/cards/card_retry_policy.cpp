#include "cards/card_retry_policy.h"

#include <thread>

namespace kivo::cards {

void CardRetryPolicy::Pause(Duration d) const {
  if (timing_.pause) {
    timing_.pause(d);
    return;
  }
  std::this_thread::sleep_for(d);
}

Error CardRetryPolicy::HandOver(const std::function<Error()>& attempt) const {
  Error last;
  for (int n = 0; n < kHandOverAttempts; ++n) {
    if (n > 0 && static_cast<size_t>(n - 1) < timing_.handOverPauses.size()) Pause(timing_.handOverPauses[n - 1]);
    Error err = attempt();
    if (!err) return err;
    last = std::move(err);
  }
  return last;
}

CardRetryPolicy::Duration CardRetryPolicy::NotReadyDelay(std::chrono::steady_clock::duration triedFor) const {
  // A screen that stays unready for long is looked at less often.
  return triedFor >= timing_.slowRetryAfter ? timing_.slowRetry : timing_.notReadyRetry;
}

std::optional<CardRetryPolicy::Duration> CardRetryPolicy::ResendDelay(size_t attempt) const {
  if (attempt >= timing_.resendDelays.size()) return std::nullopt;
  return timing_.resendDelays[attempt];
}

}  // namespace kivo::cards
