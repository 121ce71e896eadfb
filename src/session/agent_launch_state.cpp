/*
 * Tells output of the agent before a restart from the new one's, and resets the marks when a round
 * begins.
 */
#include "session/agent_launch_state.h"

#include <algorithm>

namespace kivo::session {

void AgentLaunchState::OutputRead(uint64_t launchesWhenRead, const LaunchLineCount& lines, int64_t historySize) {
  // The floor only rises here: at 900, a late chunk ending at 850 leaves it.
  if (launchesWhenRead != lines.Begun()) outputFloor_ = std::max(outputFloor_, historySize);
}

void AgentLaunchState::RoundBegins() {
  composerIdle_ = false;
  controlInput_ = false;
}

bool AgentLaunchState::ScreenMayShowStartingAgent(int64_t outputAsked) const {
  return !restartPending_ && !controlInput_ && outputAsked > outputFloor_;
}

void AgentLaunchState::PromptDelivered(const std::string& used) {
  if (pendingPrompt_ == used) pendingPrompt_.clear();
}

}  // namespace kivo::session
