// The per-session card settings that the reply bridge sets: the assistant
// name, the bound-chat requirement, and the start phase it asks about.

#include "common/strings.h"
#include "session/runtime_session.h"

namespace kivo::session {

void RuntimeSession::SetNotificationAssistantName(const std::string& name) {
  MutexLock lk(mu_);
  cards_.settings.assistantName = TrimUnicodeSpace(name);
}

std::string RuntimeSession::NotificationAssistantName() const {
  MutexLock lk(mu_);
  return cards_.settings.assistantName;
}

void RuntimeSession::RequireLarkChatForNotifications() {
  MutexLock lk(mu_);
  cards_.settings.requireLarkChat = true;
}

bool RuntimeSession::DiscardingStartupNotifications() const {
  MutexLock lk(mu_);
  return cards_.startup.AgentStarting();
}

}  // namespace kivo::session
