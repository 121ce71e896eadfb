#include "common/log.h"
#include "session/runtime_session.h"

namespace kivo::session {

int64_t RuntimeSession::transitionStatusLocked(std::string_view cause, const std::string& to, StatusVersions versions) {
  const std::string from = session_.Status;
  session_.Status = to;
  session_.UpdatedAt = Now();
  if (versions == StatusVersions::kStateAndNotify) ++stateVersion_;
  if (versions != StatusVersions::kNone) ++notifyVersion_;
  if (from != to) {
    log::Printf(
        "session status transition source={} session={} from={} to={} notify_version={} "
        "card_message={} notification_running={} suppress_running_marker={}",
        cause, id_, from, to, notifyVersion_, card_.lastNotifiedMessageID, card_.notificationRunning,
        card_.suppressRunningMarker);
  }
  return notifyVersion_;
}

void RuntimeSession::stopRoundTimersLocked(bool withStartupCard) {
  card_.notifyRetryTimer.Stop();
  card_.notifyRetryTimer = Timer();
  round_.notifyStableTimer.Stop();
  round_.notifyStableTimer = Timer();
  if (withStartupCard) {
    card_.startupNotifyTimer.Stop();
    card_.startupNotifyTimer = Timer();
  }
}

void RuntimeSession::stopNotificationTimersLocked() {
  if (card_.autoRefreshStop) {
    card_.autoRefreshStop->Close();
    card_.autoRefreshStop.reset();
  }
  card_.autoRefreshEnabled = false;
  card_.autoRefreshMessageID.clear();
  stopRoundTimersLocked(true);
  card_.resendTimer.Stop();
}

}  // namespace kivo::session
