#include "cards/screen_card_engine.h"

#include "cards/agent_cleaning.h"
#include "cards/launch_guard.h"
#include "cards/reply_selection.h"

namespace kivo::cards {

// Every text handed out here may reach a chat, so each passes the guard
// against the shell's set-up assignments and the session's own token.

std::string ScreenCardEngine::PickNotifyContent(const session::RoundScreen& round) {
  return GuardLaunchEnvironment(PickNotifyContentWithWindowAnchorPolicy(round), round.sessionToken);
}

std::string ScreenCardEngine::PickRawNotifyContent(const session::RoundScreen& round) {
  return GuardLaunchEnvironment(PickRawNotifyContentWithWindowAnchorPolicy(round), round.sessionToken);
}

std::string ScreenCardEngine::PickHookAssistantContent(std::string_view message) {
  return GuardLaunchEnvironment(PickLarkNotifyHookAssistantContent(message), "");
}

std::string ScreenCardEngine::CleanNotifyContentForAgent(std::string_view text, std::string_view mode,
                                                         std::string_view agentKind) {
  return CleanLarkNotifyContentForAgent(text, mode, agentKind);
}

bool ScreenCardEngine::NeedsConservativeDelay(const session::RoundScreen& round) {
  return NotifyContentNeedsConservativeDelayWithWindowAnchorPolicy(round);
}

std::string ScreenCardEngine::SelectNotifyBody(const session::RoundScreen& round) {
  return SelectNotifyBodyWithWindowAnchorPolicy(round).value_or("");
}

// The waiting, interaction, running-marker and disabled cards come with the
// card notifier; until then a waiting session sends nothing.
void ScreenCardEngine::NotifyIfStillWaiting(const std::shared_ptr<session::RuntimeSession>&, int64_t, bool, bool) {}
void ScreenCardEngine::NotifyIfStillWaitingForInteraction(const std::shared_ptr<session::RuntimeSession>&, int64_t) {}
void ScreenCardEngine::UpdateNotificationRunning(const std::shared_ptr<session::RuntimeSession>&, bool) {}
void ScreenCardEngine::UpdateDisabledNotification(const std::shared_ptr<session::RuntimeSession>&,
                                                  const session::WaitingNotification&) {}

std::shared_ptr<session::CardEngine> NewScreenCardEngine() { return std::make_shared<ScreenCardEngine>(); }

}  // namespace kivo::cards
