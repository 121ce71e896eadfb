/*
 * Forwards each card run to the matching operation of the session it is given, on the calling
 * thread. It holds no state of its own, and a null session makes every run do nothing.
 */
#include "session/card_runs.h"

#include "session/runtime_session.h"

namespace kivo::session {

void SessionCardRuns::NotifyIfStillWaiting(const std::shared_ptr<RuntimeSession>& session, int64_t notifyVersion,
                                           bool immediate, bool freshSnapshot) {
  // Nobody waits for a run handed off: its card's write is posted.
  if (session) session->NotifyIfStillWaitingWithMode(notifyVersion, immediate, freshSnapshot, false);
}

void SessionCardRuns::NotifyIfStillWaitingForInteraction(const std::shared_ptr<RuntimeSession>& session,
                                                         int64_t notifyVersion) {
  if (session) session->NotifyIfStillWaitingForInteraction(notifyVersion);
}

void SessionCardRuns::UpdateNotificationRunning(const std::shared_ptr<RuntimeSession>& session, bool running) {
  if (session) session->UpdateCurrentNotificationRunning(running);
}

// The card is passed explicitly, unlike in the running update, which goes to whichever card is the
// session's current one.
void SessionCardRuns::UpdateDisabledNotification(const std::shared_ptr<RuntimeSession>& session,
                                                 const WaitingNotification& card) {
  if (session) session->UpdateDisabledNotification(card);
}

}  // namespace kivo::session
