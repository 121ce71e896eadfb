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

const Error& ErrRepeatedBelow() {
  static const Error e = Error::New("repeated below");
  return e;
}

Error RepeatedBelow(const Error& err) {
  if (!err || err.Is(ErrRepeatedBelow())) return err;
  // Joined with the mark as the cause, so that err's own causes stay matchable.
  return Error::WithCause(err.message(), Error::Join(err, ErrRepeatedBelow()));
}

Error CardRetryPolicy::HandOver(const std::function<Error()>& attempt) const {
  Error last = attempt();
  for (Duration pause : timing_.handOverPauses) {
    if (!last || last.Is(ErrRepeatedBelow())) return last;
    Pause(pause);
    last = attempt();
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
