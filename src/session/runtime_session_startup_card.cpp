// The start-up card of an agent that is starting. The card itself (sending,
// patching, mentioning, freezing earlier cards) is the card engine's; the
// runtime keeps the start phase that the probe and the restart rely on.

#include "session/runtime_session.h"

namespace kivo::session {

void RuntimeSession::resetStartupNotificationLocked(const std::string&) {
  card_.startupNotifyMode = 4;
  startupComposerIdle_ = false;
  // Later card updates must not reach the last card or an earlier start-up
  // card: the new agent gets its own.
  for (const std::string* id : {&card_.lastNotifiedMessageID, &card_.startupNotificationMessageID}) {
    if (!id->empty()) freezeNotificationMessageLocked(*id);
  }
  card_.startupNotificationMessageID.clear();
  card_.lastNotifiedMessageID.clear();
  card_.lastNotifiedContent.clear();
  card_.lastNotifiedRoundHash.clear();
  card_.notificationRunning = false;
}

std::string RuntimeSession::BeginStartupNotification(const std::string&) {
  // No card engine sends the start-up card yet: there is no card to name.
  return "";
}

void RuntimeSession::finishStartupNotification(const std::string&, bool) {
  // The card engine patches the start-up card to its final state here.
}

void RuntimeSession::SuppressStartupNotifications() {
  // The card engine holds waiting cards back while start presets are typed here.
}

void RuntimeSession::FinishStartupNotifications() {
  // The card engine arms the final card 2 s after the presets' last output here.
}

void RuntimeSession::failStartupNotification(const std::string&) {
  std::lock_guard<std::mutex> lk(mu_);
  if (card_.startupNotifyMode == 4) card_.startupNotifyMode = 0;
  // The card engine shows the text ("Agent 启动失败。" when empty) on the
  // start-up card as a failure here.
}

}  // namespace kivo::session
