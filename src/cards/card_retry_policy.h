#pragma once
// The one retry policy of card sending, read off the card timing: a card
// handed to the notifier is tried up to three times with the hand-over pauses
// between; a waiting card that is not ready is looked at again after the
// short retry, or the slow one once its version has been tried for long; a
// reply card the notifier could not send is sent again after each resend
// delay, then given up. (The notifier's own requests retry on their own
// schedule below this one.)

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "cards/card_engine.h"
#include "common/error.h"

namespace kivo::cards {

class CardRetryPolicy {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr int kHandOverAttempts = 3;

  explicit CardRetryPolicy(CardTiming timing) : timing_(std::move(timing)) {}

  const CardTiming& Timing() const { return timing_; }
  // A pause of the timing, taken its own way (tests record it) or slept.
  void Pause(Duration d) const;
  // Calls attempt until it succeeds, at most kHandOverAttempts times, pausing
  // between tries; the last error, or none.
  Error HandOver(const std::function<Error()>& attempt) const;
  // The next look at a card that is not ready, its version tried for triedFor.
  Duration NotReadyDelay(std::chrono::steady_clock::duration triedFor) const;
  // The delay before resend number attempt (from 0); nullopt: give the card up.
  std::optional<Duration> ResendDelay(size_t attempt) const;

 private:
  CardTiming timing_;
};

}  // namespace kivo::cards
