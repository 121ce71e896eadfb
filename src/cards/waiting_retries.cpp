/*
 * The retry clock and the last logged line are kept as separate state, so logging a reason does
 * not restart the count of tries.
 */
#include "cards/waiting_retries.h"

#include <utility>

#include "cards/card_retry_policy.h"

namespace kivo::cards {

std::chrono::nanoseconds WaitingRetries::NotReadyDelay(int64_t notifyVersion,
                                                       std::chrono::steady_clock::time_point now,
                                                       const CardTiming& timing) {
  if (retryVersion_ != notifyVersion) {
    retryVersion_ = notifyVersion;
    // A version's first call therefore passes zero elapsed time; later calls with the same version
    // measure from that moment.
    retrySince_ = now;
  }
  return CardRetryPolicy(timing).NotReadyDelay(now - retrySince_);
}

bool WaitingRetries::NoteNotReady(int64_t notifyVersion, CandidateReason reason) {
  // Just the latest pair is remembered.
  if (loggedVersion_ == notifyVersion && loggedReason_ == reason) return false;
  loggedVersion_ = notifyVersion;
  loggedReason_ = reason;
  return true;
}

void WaitingRetries::ArmRetry(Timer timer) {
  retry_.Replace(std::move(timer));
}

void WaitingRetries::StopRetry() {
  retry_.Replace();
}

void WaitingRetries::ArmResend(Timer timer) {
  resend_.Replace(std::move(timer));
}

}  // namespace kivo::cards
