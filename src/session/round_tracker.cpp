/*
 * Keeps the state of a session's round and lets outdated work be recognised by comparing counters.
 * RaiseVersions moves them; ArmSilence notes the state version, which SilenceFired hands back for
 * comparison. A remembered delay choice lapses once the notify version moves.
 */
#include "session/round_tracker.h"

#include <utility>

namespace kivo::session {

void RoundTracker::Open(RoundStart start) {
  start_ = std::move(start);
  started_ = true;
  output_.Clear();
  baselineResponder_.reset();
  baselineHeadless_ = false;
}

// The output is kept too, so Output still returns the old round's bytes until Open clears them.
void RoundTracker::Abandon() {
  started_ = false;
  start_.responder.reset();
  baselineResponder_.reset();
  baselineHeadless_ = false;
}

void RoundTracker::NoteInputBaseline(std::shared_ptr<EventQueue> responder, bool headless) {
  baselineResponder_ = std::move(responder);
  baselineHeadless_ = headless;
}

// From state 4 and notify 7, kStateAndNotify gives 5 and 8, kNotify 4 and 8, kNone changes
// neither.
int64_t RoundTracker::RaiseVersions(StatusVersions which) {
  if (which == StatusVersions::kStateAndNotify) ++stateVersion_;
  if (which != StatusVersions::kNone) ++notifyVersion_;
  return notifyVersion_;
}

void RoundTracker::ArmSilence(std::chrono::nanoseconds delay, std::function<void()> fire) {
  silenceArmedAt_ = stateVersion_;
  if (silence_) {
    silence_.Reset(delay);
    return;
  }
  silence_ = TimerService::Shared().After(delay, std::move(fire));
}

void RoundTracker::StopSilence() {
  silence_.Replace();
}

std::optional<int64_t> RoundTracker::SilenceFired() const {
  if (silence_.Active()) return std::nullopt;
  return silenceArmedAt_;
}

std::optional<bool> RoundTracker::KnownDelayChoice(const DelayReading& r) const {
  const DelayChoice& c = delayChoice_;
  // roundSet is compared besides the version because Abandon clears started_ but leaves
  // start_.version unchanged.
  const bool same = c.set && c.visibleVersion == r.visibleVersion && c.roundVersion == start_.version &&
                    c.roundSet == started_ && c.notifyVersion == notifyVersion_ && c.baseSize == r.baseSize &&
                    c.lastInput == r.lastInput && c.windowInput == r.windowInput;
  if (!same) return std::nullopt;
  return c.conservative;
}

void RoundTracker::NoteDelayChoice(const DelayReading& r, bool conservative) {
  DelayChoice& c = delayChoice_;
  c.conservative = conservative;
  c.set = true;
  c.visibleVersion = r.visibleVersion;
  c.roundVersion = start_.version;
  c.roundSet = started_;
  c.notifyVersion = notifyVersion_;
  c.baseSize = r.baseSize;
  // Copied into owned strings, since the reading's views may end with the call.
  c.lastInput = r.lastInput;
  c.windowInput = r.windowInput;
}

}  // namespace kivo::session
