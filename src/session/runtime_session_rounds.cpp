// Rounds: one submitted input and the output that answers it. A round starts
// with the screen as it was (the baseline the reply is later cut out against),
// an empty round output and fresh hook and card state; a shell session (and an
// agent while it starts) turns "waiting" after its output fell silent.

#include <algorithm>

#include "common/log.h"
#include "common/strings.h"
#include "common/timer.h"
#include "screen/codex_menu.h"
#include "screen/screen_lines.h"
#include "session/input_escape.h"
#include "session/runtime_session.h"
#include "session/snapshot_kind.h"

namespace kivo::session {

namespace {

using std::chrono::milliseconds;

constexpr Duration kBaselineBudget = milliseconds(2500);
constexpr Duration kBaselineFirstAttempt = milliseconds(1200);
constexpr Duration kBaselineSecondAttempt = milliseconds(600);

bool IsBlank(std::string_view s) { return TrimUnicodeSpace(s).empty(); }

}  // namespace

// ----- reading the Manager first -----

RuntimeSession::RoundSettings RuntimeSession::roundSettings(bool forSubmission) const {
  RoundSettings rs;
  auto m = manager();
  if (!m) return rs;
  rs.cards = m->Cards();
  rs.runs = m->Runs();
  rs.agents = m->Agents();
  std::tie(rs.fastWaiting, rs.conservativeWaiting) = m->WaitingTransitionDelays();
  // Only a submitted line starts a round (which may disable a card) and is
  // tracked for recovery: what those need is read only then.
  if (forSubmission) {
    rs.notifierAvailable = m->NotificationsAvailable();
    if (rs.agents) rs.recovery = m->RecoveryContextFor(Snapshot());
  }
  return rs;
}

// ----- typed input -----

bool RuntimeSession::recordInputActivityWithBaseline(std::string_view text, bool changesState,
                                                     const InputBaseline* baseline, const EventQueuePtr& source) {
  const bool maySubmit = text.find_first_of("\r\n") != std::string_view::npos;
  const RoundSettings rs = roundSettings(maySubmit);

  DisabledCardUpdate disabled;
  std::optional<RecordCopy> copy;
  std::optional<std::pair<std::string, int64_t>> applied;
  bool browserOwnsRound = false;
  {
    MutexLock lk(mu_);
    if (closed_) return false;
    if (source && isBrowserSubscriberLocked(source)) snapshot_.PreferBrowser(source);
    if (baseline && session_.Live) {
      if (isBrowserSubscriberLocked(baseline->responder)) snapshot_.PreferBrowser(baseline->responder);
      // A line submitted in this same write starts its round from this screen.
      applied = snapshot_.ApplyBaseline(baseline->text, baseline->source, baseline->responder, terminalCols_);
    }
    std::string previous;
    const bool submitted = input_.RecordInput(text, &previous);
    if (submitted) updateRecoveryFromSubmittedInputLocked(rs, input_.LastInputText());
    if (changesState) {
      disabled = markInputActivityLocked(rs, submitted, previous);
      copy = copyForStoreLocked();
    }
    if (submitted) browserOwnsRound = browserOwnsCurrentRoundLocked();
  }
  if (applied) {
    log::Printf("input snapshot baseline updated session={} source={} version={} len={} lines={}", id_,
                applied->first, applied->second, baseline->text.size(), screen::CountLogLines(baseline->text));
  }
  finishInputActivity(rs, disabled, copy, browserOwnsRound, true);
  return true;
}

RuntimeSession::DisabledCardUpdate RuntimeSession::markInputActivityLocked(const RoundSettings& rs, bool submitted,
                                                                           const std::string& previousInput) {
  // The round before, when it still waits for its answer, keeps its claim on
  // the agent's next report (with the chat message it answers).
  std::optional<WaitingNotification> overtaken;
  if (submitted) overtaken = overtakeRoundLocked(rs);
  DisabledCardUpdate disabled = markInputActivityLockedWithPreviousRoundState(
      rs, submitted, previousInput, previousRoundUnfinishedLocked(previousInput), false);
  disabled.overtakenAnswer = std::move(overtaken);
  // A typed round has no chat message to reply to.
  if (submitted) cards_.current.ReplyTo("");
  return disabled;
}

bool RuntimeSession::previousRoundUnfinishedLocked(const std::string& previousInput) const {
  return session_.Status == SessionStatus::kRunning && !IsBlank(previousInput) && round_.Started();
}

RuntimeSession::DisabledCardUpdate RuntimeSession::markInputActivityLockedWithPreviousRoundState(
    const RoundSettings& rs, bool submitted, const std::string& previousInput, bool previousRoundUnfinished,
    bool keepRunningCard, bool inputReachedAgent) {
  DisabledCardUpdate disabled;
  launch_.RoundBegins();
  cards_.menu.DropPending();

  if (submitted) {
    // An input sent while the previous one is still being answered keeps the
    // card's window open from that earlier input.
    const bool windowStays = previousRoundUnfinished && !IsBlank(previousInput) && round_.Started();

    // Screens asked for in the previous round no longer describe this one.
    snapshot_.CancelForNewGeneration();

    if (!keepRunningCard && cards_.current.RunningCardShown()) {
      disabled = disabledNotificationLocked(rs, cards_.current.MessageID());
      cards_.Freeze(cards_.current.MessageID());
    }

    round_.Open({snapshot_.Visible().text, snapshot_.Visible().source, snapshot_.Visible().responder,
                 snapshot_.Visible().cols, snapshot_.Visible().version});

    cards_.current.RoundSubmitted(windowStays, previousInput, keepRunningCard);
    turn_.OpenRound(Now(), inputReachedAgent);
  }

  transitionStatusLocked("input", SessionStatus::kRunning, StatusVersions::kStateAndNotify);
  stopRoundTimersLocked(true);
  cards_.startup.RoundSubmitted();
  return disabled;
}

void RuntimeSession::updateRecoveryFromSubmittedInputLocked(const RoundSettings& rs, const std::string& text) {
  if (IsBlank(text) || !rs.agents) return;
  // The whole submission goes in one call: in agent mode only a submission
  // that is an exit word as a whole ends the agent, not one line of a prompt.
  rs.agents->TrackShellLine(session_, text, rs.recovery);
  session_.UpdatedAt = Now();
}

RuntimeSession::DisabledCardUpdate RuntimeSession::disabledNotificationLocked(const RoundSettings& rs,
                                                                             const std::string& messageID) const {
  DisabledCardUpdate out;
  if (IsBlank(messageID) || !rs.notifierAvailable) return out;
  out.due = true;
  out.card.SessionID = id_;
  out.card.Name = session_.Name;
  const std::string last = TrimUnicodeSpace(cards_.current.Content());
  out.card.Content = last.empty() ? std::string(cards::kCardRunningText) : last;
  out.card.Placeholder = last.empty() || cards_.current.Placeholder();
  out.card.MessageID = TrimUnicodeSpace(messageID);
  out.card.ChatID = session_.LarkChatID;
  out.card.InputMessageID = cards_.current.InputMessageID();
  out.card.MentionOpenID = cards_.current.MentionOpenID();
  out.card.UpdateNo = cards_.current.UpdateNo();
  out.card.MentionModeEnabled = session_.LarkMentionModeEnabled;
  out.card.AgentContext = cards_.menu.LastAgentContext();
  out.card.Disabled = true;
  out.card.SuppressUpdateTip = true;
  return out;
}

void RuntimeSession::finishInputActivity(const RoundSettings& rs, const DisabledCardUpdate& disabled,
                                         const std::optional<RecordCopy>& copy, bool browserOwnsRound,
                                         bool typed) {
  // The answer of the round before, when it goes to that round's own card,
  // is that card's disabled form already: the placeholder's disabled form,
  // read before the answer's card was sent, would put the running text back
  // over the answer.
  const bool answerOnTheDisabledCard =
      disabled.overtakenAnswer && !TrimUnicodeSpace(disabled.overtakenAnswer->MessageID).empty() &&
      TrimUnicodeSpace(disabled.overtakenAnswer->MessageID) == TrimUnicodeSpace(disabled.card.MessageID);
  if (disabled.due && rs.runs && !answerOnTheDisabledCard) {
    Go([runs = rs.runs, self = shared_from_this(), card = disabled.card] {
      runs->UpdateDisabledNotification(self, card);
    });
  }
  if (disabled.overtakenAnswer) sendOvertakenAnswer(*disabled.overtakenAnswer, 0);
  // Errors are ignored: the record in memory stays and the next write carries
  // it. A keystroke goes on to the terminal without waiting for the commit.
  if (copy && typed) {
    persistLater(*copy);
  } else if (copy) {
    (void)persist(*copy);  // errors ignored: the record in memory stays and the next write carries it
  }
  if (browserOwnsRound) {
    if (auto m = manager()) m->BrowserActive(id_);
  }
}

// ----- structured input -----

bool RuntimeSession::MarkStructuredInputActivity(const std::string& text) {
  // Nothing reaches the agent: no round before it is overtaken.
  return markStructuredInputActivity(text, std::nullopt, false, {}, false);
}

bool RuntimeSession::chatAnswerDueLocked() const {
  return reportsTurnsLocked() && round_.Started() && turn_.InputReachedAgent() &&
         !TrimUnicodeSpace(cards_.current.InputMessageID()).empty() &&
         (!turn_.CompletedCurrentRound() || cards_.current.RoundHash().empty());
}

bool RuntimeSession::markStructuredInputActivity(const std::string& text, std::optional<bool> previousRoundUnfinished,
                                                 bool keepRunningCard,
                                                 const std::vector<std::string>& inputMessageIDs, bool typed) {
  const RoundSettings rs = roundSettings(true);
  DisabledCardUpdate disabled;
  std::optional<RecordCopy> copy;
  bool browserOwnsRound = false;
  {
    MutexLock lk(mu_);
    if (closed_) return false;
    // A marker now would open the queued input's round over one whose chat
    // message still waits: the agent's report of that turn would then land
    // on the queued input's card, and the message it answers get nothing.
    if (!typed && chatAnswerDueLocked()) return false;
    const std::string previous = input_.LastInputText();
    input_.ResetForStructuredSubmission(text);
    // Only the text submitted now is tracked: a blank one leaves the last
    // input in place, and that was tracked when it was submitted.
    updateRecoveryFromSubmittedInputLocked(rs, TrimUnicodeSpace(CleanInputForRecord(text)));
    const bool unfinished = previousRoundUnfinished ? *previousRoundUnfinished : previousRoundUnfinishedLocked(previous);
    // Typed to the agent while the round before still waits for its answer:
    // that round keeps its claim on the agent's next report. A round that
    // keeps its running card had its card begun for it already.
    std::optional<WaitingNotification> overtaken;
    if (typed && !keepRunningCard) overtaken = overtakeRoundLocked(rs);
    disabled = markInputActivityLockedWithPreviousRoundState(rs, true, previous, unfinished, keepRunningCard, typed);
    disabled.overtakenAnswer = std::move(overtaken);
    cards_.current.ReplyTo(inputMessageIDs.empty() ? std::string_view() : std::string_view(inputMessageIDs.front()));
    copy = copyForStoreLocked();
    browserOwnsRound = browserOwnsCurrentRoundLocked();
  }
  finishInputActivity(rs, disabled, copy, browserOwnsRound, false);
  return true;
}

bool RuntimeSession::structuredInputPreviousRoundUnfinished() const {
  MutexLock lk(mu_);
  return !closed_ && session_.Status == SessionStatus::kRunning && !input_.LastInputTextBlank() && round_.Started();
}

bool RuntimeSession::browserOwnsCurrentRoundLocked() const {
  return round_.Started() && round_.Start().responder && IsBrowserSnapshotSource(round_.Start().source) &&
         isBrowserSubscriberLocked(round_.Start().responder);
}

bool RuntimeSession::PrepareInputSnapshotBaselineFrom(const EventQueuePtr& responder) {
  return prepareInputSnapshotBaselineFrom(kBaselineBudget, responder);
}

bool RuntimeSession::prepareInputSnapshotBaselineFrom(Duration budget, const EventQueuePtr& responder) {
  if (budget <= Duration::zero()) return false;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  if (requestFreshSnapshotFrom(std::min(budget, kBaselineFirstAttempt), kSnapshotPurposeInputBaseline, responder)) {
    return true;
  }
  const auto rest = std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  if (rest <= Duration::zero()) return false;
  return requestFreshSnapshotFrom(std::min(rest, kBaselineSecondAttempt), kSnapshotPurposeInputBaseline, responder);
}

// ----- output silence -----

void RuntimeSession::resetNotifyStableTimerLocked(const RoundSettings& rs) {
  bool arm = !closed_ && session_.Live;
  // An agent after start-up ends its rounds through its completion hook.
  if (session_.LastMode == SessionMode::kAgent && cards_.startup.Phase() == cards::StartupCardPhase::kNone) arm = false;
  if (!arm) {
    round_.StopSilence();
    return;
  }
  // Every chunk of output re-arms the timer: it is put off rather than
  // replaced, and the state it was armed in is noted for when it fires.
  const Duration delay = notifyStableDelayLocked(rs);
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  // The timer thread must not block: the store write and the card engine run
  // on a thread of their own.
  round_.ArmSilence(delay, [weak] {
    Go([weak] {
      auto self = weak.lock();
      if (!self) return;
      std::optional<int64_t> armedAt;
      {
        MutexLock lk(self->mu_);
        // Re-armed since it fired: the run that counts comes later.
        armedAt = self->round_.SilenceFired();
        if (!armedAt) return;
      }
      self->notifyAfterStable(*armedAt);
    });
  });
}

Duration RuntimeSession::notifyStableDelayLocked(const RoundSettings& rs) {
  if (!rs.cards) return rs.fastWaiting;
  const std::string lastInput = input_.LastInputText();
  const DelayReading reading{snapshot_.Visible().version, roundBaseSnapshotLocked().size(), lastInput,
                             cards_.current.WindowInput()};
  std::optional<bool> conservative = round_.KnownDelayChoice(reading);
  if (!conservative) {
    std::string output;
    std::string input;
    conservative = rs.cards->NeedsConservativeDelay(roundScreenLocked(output, input));
    round_.NoteDelayChoice(reading, *conservative);
  }
  return *conservative ? rs.conservativeWaiting : rs.fastWaiting;
}

void RuntimeSession::notifyAfterStable(int64_t armedAt) {
  std::optional<RecordCopy> copy;
  int64_t notifyVersion = 0;
  {
    MutexLock lk(mu_);
    if (session_.LastMode == SessionMode::kAgent && cards_.startup.Phase() == cards::StartupCardPhase::kNone) return;
    if (closed_ || !session_.Live || !round_.StateUnchangedSince(armedAt) || ShellEnded(session_.Status)) return;
    if (session_.Status == SessionStatus::kRunning) {
      transitionStatusLocked("output_silence", SessionStatus::kWaiting, StatusVersions::kNotify);
      copy = copyForStoreLocked();
    }
    notifyVersion = round_.NotifyVersion();
  }
  if (copy) (void)persist(*copy);  // errors ignored: the record in memory stays and the next write carries it
  auto m = manager();
  if (auto runs = m ? m->Runs() : nullptr) runs->NotifyIfStillWaiting(shared_from_this(), notifyVersion, false, true);
}

void RuntimeSession::notifyWaitingDetached(int64_t notifyVersion, bool immediate, bool freshSnapshot) {
  auto m = manager();
  auto runs = m ? m->Runs() : nullptr;
  if (!runs) return;
  Go([runs, self = shared_from_this(), notifyVersion, immediate, freshSnapshot] {
    runs->NotifyIfStillWaiting(self, notifyVersion, immediate, freshSnapshot);
  });
}

void RuntimeSession::notifyInteractionDetached(int64_t notifyVersion) {
  auto m = manager();
  auto runs = m ? m->Runs() : nullptr;
  if (!runs) return;
  Go([runs, self = shared_from_this(), notifyVersion] { runs->NotifyIfStillWaitingForInteraction(self, notifyVersion); });
}

// ----- questions of other parts -----

bool RuntimeSession::hasPendingCodexInteractionLocked(cards::CardEngine* engine) const {
  return codexTerminalInteractionLocked(engine).has_value();
}

bool RuntimeSession::ShouldQueueInputWhileRunning() {
  MutexLock lk(mu_);
  if (session_.LastMode != SessionMode::kAgent) return false;
  if (cards_.startup.AgentStarting() || cards_.menu.Active() || activeTerminalMenuLocked()) {
    return true;
  }
  return session_.Status == SessionStatus::kRunning && round_.InputQueuedAt(Now());
}

bool RuntimeSession::TerminalMenuActive() const {
  MutexLock lk(mu_);
  return cards_.menu.Active() || activeTerminalMenuLocked().has_value();
}

void RuntimeSession::SetNotificationMentionOpenID(const std::string& openID) {
  MutexLock lk(mu_);
  cards_.current.Mention(openID);
}

std::string RuntimeSession::NotificationMentionOpenID() const {
  MutexLock lk(mu_);
  return cards_.current.MentionOpenID();
}

}  // namespace kivo::session
