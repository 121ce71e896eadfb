// What a card's buttons read of the session, and the startup form's input.

#include "session/runtime_session.h"

namespace kivo::session {

Error RuntimeSession::SubmitStartupCardInput(const std::string&, const std::string&, const std::string&) {
  return Error::New("startup card input is not available");
}

std::string RuntimeSession::StartupNotificationMessageID() const {
  std::lock_guard<std::mutex> lk(mu_);
  return card_.startupNotificationMessageID;
}

bool RuntimeSession::NotificationMessageFrozen(const std::string& messageID) const {
  std::lock_guard<std::mutex> lk(mu_);
  return notificationMessageFrozenLocked(messageID);
}

std::string RuntimeSession::PendingTerminalInteractionKind() const {
  std::lock_guard<std::mutex> lk(mu_);
  return card_.pendingTerminalInteraction ? card_.pendingTerminalInteraction->Kind : std::string();
}

}  // namespace kivo::session
