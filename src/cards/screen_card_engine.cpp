#include "cards/screen_card_engine.h"

#include "cards/agent_cleaning.h"
#include "cards/launch_guard.h"
#include "cards/reply_selection.h"
#include "screen/input_anchor.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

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

std::string ScreenCardEngine::CleanNotifyContentForAgent(std::string_view text, SessionMode mode,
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

std::string ScreenCardEngine::PickFallbackTailContent(std::string_view screen, std::string_view sessionToken,
                                                      std::string_view input) {
  std::string tail = PickLarkNotifyFallbackTailContent(screen);
  if (!ContainsLaunchSecret(tail, sessionToken)) return tail;
  // When no screen from the round's start could be had (a renderer still
  // starting), the tail of a new shell reaches back to its set-up line. The
  // round's own rows start at the last echo of its input: the tail of those
  // alone is the round's, and is withheld only if it shows a secret itself.
  if (!screen::IsBlank(input)) {
    const std::vector<std::string> lines = screen::SplitVisibleLines(screen);
    const std::vector<screen::InputAnchorSpan> echoes = screen::InputAnchorSpans(lines, input);
    if (!echoes.empty()) {
      std::string fromEcho;
      for (size_t i = echoes.back().start; i < lines.size(); ++i) {
        if (i > echoes.back().start) fromEcho += '\n';
        fromEcho += lines[i];
      }
      return GuardLaunchEnvironment(PickLarkNotifyFallbackTailContent(fromEcho), sessionToken);
    }
  }
  return std::string(kCardRunningText);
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
