#pragma once
// The one retry policy of card sending. Each kind of failure is repeated by
// one layer only, the one that understands it:
// - a transport failure, HTTP 429 or a status of 500 or above: the HTTP
//   layer, kRetryAttempts tries in all with kRetryPauses between (the
//   schedule every outside request keeps); nothing above it repeats these;
// - an answer of the platform that asks for a patch to be sent again (its
//   retry code, or a server-error code the HTTP layer did not see as a
//   failed status): the notifier's patch, kRetryAnswerRepeats more time;
// - an invalid tenant token: the notifier refreshes the token and repeats
//   the request, kInvalidTokenRepeats more time in one write;
// - a refusal of the platform (an answer with an error that none of those
//   layers repeats): the session's hand-over to the notifier, tried again
//   after each hand-over pause of the card timing (120 ms, then 240 ms). A
//   notifier marks every other failure of its own as repeated below
//   (RepeatedBelow), and the hand-over returns such a failure at once; a
//   failure that carries no mark (a notifier that says nothing of its
//   layers) is tried again like a refusal;
// - a reply card that still failed is sent again by the session after each
//   resend delay of the card timing (5 s, 30 s, 2 min), then given up.
//
// So one try of a card, whatever fails, makes at most
//   kCardRequestLimit = (1 + kRetryAnswerRepeats + kInvalidTokenRepeats)
//                       x kRetryAttempts = 9
// requests about the card (a create has no retry answer: 6), and for its
// token at most kTokenRequestLimit = (1 + kInvalidTokenRepeats) x
// kRetryAttempts = 6 token requests (the first of them only when no token
// is cached): 15 in all. Only a try that ends in a refusal is followed by
// another, one after each hand-over pause: three tries at most.
// A failure of one kind that lasts costs 3 requests (transport, 5xx, 429),
// 2 (the retry answer), 2 and one token request (an invalid token), or 3,
// one a try (a refusal).
// The completion tip and a replaced card's retirement that a write takes
// along are writes of their own, each within the same bound.
//
// A waiting card that is not ready is looked at again after the short
// retry, or the slow one once its version has been tried for long.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

#include "cards/card_engine.h"
#include "common/error.h"
#include "common/http_retry.h"

namespace kivo::cards {

// The mark of a failure that a notifier's own layers repeated already, or
// that no repeat mends (a card gone from its chat): the hand-over does not
// try it again.
const Error& ErrRepeatedBelow();
// err with that mark, its text and its causes unchanged; success stays success.
Error RepeatedBelow(const Error& err);

class CardRetryPolicy {
 public:
  using Duration = std::chrono::nanoseconds;
  // Repeats after the platform's answer asking for a patch again.
  static constexpr int kRetryAnswerRepeats = 1;
  // Repeats, with a fresh token, of a request answered "invalid token".
  static constexpr int kInvalidTokenRepeats = 1;
  // The bounds of one try, worked out above.
  static constexpr int kCardRequestLimit = (1 + kRetryAnswerRepeats + kInvalidTokenRepeats) * kRetryAttempts;
  static constexpr int kTokenRequestLimit = (1 + kInvalidTokenRepeats) * kRetryAttempts;

  explicit CardRetryPolicy(CardTiming timing) : timing_(std::move(timing)) {}

  const CardTiming& Timing() const { return timing_; }
  // A pause of the timing, taken its own way (tests record it) or slept.
  void Pause(Duration d) const;
  // Hands a card over: attempt, and again after each hand-over pause while
  // it fails with a failure not repeated below; the last error, or none. A
  // reply card that still failed is sent again later.
  Error HandOver(const std::function<Error()>& attempt) const;
  // The next look at a card that is not ready, its version tried for triedFor.
  Duration NotReadyDelay(std::chrono::steady_clock::duration triedFor) const;
  // The delay before resend number attempt (from 0); nullopt: give the card up.
  std::optional<Duration> ResendDelay(size_t attempt) const;

 private:
  CardTiming timing_;
};

}  // namespace kivo::cards
