// Cards brought up to date: the refresh button, the controls after a switch,
// the auto refresh on a timer, and the auto-summary switch.

#include "session/runtime_session.h"

namespace kivo::session {

namespace {
Error notBuiltYet() { return Error::New("card refresh is not available"); }
}  // namespace

Error RuntimeSession::RefreshNotificationMessage(const std::string&, int64_t) { return notBuiltYet(); }
Error RuntimeSession::RefreshNotificationControls(const std::string&, int64_t) { return notBuiltYet(); }
Error RuntimeSession::RefreshNotificationControlsPreservingContent(const std::string& messageID, int64_t updateNo) {
  return RefreshNotificationControls(messageID, updateNo);
}
Error RuntimeSession::AutoRefreshNotificationMessage(const std::string&, int64_t) { return notBuiltYet(); }
Result<bool> RuntimeSession::ToggleAutoRefresh(const std::string&) { return notBuiltYet(); }
Error RuntimeSession::ValidateNotificationRefresh(const std::string&) { return notBuiltYet(); }

Result<bool> RuntimeSession::ToggleAutoSummary() {
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_ || !session_.Live || session_.Status == kStatusExited || session_.Status == kStatusFailed) {
    return Error::New("session is not active");
  }
  card_.autoSummaryEnabled = !card_.autoSummaryEnabled;
  return card_.autoSummaryEnabled;
}

bool RuntimeSession::AutoSummaryEnabled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return card_.autoSummaryEnabled;
}

}  // namespace kivo::session
