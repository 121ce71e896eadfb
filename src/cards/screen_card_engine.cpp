#include "cards/screen_card_engine.h"

#include "cards/agent_cleaning.h"
#include "cards/launch_guard.h"
#include "cards/reply_selection.h"
#include "session/runtime_session.h"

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

bool ScreenCardEngine::NeedsMoreSnapshot(const session::RoundScreen& round) {
  return NotifyContentNeedsMoreSnapshotWithWindowAnchorPolicy(round);
}

std::string ScreenCardEngine::PickFallbackTailContent(std::string_view screen, std::string_view sessionToken) {
  return GuardLaunchEnvironment(PickLarkNotifyFallbackTailContent(screen), sessionToken);
}

std::string ScreenCardEngine::PickManualRefreshNotifyContent(const session::RoundScreen& round) {
  return GuardLaunchEnvironment(PickManualRefreshNotifyContentWithWindowAnchorPolicy(round), round.sessionToken);
}

std::string ScreenCardEngine::PickManualRefreshFallbackTailContent(std::string_view screen,
                                                                   std::string_view sessionToken) {
  return GuardLaunchEnvironment(PickLarkManualRefreshFallbackTailContent(screen), sessionToken);
}

std::string ScreenCardEngine::PickStartupFallbackContent(std::string_view screen, std::string_view sessionToken) {
  return GuardLaunchEnvironment(PickLarkStartupFallbackContent(screen), sessionToken, /*startup=*/true);
}

std::string ScreenCardEngine::NormalizedForRegression(std::string_view text) {
  return NormalizedNotifyContentForRegression(text);
}

bool ScreenCardEngine::ShouldPreservePrevious(std::string_view previous, std::string_view candidate) {
  return ShouldPreservePreviousNotifyContent(previous, candidate);
}

// The card runs read and change the session's card state under its locks, so
// they are the session's own operations; the engine starts them.

void ScreenCardEngine::NotifyIfStillWaiting(const std::shared_ptr<session::RuntimeSession>& session,
                                            int64_t notifyVersion, bool immediate, bool freshSnapshot) {
  if (session) session->NotifyIfStillWaitingWithMode(notifyVersion, immediate, freshSnapshot);
}

void ScreenCardEngine::NotifyIfStillWaitingForInteraction(const std::shared_ptr<session::RuntimeSession>& session,
                                                          int64_t notifyVersion) {
  if (session) session->NotifyIfStillWaitingForInteraction(notifyVersion);
}

void ScreenCardEngine::UpdateNotificationRunning(const std::shared_ptr<session::RuntimeSession>& session,
                                                 bool running) {
  if (session) session->UpdateCurrentNotificationRunning(running);
}

void ScreenCardEngine::UpdateDisabledNotification(const std::shared_ptr<session::RuntimeSession>& session,
                                                  const session::WaitingNotification& card) {
  if (session) session->UpdateDisabledNotification(card);
}

std::shared_ptr<session::CardEngine> NewScreenCardEngine() { return std::make_shared<ScreenCardEngine>(); }

std::shared_ptr<session::CardEngine> NewScreenCardEngine(session::CardTiming timing) {
  return std::make_shared<ScreenCardEngine>(std::move(timing));
}

}  // namespace kivo::cards
