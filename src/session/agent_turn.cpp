/*
 * Keeps the state of one round as flags that hook reports and submitted inputs change. OpenRound
 * starts a round, a close marks it completed, and only then can ClaimTip succeed, once. What the
 * hook proved about itself outlives rounds and ends with ResetForAgentStart.
 */
#include "session/agent_turn.h"

namespace kivo::session {

void AgentTurn::OpenRound(TimePoint submittedAt, bool inputReachedAgent) {
  completedCurrentRound_ = false;
  inputReachedAgent_ = inputReachedAgent;
  tipClaimed_ = false;
  lastAssistantMessage_.clear();
  submittedAt_ = submittedAt;
}

void AgentTurn::ResetForAgentStart() {
  verified_ = false;
  completedCurrentRound_ = false;
  backgroundPending_ = false;
  tipClaimed_ = false;
  lastAssistantMessage_.clear();
}

bool AgentTurn::NoteBackgroundPending(std::optional<bool> reported) {
  if (reported) backgroundPending_ = *reported;
  return backgroundPending_;
}

void AgentTurn::ContinueInBackground() {
  verified_ = true;
  completedCurrentRound_ = false;
  lastAssistantMessage_.clear();
}

bool AgentTurn::NoteAssistantMessage(const std::string& message) {
  const bool newMessage = !message.empty() && message != lastAssistantMessage_;
  if (newMessage) lastAssistantMessage_ = message;
  return newMessage;
}

void AgentTurn::CloseRound() {
  verified_ = true;
  // Only the step from open to closed frees the tip; a repeated report would otherwise let a
  // second card claim it.
  if (!completedCurrentRound_) {
    completedCurrentRound_ = true;
    tipClaimed_ = false;
  }
}

void AgentTurn::CloseWaitingRound() {
  verified_ = true;
  completedCurrentRound_ = true;
}

bool AgentTurn::ClaimTip() {
  if (!completedCurrentRound_ || tipClaimed_) return false;
  tipClaimed_ = true;
  return true;
}

}  // namespace kivo::session
