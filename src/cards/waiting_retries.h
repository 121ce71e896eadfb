#pragma once
// The retries of one session's waiting card: a card that is not ready yet is
// looked at again (soon, then slowly once the tries of one notify version
// have taken long), its not-ready line is logged once per version and reason,
// and a card the notifier could not send is sent again later.
//
//   a version's first not-ready try ──> short retries ──(they took long)──> slow retries
//   a new notify version starts the count afresh; a round's end stops the timer
//
// Guarded by the owning session's lock; it takes no lock of its own, calls
// nothing of the session and sends nothing: the session arms the timers it
// is handed and runs what they call.

#include <chrono>
#include <cstdint>

#include "cards/card_candidate_reason.h"
#include "cards/card_engine.h"
#include "common/timer.h"

namespace kivo::cards {

class WaitingRetries {
 public:
  // The pause before the next try of a card that is not ready at
  // notifyVersion: the engine's short retry, its slow one once the tries of
  // this version have taken long.
  std::chrono::nanoseconds NotReadyDelay(int64_t notifyVersion, std::chrono::steady_clock::time_point now,
                                         const CardTiming& timing);
  // Whether the not-ready line is due: once per version and reason.
  bool NoteNotReady(int64_t notifyVersion, CandidateReason reason);

  // The next look at a card not ready yet, in place of a pending one.
  void ArmRetry(Timer timer);
  void StopRetry();
  // The next send of a card the notifier could not take, in place of a pending one.
  void ArmResend(Timer timer);
  void StopResend() { resend_.Stop(); }

 private:
  int64_t retryVersion_ = -1;
  std::chrono::steady_clock::time_point retrySince_{};
  int64_t loggedVersion_ = -1;
  CandidateReason loggedReason_ = CandidateReason::kNone;
  Timer retry_;
  Timer resend_;
};

}  // namespace kivo::cards
