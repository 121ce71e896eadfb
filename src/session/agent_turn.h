#pragma once
// The agent's turn as its completion hook reports it, for the current round:
// whether the hook has proved to work in this agent, whether it closed the
// round, whether background tasks keep the turn going, the agent's last
// message (the round's reply when it has one) and whether the reply card
// already carried the one completion tip of the round.
//
// Locks: every member is guarded by the owning session's lock (its mu_), and
// every method expects that lock held. Nothing here takes a lock of its own
// or calls the session.

#include <optional>
#include <string>

#include "common/timefmt.h"

namespace kivo::session {

class AgentTurn {
 public:
  // ----- new rounds and agents -----
  // A submitted input opens a round at submittedAt: no report closed it yet,
  // no tip was given and the last message is the previous round's no more.
  // inputReachedAgent is false for a round only marked for an input still
  // waiting in the chat queue: nothing was typed, so no report of the hook
  // is this round's until its input is typed.
  void OpenRound(TimePoint submittedAt, bool inputReachedAgent = true);
  // Another agent starts in the session: nothing its hook reported counts.
  void ResetForAgentStart();

  // ----- a report of the hook -----
  // Background tasks as the report gives them (nullopt: as before); whether
  // they are still pending.
  bool NoteBackgroundPending(std::optional<bool> reported);
  // The agent stopped while background tasks run: the turn, and the round, go on.
  void ContinueInBackground();
  // The reported last message (trimmed); true when it is a new one, which
  // then is the round's reply.
  bool NoteAssistantMessage(const std::string& message);
  // A report closes the running round; a round already closed keeps the tip
  // state it had.
  void CloseRound();
  // A report closes a round that was already waiting (silence, a menu).
  void CloseWaitingRound();

  // ----- what the round's cards read -----
  bool Verified() const { return verified_; }
  bool CompletedCurrentRound() const { return completedCurrentRound_; }
  // The hook closed the round and the session has gone waiting since: output
  // after that is no new round.
  bool ClosedRound() const { return verified_ && completedCurrentRound_; }
  TimePoint SubmittedAt() const { return submittedAt_; }
  bool InputReachedAgent() const { return inputReachedAgent_; }
  const std::string& LastAssistantMessage() const { return lastAssistantMessage_; }

  // ----- the completion tip -----
  // The round's reply card may carry the completion tip: the hook closed the
  // round and no card carried the tip yet.
  bool TipAvailable() const { return completedCurrentRound_ && !tipClaimed_; }
  // A card carrying the tip went out: no other card of the round carries it.
  // True when this call claimed it (the round closed, not claimed before).
  bool ClaimTip();

 private:
  bool verified_ = false;
  bool completedCurrentRound_ = false;
  bool backgroundPending_ = false;
  bool tipClaimed_ = false;
  bool inputReachedAgent_ = true;
  TimePoint submittedAt_{};
  std::string lastAssistantMessage_;
};

}  // namespace kivo::session
