// The end of an agent's turn, as its completion hook reports it. The report
// is checked (token, agent kind, Codex metadata turns, a foreign thread, the
// Codex transcript), pins the resume command to the reported conversation and
// closes the round: the session turns "waiting" with the agent's last message
// as the round's reply. A turn reported while a round the current one
// overtook still waits for its answer is that round's.

#include "common/agent_kind.h"
#include "common/crypto.h"
#include "common/log.h"
#include "common/strings.h"
#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/codex_metadata.h"
#include "session/manager.h"
#include "session/runtime_session.h"
#include "session/shell_words.h"

namespace kivo::session {

AgentTurnReply Manager::CompleteAgentTurnForTurn(const Context& ctx, const std::string& sessionID,
                                                 const std::string& token, const std::string& threadID,
                                                 const std::string& turnID, const std::string& lastAssistantMessage,
                                                 std::optional<bool> backgroundTasksPending) {
  auto rt = GetRuntime(TrimUnicodeSpace(sessionID));
  if (!rt) return {};
  return rt->completeAgentTurn(ctx, token, threadID, turnID, lastAssistantMessage, backgroundTasksPending);
}

AgentTurnReply RuntimeSession::completeAgentTurn(const Context& ctx, const std::string& token,
                                                 const std::string& threadID, const std::string& turnID,
                                                 const std::string& lastAssistantMessage,
                                                 std::optional<bool> backgroundTasksPending) {
  auto m = manager();
  if (!m) return {};
  const std::shared_ptr<AgentIntegration> agents = m->Agents();
  const std::shared_ptr<CardRuns> runs = m->Runs();
  const std::shared_ptr<cards::CardEngine> engine = m->Cards();

  AgentTurnReply reply;
  reply.found = true;
  MutexLock lk(mu_);
  const std::string trimmedToken = TrimUnicodeSpace(token);
  if (trimmedToken.empty() || !crypto::ConstantTimeEqual(trimmedToken, TrimUnicodeSpace(session_.RecoveryKey))) {
    reply.err = Error::New("invalid agent hook token");
    return reply;
  }
  reply.session = session_;
  if (closed_ || !session_.Live || ShellEnded(session_.Status)) {
    return reply;
  }
  const AgentKind kind = ParseAgentKind(TrimUnicodeSpace(session_.LastAgentKind));
  if (session_.LastMode != SessionMode::kAgent || !ReportsTurns(kind)) return reply;

  const std::string thread = TrimUnicodeSpace(threadID);
  if (InCodexFamily(kind)) {
    if (IsCodexInternalMetadataMessage(lastAssistantMessage)) {
      lk.Unlock();
      log::Printf("agent completion ignored session={} reason=internal_metadata", id_);
      return reply;
    }
    const std::string resumeThread = CodexResumeThreadID(session_.LastAgentResumeCommand);
    if (!thread.empty() && !resumeThread.empty() && thread != resumeThread) {
      lk.Unlock();
      log::Printf("agent completion ignored session={} reason=foreign_thread", id_);
      return reply;
    }
    if (kind == AgentKind::Codex && !TrimUnicodeSpace(turnID).empty()) {
      const Session before = session_;
      const int64_t generation = snapshot_.Generation();
      const TimePoint submittedAt = turn_.SubmittedAt();
      lk.Unlock();
      // Reading the transcript is file access: never under the session lock.
      Error invalid;
      if (auto* validator = agents ? agents->CompletionValidator() : nullptr) {
        invalid = validator->ValidateCodexCompletion(thread, turnID, submittedAt, before);
      } else {
        invalid = Error::New("codex transcript check unavailable");
      }
      lk.Lock();
      const bool changed = closed_ || !session_.Live || generation != snapshot_.Generation() ||
                           session_.LastAgentKind != before.LastAgentKind ||
                           session_.LastAgentStartCommand != before.LastAgentStartCommand ||
                           session_.LastAgentResumeCommand != before.LastAgentResumeCommand ||
                           session_.RecoveryKey != token;
      if (invalid || changed) {
        reply.session = session_;
        lk.Unlock();
        log::Printf("agent completion ignored session={} reason=unverified_turn detail={}", id_,
                    invalid ? invalid.message() : std::string("<nil>"));
        return reply;
      }
    }
  }

  // The resume command continues exactly the reported conversation.
  bool pinned = false;
  if (InClaudeFamily(kind)) {
    PinnedCommand p = PinResumableAgentCommand(session_.LastAgentResumeCommand, thread, AgentKindText(kind));
    if (p.pinned) {
      session_.LastAgentResumeCommand = p.command;
      pinned = true;
    }
  } else {
    std::string base = session_.LastAgentResumeCommand;
    if (kind == AgentKind::Traecli && ExactAgentResumeCommand(session_).empty()) {
      AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(session_.LastAgentStartCommand));
      if (info.recognized) base = info.resume_command;
    }
    PinnedCommand p = PinCodexResumeCommand(base, thread);
    if (p.pinned) {
      session_.LastAgentResumeCommand = p.command;
      session_.LastAgentHome = kind == AgentKind::Traecli ? DefaultTraeHome() : DefaultCodexHome();
      pinned = true;
    }
  }

