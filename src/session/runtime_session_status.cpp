/*
 * Changes the session's status and stops the timers behind its cards. The caller holds the session
 * lock throughout, and stopping the notification timers includes stopping the round's timers and
 * the start-up card's.
 */
#include "common/log.h"
#include "session/runtime_session.h"

namespace kivo::session {

int64_t RuntimeSession::transitionStatusLocked(std::string_view cause, SessionStatus to, StatusVersions versions) {
  const SessionStatus from = session_.Status;
  session_.Status = to;
  session_.UpdatedAt = Now();
  // Versions are raised even when the status stays the same, so a repeated transition still yields
  // a notify version; only the log line needs a real change.
  const int64_t notifyVersion = round_.RaiseVersions(versions);
  if (from != to) {
    log::Printf(
        "session status transition source={} session={} from={} to={} notify_version={} "
        "card_message={} notification_running={} suppress_running_marker={}",
        cause, id_, from, to, notifyVersion, cards_.current.MessageID(), cards_.current.Running(),
        cards_.current.SuppressRunningMarker());
  }
  return notifyVersion;
}

void RuntimeSession::stopRoundTimersLocked(bool withStartupCard) {
  cards_.retries.StopRetry();
  round_.StopSilence();
  if (withStartupCard) {
    cards_.startup.StopTimer();
  }
}

void RuntimeSession::stopNotificationTimersLocked() {
  cards_.autoRefresh.Stop();
  stopRoundTimersLocked(true);
  cards_.retries.StopResend();
}

}  // namespace kivo::session
