#include "cards/screen_card_engine.h"

#include "cards/agent_cleaning.h"
#include "cards/launch_guard.h"
#include "cards/reply_selection.h"

namespace kivo::cards {

// Every text handed out here may reach a chat, so each passes the guard
// against the shell's set-up assignments and the session's own token.

std::string ScreenCardEngine::PickNotifyContent(const RoundScreen& round) {
  return GuardLaunchEnvironment(PickNotifyContentWithWindowAnchorPolicy(round), round.sessionToken);
}

std::string ScreenCardEngine::PickRawNotifyContent(const RoundScreen& round) {
  return GuardLaunchEnvironment(PickRawNotifyContentWithWindowAnchorPolicy(round), round.sessionToken);
}

std::string ScreenCardEngine::PickHookAssistantContent(std::string_view message) {
  return GuardLaunchEnvironment(PickLarkNotifyHookAssistantContent(message), "");
}

std::string ScreenCardEngine::CleanNotifyContentForAgent(std::string_view text, std::string_view mode,
                                                         std::string_view agentKind) {
  return CleanLarkNotifyContentForAgent(text, mode, agentKind);
}

bool ScreenCardEngine::NeedsConservativeDelay(const RoundScreen& round) {
  return NotifyContentNeedsConservativeDelayWithWindowAnchorPolicy(round);
}

std::string ScreenCardEngine::SelectNotifyBody(const RoundScreen& round) {
  return SelectNotifyBodyWithWindowAnchorPolicy(round).value_or("");
}

bool ScreenCardEngine::NeedsMoreSnapshot(const RoundScreen& round) {
  return NotifyContentNeedsMoreSnapshotWithWindowAnchorPolicy(round);
}

std::string ScreenCardEngine::PickFallbackTailContent(std::string_view screen, std::string_view sessionToken) {
  return GuardLaunchEnvironment(PickLarkNotifyFallbackTailContent(screen), sessionToken);
}

std::string ScreenCardEngine::PickManualRefreshNotifyContent(const RoundScreen& round) {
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

std::shared_ptr<CardEngine> NewScreenCardEngine() { return std::make_shared<ScreenCardEngine>(); }

std::shared_ptr<CardEngine> NewScreenCardEngine(CardTiming timing) {
  return std::make_shared<ScreenCardEngine>(std::move(timing));
}

}  // namespace kivo::cards
