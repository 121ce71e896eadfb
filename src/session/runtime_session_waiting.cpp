// One run of the waiting card: when the session waits at a notify version,
// decide whether its card goes out now, with which text, whether it updates
// the current card or starts one, and how the card state follows the send.
// While the screen is not ready the run tries again; while the agent starts
// it drives the start-up card instead. What the card carries is composed in
// cards/ on a view of the session filled here under its lock; the session
// makes the card record of it.

#include "cards/card_retry_policy.h"
#include "cards/card_text.h"
#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "screen/composer_ready.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"
#include "session/composer_readiness.h"
#include "session/runtime_session.h"

namespace kivo::session {

using cards::kCardStartupDoneText;
using cards::kCardRunningText;
using cards::PreviewLogText;
using cards::ShortHash;

namespace {

constexpr size_t kPreviewRunes = 160;

// Leading white space does not count: "  /help" gives true, while a blank text trims to nothing
// and gives false.
bool StartsWithSlash(const std::string& text) {
  const std::string t = TrimUnicodeSpace(text);
  return !t.empty() && t[0] == '/';
}

}  // namespace

// A run asks this again after it has waited without the lock, since the session may have moved on
// meanwhile. A notify version that is no longer current ends the run, even if the session is
// waiting again.
bool RuntimeSession::stillWaitingLocked(int64_t notifyVersion) const {
  return !closed_ && session_.Status == SessionStatus::kWaiting && session_.Live && round_.NotifyCurrent(notifyVersion);
}

cards::WaitingView RuntimeSession::waitingViewLocked(cards::CardEngine* engine, ViewMenu menu) {
  cards::WaitingView v;
  v.sessionID = id_;
  v.chatID = session_.LarkChatID;
  v.status = SessionStatusText(session_.Status);
  v.live = session_.Live;
  v.mode = session_.LastMode;
  v.agentKind = session_.LastAgentKind;
  v.sessionToken = session_.RecoveryKey;
  v.notifyVersion = round_.NotifyVersion();
  v.roundCompleted = turn_.CompletedCurrentRound();
  v.hookMessage = turn_.LastAssistantMessage();
  v.lastInput = input_.LastInputText();
  v.roundOutput = round_.Output();
  v.windowInput = cards_.current.WindowInput();
  v.roundStartScreen = round_.Start().screen;
  v.roundStartVersion = round_.Start().version;
  v.baseScreen = roundBaseSnapshotLocked();
  v.anchor = notifyTextAnchorPolicyLocked();
  const VisibleSnapshot& visible = snapshot_.Visible();
  v.visible = visible.text;
  v.visibleSource = visible.source;
  v.visibleVersion = visible.version;
  v.composer = ComposerSourceOf(visible.source);
  v.composerKind = agentKindLocked();
  // A card held back for want of a chat offers nothing yet: its menu is not
  // recorded as pending.
  if (menu != ViewMenu::kNone && !(cards_.settings.requireLarkChat && screen::IsBlank(session_.LarkChatID))) {
    // The menu is looked up for the message that will carry it: the start-up card's for a start-up
    // view, the current card's otherwise.
    v.menu = notificationInteractionLocked(
        engine, menu == ViewMenu::kStartupCard ? cards_.startup.MessageID() : cards_.current.MessageID());
  }
  return v;
}

// The part that waiting cards and running markers share. MessageID stays unset here, and a card
// sent without one is a new card, so a caller that means to update a card has to fill in the id.
WaitingNotification RuntimeSession::roundCardLocked(const std::string& content) const {
  WaitingNotification card;
  card.SessionID = id_;
  card.Name = session_.Name;
  card.Content = content;
  card.ChatID = session_.LarkChatID;
  card.InputMessageID = cards_.current.InputMessageID();
  card.MentionOpenID = cards_.current.MentionOpenID();
  card.AutoSummaryEnabled = cards_.settings.autoSummary;
  card.MentionModeEnabled = session_.LarkMentionModeEnabled;
  return card;
}

WaitingNotification RuntimeSession::waitingCardLocked(const cards::WaitingCandidate& c) {
  WaitingNotification card = roundCardLocked(c.content);
  if (c.card == cards::CandidateCard::kStartup) {
    // The start-up card mentions whom its start names and offers no summary.
    card.AutoSummaryEnabled = false;
    card.MentionModeEnabled = false;
    card.MentionOpenID = c.mentionOpenID;
    card.SuppressUpdateTip = true;
    card.Startup = true;
    card.StartupInputEnabled = true;
    card.MessageID = c.messageID;
    card.UpdateNo = c.updateNo;
    card.SnapshotSource = c.snapshotSource;
    card.Interaction = c.interaction;
    // The start-up card leaves here without an agent context, and with the message id and update
    // number of its candidate. The other cards get those two in writeWaitingCard, if there is a
    // current card to update.
    return card;
  }
  if (c.card == cards::CandidateCard::kMenu) {
    card.AutoSummaryEnabled = false;
    card.MentionModeEnabled = false;
    card.SuppressUpdateTip = true;
  }
  card.SnapshotSource = c.snapshotSource;
  card.Interaction = c.interaction;
  card.AgentContext = notificationAgentContextLocked();
  return card;
}

WaitingNotification RuntimeSession::markerCardLocked(const cards::CardMarker& marker) const {
  WaitingNotification card = roundCardLocked(marker.content);
  card.MessageID = marker.messageID;
  card.UpdateNo = marker.updateNo;
  card.Running = marker.running;
  card.AutoRefreshEnabled = marker.autoRefresh;
  card.Placeholder = marker.placeholder;
  card.NotificationVersion = marker.patchVersion;
  card.Interaction = marker.interaction;
  card.AgentContext = marker.agentContext;
  return card;
}

// Arms the next try of a run whose card could not go out yet. A session that does not notify on
// waiting is still retried while its agent starts, because those runs also look for the composer
// that ends the start.
void RuntimeSession::rescheduleNotifyRetryLocked(int64_t notifyVersion) {
  if (!stillWaitingLocked(notifyVersion) ||
      !(session_.NotifyOnWaiting || cards_.startup.AgentStarting())) {
    return;
  }
  auto m = manager();
  auto cards = m ? m->Cards() : nullptr;
  const cards::CardTiming timing = cards ? cards->Timing() : cards::CardTiming{};
  const auto delay = cards_.retries.NotReadyDelay(notifyVersion, std::chrono::steady_clock::now(), timing);
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  cards_.retries.ArmRetry(TimerService::Shared().After(delay, [weak, notifyVersion] {
    // The run pauses and may wait for a snapshot, so it is moved off the timer thread. It asks for
    // a fresh screen and posts its write instead of waiting for it.
    if (auto self = weak.lock()) Go([self, notifyVersion] { self->NotifyIfStillWaitingWithMode(notifyVersion, false, true, false); });
  }));
}

// Goes without the settling pause and, unless the agent is still starting, uses the screen the
// session already has.
void RuntimeSession::NotifyIfStillWaitingForInteraction(int64_t notifyVersion) {
  NotifyIfStillWaitingWithMode(notifyVersion, true, false);
}

// A run first deals with a starting agent, then checks that a card is wanted and can be delivered,
// then hands the writing to the card queue. The session lock is let go around every pause,
// snapshot and call that may take the Manager's lock, so what was read before such a gap is
// checked again after it.
void RuntimeSession::NotifyIfStillWaitingWithMode(int64_t version, bool immediate, bool fresh, bool waitForWrite) {
  auto m = manager();
  if (!m) return;
  const std::shared_ptr<cards::CardEngine> cards = m->Cards();
  cards::CardEngine* engine = cards.get();
  const cards::CardTiming timing = cards ? cards->Timing() : cards::CardTiming{};
  if (!immediate) cardPause(timing.settlePause);

  MutexLock lk(mu_);
  if (!stillWaitingLocked(version)) return;
  const bool starting = cards_.startup.AgentStarting();
  if (starting) {
    lk.Unlock();
    // A late snapshot leaves the screen as it was.
    (void)requestFreshSnapshotFrom(timing.freshSnapshotBudget, "", nullptr);
    (void)BeginStartupNotification("");  // the card's id is kept by the session itself
    lk.Lock();
    // The start-up composer probe may have ended the start while the lock was free. It finishes
    // the start-up card itself then, so this run has nothing left to do.
    if (!stillWaitingLocked(version) || !cards_.startup.AgentStarting()) return;
    // The start-up card is still being created. Coming back later keeps this run from sending a
    // fallback beside it.
    if (cards_.startup.Creating()) {
      rescheduleNotifyRetryLocked(version);
      return;
    }
    // With a restart pending, the screen may still show the agent from before it, so a ready
    // composer proves nothing yet and the run goes on to the fallback card.
    if (!launch_.RestartPending() &&
        screen::StartupAgentComposerReady(snapshot_.Visible().text, ComposerSourceOf(snapshot_.Visible().source),
                                          agentKindLocked())) {
      // The session already waits, so no status transition is needed here, unlike in the probe.
      // The start is ended under the lock, which makes other runs and the probe see it as over;
      // the card and the signal for the next queued input follow once the lock is free.
      cards_.retries.StopRetry();
      cards_.startup.EndAgentStart();
      launch_.ComposerSeenIdle();
      cards_.startup.StopTimer();
      cards_.menu.Dismissed();
      lk.Unlock();
      finishStartupNotification(kCardStartupDoneText, false);
      log::Printf("startup terminal completed session={} version={}", id_, version);
      m->NotificationSent(id_);
      return;
    }
    log::Printf("startup fallback using ordinary notification flow session={} version={} snapshot_source={}", id_,
                version, snapshot_.Visible().source);
    // A snapshot was already asked for above, so a second one would only delay the fallback card.
    fresh = false;
  }

  // The Manager's lock comes before the session's: its notifier is read unlocked.
  lk.Unlock();
  auto notifier = m->Notifier();
  const bool available = notifier && notifier->Available();
  lk.Lock();
  if (!stillWaitingLocked(version) || !session_.NotifyOnWaiting || !available) return;

  if (session_.LastMode == SessionMode::kAgent && !starting) {
    fresh = false;
    // An agent's turn is reported by its hook, not by the screen, unless a
    // menu waits for an answer.
    if (!turn_.CompletedCurrentRound() && !activeTerminalMenuLocked() && !cards_.menu.Active() &&
        !hasPendingCodexInteractionLocked(engine)) {
      return;
    }
  }
  // A usable hook message makes a new snapshot unnecessary. The engine decides what is usable;
  // without one, any message that is not blank counts. By now fresh can be true only for a session
  // that is neither starting nor in agent mode, as both of those cases have cleared it.
  const bool hookText = engine ? !engine->PickHookAssistantContent(turn_.LastAssistantMessage()).empty()
                               : !TrimUnicodeSpace(turn_.LastAssistantMessage()).empty();
  lk.Unlock();
  // A late snapshot leaves the screen as it was.
  if (fresh && !hookText) (void)requestFreshSnapshotFrom(timing.freshSnapshotBudget, "", nullptr);

  // From here on the run is one write of the session's card queue: composed,
  // sent and taken in turn with the session's other card writes. Dropped
  // only at shutdown, when no card is owed.
  if (waitForWrite) {
    (void)cardWrites_.Run([&] { writeWaitingCard(version, starting, engine, notifier.get()); });
    return;
  }
  // The posted write runs after this call has returned, so it holds the session, the engine and
  // the notifier by shared pointers. The waiting form above can borrow them, because this frame
  // stays until the write is done.
  cardWrites_.Post([self = shared_from_this(), version, starting, cards, notifier] {
    self->writeWaitingCard(version, starting, cards.get(), notifier.get());
  });
}

// Composes the card under the session lock and sends it without the lock. The write may have stood
// in the queue behind others, so the version is checked first, and once more just before the card
// is handed over.
void RuntimeSession::writeWaitingCard(int64_t version, bool starting, cards::CardEngine* engine,
                                      WaitingNotifier* notifier) {
  MutexLock lk(mu_);
  if (!stillWaitingLocked(version) || !session_.NotifyOnWaiting) return;

  const cards::WaitingView view =
      waitingViewLocked(engine, starting ? ViewMenu::kStartupCard : ViewMenu::kRoundCard);
  cards::WaitingCandidate candidate;
  if (starting) {
    candidate = cards::StartupFallbackCandidate(cards_, view);
    if (!candidate.ready) {
      rescheduleNotifyRetryLocked(version);
      return;
    }
  } else {
    candidate = cards::PickWaitingCandidate(cards_, view, engine, version);
    if (!candidate.ready) {
      const cards::CandidateReason reason = candidate.reason;
      cards::LogNotReady(cards_, view, version, reason);
      std::optional<WaitingNotification> marker;
      // A duplicate hash is the one refusal that arms no retry. If the current card is still
      // marked as running, a marker may be sent in place of a whole card; it is built here under
      // the lock and sent after the unlock.
      if (reason == cards::CandidateReason::kDuplicateHash && cards_.current.Running()) {
        const cards::MarkerNotifier caps{notifier != nullptr, notifier != nullptr && notifier->MarksRunning()};
        if (auto waiting = cards::MarkWaiting(cards_, caps)) marker = markerCardLocked(*waiting);
      }
      if (reason != cards::CandidateReason::kDuplicateHash) rescheduleNotifyRetryLocked(version);
      lk.Unlock();
      // Part of this write: the marker goes out right here, with the checks
      // of every other marker (the card may have been frozen since the
      // session lock was let go).
      if (marker && notifier && notifier->MarksRunning()) sendNotificationRunningMarker(*notifier, false, *marker);
      return;
    }
  }
  WaitingNotification card = waitingCardLocked(candidate);

  // While presets are pending the run ends here without a card and without arming a retry.
  if (cards_.startup.PresetsPending()) {
    const int mode = static_cast<int>(cards_.startup.Phase());
    lk.Unlock();
    log::Printf("waiting notification suppressed during startup presets session={} version={} mode={} hash={}", id_,
                version, mode, ShortHash(candidate.hash));
    return;
  }
  cards_.startup.FinalCardGoesOut();

  // Shared because a failed send passes this same record to the resend timer, which outlives the
  // call. ws refers into it, so the changes made to the card further down are part of every resend
  // too.
  auto sendState = std::make_shared<WaitingSend>();
  WaitingSend& ws = *sendState;
  ws.notifyVersion = version;
  ws.starting = starting;
  ws.hash = candidate.hash;
  ws.card = std::move(card);
  // A current card turns this write into an update of that message under its next update number;
  // without one the id stays empty and a new card is created. A start-up card keeps the id its
  // candidate gave it.
  if (!starting && cards_.current.HasCard()) {
    ws.card.MessageID = cards_.current.MessageID();
    ws.card.UpdateNo = cards_.current.NextUpdateNo();
    ws.card.Running = false;
  }
  ws.card.AutoRefreshEnabled = cards_.autoRefresh.Enabled();
  ws.card.AutoSummaryEnabled = cards_.settings.autoSummary;
  // The patch version orders the writes to a card. Say this card takes 7 and another write takes 8
  // before it is sent: PatchOvertaken then holds for 7, and the card or its resend is dropped, so
  // that older text does not cover newer text.
  ws.card.NotificationVersion = cards_.current.TakePatchVersion();
  ws.screen = visibleCardScreenLocked();
  // The input and the round version are kept as they were when the card was composed.
  // afterWaitingSend compares them with the current ones to see whether the send was outrun.
  ws.lastInput = input_.LastInputText();
  ws.roundVersion = round_.Start().version;
  lk.Unlock();

  log::Printf(
      "lark card write queued source=waiting action={} session={} message={} running={} placeholder={} update_no={} "
      "version={} hash={} snapshot_source={} content_len={} content_lines={} preview={}",
      ws.card.MessageID.empty() ? "create" : "patch", id_, ws.card.MessageID, ws.card.Running,
      ws.card.Content == kCardRunningText, ws.card.UpdateNo, ws.card.NotificationVersion, ShortHash(ws.hash),
      ws.card.SnapshotSource, ws.card.Content.size(), screen::CountLogLines(ws.card.Content),
      QuoteText(PreviewLogText(ws.card.Content, kPreviewRunes)));

  // The lock was free during the logging, so input may have ended the wait. A card that went stale
  // is dropped here, not resent.
  lk.Lock();
  if (!stillWaitingLocked(version) || !session_.NotifyOnWaiting) {
    const int64_t current = round_.NotifyVersion();
    const SessionStatus status = session_.Status;
    lk.Unlock();
    log::Printf(
        "waiting notification send skipped session={} version={} current_version={} status={} reason=stale_before_send",
        id_, version, current, status);
    return;
  }
  if (cards_.current.PatchOvertaken(ws.card.NotificationVersion)) {
    const int64_t current = cards_.current.PatchVersion();
    lk.Unlock();
    log::Printf(
        "waiting notification send skipped session={} version={} current_patch_version={} note_patch_version={} "
        "reason=stale_patch",
        id_, version, current, ws.card.NotificationVersion);
    return;
  }
  // The tip is only noted as claimed at this point. ClaimTip runs after a successful send, so a
  // failed one does not use it up.
  if (turn_.CompletedCurrentRound()) {
    if (!turn_.TipAvailable() || ws.card.Running) {
      ws.card.SuppressUpdateTip = true;
    } else {
      ws.claimedTip = true;
    }
  }
  // Every condition has to hold. A completed round whose card offers a menu, for example, has
  // Interaction set and is therefore not sent as completed.
  ws.card.Completed = turn_.CompletedCurrentRound() && !ws.card.Startup && !starting && !ws.card.SuppressUpdateTip &&
                      !ws.card.Interaction;
  lk.Unlock();

  // The hand-over runs without the session lock, so input, a new round or the end of the start can
  // come in meanwhile. What follows must not rely on the state read before it.
  auto sent = HandOverWaitingCard(ws.card);
  if (!sent.ok()) {
    log::Printf("waiting notification send failed session={} version={} hash={}: {}", id_, version, ShortHash(ws.hash),
                sent.error().message());
    if (!starting) scheduleWaitingResend(sendState, 0);
    return;
  }
  log::Printf("waiting notification sent session={} version={} hash={}", id_, version, ShortHash(ws.hash));
  afterWaitingSend(ws, *sent);
}

// Brings the session's card state in line with a delivered card, for a first send and a resend
// alike. The registry and the Manager are called only after the session lock is released.
void RuntimeSession::afterWaitingSend(const WaitingSend& ws, const WaitingNotificationResult& result) {
  auto m = manager();
  auto registry = m ? m->CardMessageRegistry() : nullptr;
  MutexLock lk(mu_);
  if (ws.starting) {
    // If the probe ended the start during the send, or a newer notify version came, the fallback
    // is not recorded as the start-up card's state.
    if (cards_.startup.AgentStarting() && round_.NotifyCurrent(ws.notifyVersion)) {
      cards_.startup.FallbackSent(result.MessageID, ws.card.Content, ws.hash, result.Updated, ws.card.UpdateNo);
      cards_.menu.Bind(ws.card.Interaction, result.MessageID);
    }
    // The start-up phase keeps polling until the composer shows.
    rescheduleNotifyRetryLocked(ws.notifyVersion);
    // Copied while the lock is held, because the registry is called without it. An empty id is not
    // registered.
    const std::string startupID = cards_.startup.MessageID();
    lk.Unlock();
    if (registry && !startupID.empty()) registry->Remember(id_, {startupID});
    return;
  }

  if (ws.claimedTip && round_.NotifyCurrent(ws.notifyVersion)) turn_.ClaimTip();
  // The result may name no message; the menu is then bound to the id the card was sent under.
  // Without that id the menu would have no card to belong to.
  cards_.menu.Bind(ws.card.Interaction, result.MessageID.empty() ? ws.card.MessageID : result.MessageID);
  // Two flags go along with this record: whether the session still waits at this version and wants
  // notifications, and whether the input and the round are still those the card was composed for.
  const cards::CardWrite write{.patchVersion = ws.card.NotificationVersion,
                               .messageID = result.MessageID,
                               .content = ws.card.Content,
                               .hash = ws.hash,
                               .screen = ws.screen,
                               .running = ws.card.Running,
                               .updated = result.Updated,
                               .updateNo = ws.card.UpdateNo};
  // The card state is updated either way.
  (void)cards_.WaitingCardSent(write, stillWaitingLocked(ws.notifyVersion) && session_.NotifyOnWaiting,
                               input_.LastInputText() == ws.lastInput && round_.Start().version == ws.roundVersion);
  lk.Unlock();
  if (registry) registry->RememberLatest(id_);
  // This lets the next queued input follow. A card with a menu holds it back, since the menu waits
  // for an answer. With the tip suppressed, the last input decides: after "/status" the signal is
  // given, after "hello" it is not.
  if (!ws.card.Interaction && (!ws.card.SuppressUpdateTip || StartsWithSlash(ws.lastInput)) && m) {
    m->NotificationSent(id_);
  }
}

// attempt counts the resends already made. The first failure comes in with 0 and is logged as
// attempt 1. If the policy gave three delays, attempts 0, 1 and 2 would each be scheduled, and 3
// would find no delay and abandon the card.
void RuntimeSession::scheduleWaitingResend(std::shared_ptr<WaitingSend> ws, size_t attempt) {
  auto m = manager();
  auto cards = m ? m->Cards() : nullptr;
  const std::optional<std::chrono::nanoseconds> next =
      cards::CardRetryPolicy(cards ? cards->Timing() : cards::CardTiming{}).ResendDelay(attempt);
  if (!next) {
    log::Printf("waiting notification resend abandoned session={} version={} hash={} attempts={}", id_,
                ws->notifyVersion, ShortHash(ws->hash), attempt);
    // The card is lost; the next queued input must still follow.
    if (m) m->NotificationSent(id_);
    return;
  }
  const auto delay = *next;
  log::Printf("waiting notification resend scheduled session={} version={} hash={} attempt={} delay_ms={}", id_,
              ws->notifyVersion, ShortHash(ws->hash), attempt + 1,
              std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  MutexLock lk(mu_);
  cards_.retries.ArmResend(TimerService::Shared().After(delay, [weak, ws, attempt] {
    // A write of its own in the session's card queue: no thread waits for it.
    if (auto self = weak.lock()) {
      // The session is held weakly on the timer and again in the queue, so a pending resend does
      // not keep it alive. Each step does nothing if the session is gone.
      self->cardWrites_.Post([weak, ws, attempt] {
        if (auto again = weak.lock()) again->resendWaitingCard(ws, attempt);
      });
    }
  }));
}

// Sends the card as it was composed, without reading the screen again. It need not still be
// waiting at that version: a live session whose card no newer patch has overtaken gets the card,
// and afterWaitingSend then records whether the wait still held.
void RuntimeSession::resendWaitingCard(const std::shared_ptr<WaitingSend>& ws, size_t attempt) {
  {
    MutexLock lk(mu_);
    if (closed_ || !session_.Live) return;
    if (cards_.current.PatchOvertaken(ws->card.NotificationVersion)) {
      log::Printf(
          "waiting notification resend skipped session={} version={} current_patch_version={} note_patch_version={} "
          "reason=stale_patch",
          id_, ws->notifyVersion, cards_.current.PatchVersion(), ws->card.NotificationVersion);
      // A newer write has taken over the card, so this one ends without another attempt.
      return;
    }
  }
  auto sent = HandOverWaitingCard(ws->card);
  if (!sent.ok()) {
    log::Printf("waiting notification resend failed session={} version={} hash={} attempt={}: {}", id_,
                ws->notifyVersion, ShortHash(ws->hash), attempt + 1, sent.error().message());
    // The same record goes round again with the next attempt number, until the policy has no delay
    // left.
    scheduleWaitingResend(ws, attempt + 1);
    return;
  }
  log::Printf("waiting notification resent session={} version={} hash={} attempt={}", id_, ws->notifyVersion,
              ShortHash(ws->hash), attempt + 1);
  afterWaitingSend(*ws, *sent);
}

}  // namespace kivo::session