  if (kind == AgentKind::Claude) {
    if (turn_.NoteBackgroundPending(backgroundTasksPending)) {
      // Claude Code stopped while its background tasks still run: the turn
      // goes on, and so does the round.
      turn_.ContinueInBackground();
      transitionStatusLocked("agent_turn_background", SessionStatus::kRunning, StatusVersions::kStateAndNotify);
      stopRoundTimersLocked();
      const bool markRunning = !cards_.current.Running();
      RecordCopy copy = copyForStoreLocked();
      reply.session = copy.record;
      lk.Unlock();
      log::Printf("agent stop deferred session={} reason=background_tasks_pending", id_);
      (void)persist(copy, ctx);  // errors ignored: the record in memory stays and the next write carries it
      if (markRunning && runs) {
        Go([runs, self = shared_from_this()] { runs->UpdateNotificationRunning(self, true); });
      }
      return reply;
    }
  }

  const std::string message = TrimUnicodeSpace(lastAssistantMessage);
  // The agent answers in the order it was given its inputs: while a round
  // typed before the current one still waits, this turn is that round's,
  // and the current round goes on.
  if (std::optional<cards::OvertakenRound> earlier = cards_.overtaken.TakeEarliest()) {
    std::optional<WaitingNotification> card = overtakenAnswerCardLocked(engine.get(), *earlier, message);
    RecordCopy copy = copyForStoreLocked();
    reply.session = copy.record;
    reply.accepted = true;
    const size_t left = cards_.overtaken.Size();
    lk.Unlock();
    log::Printf("agent turn answers an overtaken round session={} input_message={} still_waiting={}", id_,
                earlier->inputMessageID, left);
    if (pinned) (void)persist(copy, ctx);  // errors ignored, as for every record write
    if (card) sendOvertakenAnswer(std::move(*card), 0);
    return reply;
  }
  const bool newMessage = turn_.NoteAssistantMessage(message);

  int64_t notifyVersion = 0;
  if (session_.Status != SessionStatus::kWaiting) {
    turn_.CloseRound();
    stopRoundTimersLocked();
    notifyVersion = transitionStatusLocked("agent_turn_hook", SessionStatus::kWaiting, StatusVersions::kStateAndNotify);
  } else if (newMessage || !turn_.CompletedCurrentRound()) {
    // Already waiting (silence, a menu): the hook's reply still closes the
    // round and replaces what the screen showed.
    turn_.CloseWaitingRound();
    stopRoundTimersLocked();
    notifyVersion = round_.RaiseVersions(StatusVersions::kNotify);
  } else {
    RecordCopy copy = copyForStoreLocked();
    reply.session = copy.record;
    lk.Unlock();
    if (pinned) (void)persist(copy, ctx);  // errors ignored, as for every record write
    return reply;
  }
  RecordCopy copy = copyForStoreLocked();
  reply.session = copy.record;
  reply.accepted = true;
  lk.Unlock();
  (void)persist(copy, ctx);  // errors ignored: the record in memory stays and the next write carries it
  notifyWaitingDetached(notifyVersion, true, true);
  return reply;
}

}  // namespace kivo::session
