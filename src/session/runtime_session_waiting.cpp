// One run of the waiting card: when the session waits at a notify version,
// decide whether its card goes out now, with which text, whether it updates
// the current card or starts one, and how the card state follows the send.
// While the screen is not ready the run tries again; while the agent starts
// it drives the start-up card instead.

#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "screen/composer_ready.h"
#include "screen/screen_lines.h"
#include "session/card_text.h"
#include "session/composer_readiness.h"
#include "session/runtime_session.h"

namespace kivo::session {

namespace {

constexpr size_t kPreviewRunes = 160;

bool StartsWithSlash(const std::string& text) {
  const std::string t = TrimUnicodeSpace(text);
  return !t.empty() && t[0] == '/';
}

}  // namespace

void RuntimeSession::NotifyIfStillWaitingForInteraction(int64_t notifyVersion) {
  NotifyIfStillWaitingWithMode(notifyVersion, true, false);
}

void RuntimeSession::NotifyIfStillWaitingWithMode(int64_t version, bool immediate, bool fresh) {
  auto m = manager();
  if (!m) return;
  const std::shared_ptr<CardEngine> cards = m->Cards();
  CardEngine* engine = cards.get();
  const CardTiming timing = cards ? cards->Timing() : CardTiming{};
  if (!immediate) cardPause(timing.settlePause);

  std::unique_lock<std::mutex> lk(mu_);
  if (!stillWaitingLocked(version)) return;
  const bool starting = card_.startupPhase == StartupCardPhase::kAgentStarting;
  if (starting) {
    lk.unlock();
    (void)requestFreshSnapshotFrom(timing.freshSnapshotBudget, "", nullptr);
    (void)BeginStartupNotification("");
    lk.lock();
    if (!stillWaitingLocked(version) || card_.startupPhase != StartupCardPhase::kAgentStarting) return;
    if (card_.startupNotificationCreating) {
      rescheduleNotifyRetryLocked(version);
      return;
    }
    if (!agentRestartPending_ &&
        screen::StartupAgentComposerReady(snapshot_.visibleSnapshot, ComposerSourceOf(snapshot_.visibleSnapshotSource),
                                          agentKindLocked())) {
      card_.notifyRetryTimer.Stop();
      card_.notifyRetryTimer = Timer();
      card_.startupPhase = StartupCardPhase::kNone;
      startupComposerIdle_ = true;
      card_.startupNotifyTimer.Stop();
      card_.startupNotifyTimer = Timer();
      card_.terminalMenuActive = false;
      card_.pendingTerminalInteraction.reset();
      lk.unlock();
      finishStartupNotification(kCardStartupDoneText, false);
      log::Printf("startup terminal completed session={} version={}", id_, version);
      m->NotificationSent(id_);
      return;
    }
    log::Printf("startup fallback using ordinary notification flow session={} version={} snapshot_source={}", id_,
                version, snapshot_.visibleSnapshotSource);
    fresh = false;
  }

  // The Manager's lock comes before the session's: its notifier is read unlocked.
  lk.unlock();
  auto notifier = m->Notifier();
  const bool available = notifier && notifier->Available();
  lk.lock();
  if (!stillWaitingLocked(version) || !session_.NotifyOnWaiting || !available) return;

  if (TrimUnicodeSpace(session_.LastMode) == kModeAgent && !starting) {
    fresh = false;
    // An agent's turn is reported by its hook, not by the screen, unless a
    // menu waits for an answer.
    if (!hook_.hookCompletedCurrentRound && !activeTerminalMenuLocked() && !card_.terminalMenuActive &&
        !hasPendingCodexInteractionLocked(engine)) {
      return;
    }
  }
  const bool hookText = engine ? !engine->PickHookAssistantContent(hook_.hookLastAssistantMessage).empty()
                               : !TrimUnicodeSpace(hook_.hookLastAssistantMessage).empty();
  lk.unlock();
  if (fresh && !hookText) (void)requestFreshSnapshotFrom(timing.freshSnapshotBudget, "", nullptr);

  std::lock_guard<std::mutex> send(notificationPatchMu_);
  lk.lock();
  if (!stillWaitingLocked(version) || !session_.NotifyOnWaiting) return;

  WaitingCandidate candidate;
  if (starting) {
    candidate = startupFallbackWaitingNotificationCandidateLocked(engine);
    if (!candidate.ready) {
      rescheduleNotifyRetryLocked(version);
      return;
    }
  } else {
    candidate = waitingNotificationCandidateLocked(engine);
    CandidateReason reason = candidate.reason;
    if (!candidate.ready && reason == CandidateReason::kNeedsMoreSnapshot) {
      candidate = fallbackWaitingNotificationCandidateLocked(engine);
      reason = candidate.reason;
      if (candidate.ready) {
        log::Printf(
            "waiting notification fallback ready session={} version={} hash={} snapshot_source={} content_len={} "
            "content_lines={} preview={}",
            id_, version, ShortHash(candidate.hash), candidate.card.SnapshotSource, candidate.card.Content.size(),
            screen::CountLogLines(candidate.card.Content),
            QuoteText(PreviewLogText(candidate.card.Content, kPreviewRunes)));
      }
    }
    if (!candidate.ready &&
        (reason == CandidateReason::kEmptyContent || reason == CandidateReason::kNeedsMoreSnapshot)) {
      WaitingCandidate tail = fallbackTailWaitingNotificationCandidateLocked(engine);
      if (tail.ready) {
        candidate = std::move(tail);
        const NotifyTextAnchorPolicy policy = notifyTextAnchorPolicyLocked();
        log::Printf(
            "waiting notification tail fallback ready session={} version={} lines={} hash={} snapshot_source={} "
            "anchor_allowed={} identity={} guard={}/{} cursor={}/{} window_start={}",
            id_, version, screen::CountLogLines(candidate.card.Content), ShortHash(candidate.hash),
            candidate.card.SnapshotSource, policy.allowed, policy.identity, policy.prevGuardLine, policy.curGuardLine,
            policy.prevCursorLine, policy.curCursorLine, QuoteText(card_.notificationWindowInputText));
      }
    }
    if (!candidate.ready && reason == CandidateReason::kEmptyContent) {
      WaitingCandidate empty = emptyWaitingNotificationCandidateLocked(engine);
      if (empty.ready) {
        candidate = std::move(empty);
        log::Printf("waiting notification empty completion ready session={} version={} message={} hash={}", id_,
                    version, card_.lastNotifiedMessageID, ShortHash(candidate.hash));
      }
    }
    if (!candidate.ready) {
      logNotReadyLocked(version, reason);
      std::optional<WaitingNotification> marker;
      if (reason == CandidateReason::kDuplicateHash && card_.notificationRunning) {
        marker = markNotificationWaitingLocked(notifier.get());
      }
      if (reason != CandidateReason::kDuplicateHash) rescheduleNotifyRetryLocked(version);
      lk.unlock();
      // The send lock is this thread's: the marker goes out right here, with
      // the checks of every other marker (the card may have been frozen
      // since the session lock was let go).
      if (marker) {
        if (auto* running = notifier ? notifier->RunningMarkers() : nullptr) {
          sendNotificationRunningMarker(*running, false, *marker);
        }
      }
      return;
    }
  }

  if (StartupPresetsPending(card_.startupPhase)) {
    const int mode = static_cast<int>(card_.startupPhase);
    lk.unlock();
    log::Printf("waiting notification suppressed during startup presets session={} version={} mode={} hash={}", id_,
                version, mode, ShortHash(candidate.hash));
    return;
  }
  if (card_.startupPhase == StartupCardPhase::kPresetsFinal) card_.startupPhase = StartupCardPhase::kNone;

  auto sendState = std::make_shared<WaitingSend>();
  WaitingSend& ws = *sendState;
  ws.notifyVersion = version;
  ws.starting = starting;
  ws.hash = candidate.hash;
  ws.card = std::move(candidate.card);
  if (!starting && !card_.lastNotifiedMessageID.empty()) {
    ws.card.MessageID = card_.lastNotifiedMessageID;
    ws.card.UpdateNo = card_.notificationUpdateNo + 1;
    ws.card.Running = false;
  }
  ws.card.AutoRefreshEnabled = card_.autoRefreshEnabled;
  ws.card.AutoSummaryEnabled = card_.autoSummaryEnabled;
  ws.card.NotificationVersion = ++card_.notificationPatchVersion;
  ws.visible = snapshot_.visibleSnapshot;
  ws.visibleSource = snapshot_.visibleSnapshotSource;
  ws.visibleResponder = snapshot_.visibleSnapshotResponder;
  ws.visibleCols = snapshot_.visibleSnapshotCols;
  ws.lastInput = input_.LastInputText();
  ws.roundVersion = round_.snapshotAtRoundVersion;
  lk.unlock();

  log::Printf(
      "lark card write queued source=waiting action={} session={} message={} running={} placeholder={} update_no={} "
      "version={} hash={} snapshot_source={} content_len={} content_lines={} preview={}",
      ws.card.MessageID.empty() ? "create" : "patch", id_, ws.card.MessageID, ws.card.Running,
      ws.card.Content == kCardRunningText, ws.card.UpdateNo, ws.card.NotificationVersion, ShortHash(ws.hash),
      ws.card.SnapshotSource, ws.card.Content.size(), screen::CountLogLines(ws.card.Content),
      QuoteText(PreviewLogText(ws.card.Content, kPreviewRunes)));

  lk.lock();
  if (!stillWaitingLocked(version) || !session_.NotifyOnWaiting) {
    lk.unlock();
    log::Printf(
        "waiting notification send skipped session={} version={} current_version={} status={} reason=stale_before_send",
        id_, version, notifyVersion_, session_.Status);
    return;
  }
  if (card_.notificationPatchVersion != ws.card.NotificationVersion) {
    const int64_t current = card_.notificationPatchVersion;
    lk.unlock();
    log::Printf(
        "waiting notification send skipped session={} version={} current_patch_version={} note_patch_version={} "
        "reason=stale_patch",
        id_, version, current, ws.card.NotificationVersion);
    return;
  }
  if (hook_.hookCompletedCurrentRound) {
    if (hook_.hookCompletionTipClaimed || ws.card.Running) {
      ws.card.SuppressUpdateTip = true;
    } else {
      ws.claimedTip = true;
    }
  }
  ws.card.Completed = hook_.hookCompletedCurrentRound && !ws.card.Startup && !starting && !ws.card.SuppressUpdateTip &&
                      !ws.card.Interaction;
  lk.unlock();

  auto sent = NotifyWaitingWithRetry(ws.card);
  if (!sent.ok()) {
    log::Printf("waiting notification send failed session={} version={} hash={}: {}", id_, version, ShortHash(ws.hash),
                sent.error().message());
    if (!starting) scheduleWaitingResend(sendState, 0);
    return;
  }
  log::Printf("waiting notification sent session={} version={} hash={}", id_, version, ShortHash(ws.hash));
  afterWaitingSend(ws, *sent);
}

void RuntimeSession::afterWaitingSend(const WaitingSend& ws, const WaitingNotificationResult& result) {
  auto m = manager();
  auto registry = m ? m->CardMessageRegistry() : nullptr;
  std::unique_lock<std::mutex> lk(mu_);
  if (ws.starting) {
    if (card_.startupPhase == StartupCardPhase::kAgentStarting && notifyVersion_ == ws.notifyVersion) {
      if (!result.MessageID.empty()) card_.startupNotificationMessageID = result.MessageID;
      bindTerminalInteractionMessageLocked(ws.card.Interaction, result.MessageID);
      card_.startupNotificationContent = ws.card.Content;
      card_.startupNotificationHash = ws.hash;
      if (result.Updated) card_.startupNotificationUpdateNo = ws.card.UpdateNo;
    }
    // The start-up phase keeps polling until the composer shows.
    rescheduleNotifyRetryLocked(ws.notifyVersion);
    const std::string startupID = card_.startupNotificationMessageID;
    lk.unlock();
    if (registry && !startupID.empty()) registry->Remember(id_, {startupID});
    return;
  }

  if (ws.claimedTip && notifyVersion_ == ws.notifyVersion && hook_.hookCompletedCurrentRound) {
    hook_.hookCompletionTipClaimed = true;
  }
  bindTerminalInteractionMessageLocked(ws.card.Interaction,
                                       result.MessageID.empty() ? ws.card.MessageID : result.MessageID);
  auto adopt = [&] {
    if (!result.MessageID.empty()) {
      card_.lastNotifiedMessageID = result.MessageID;
      if (card_.autoRefreshEnabled && !TrimUnicodeSpace(result.MessageID).empty()) {
        card_.autoRefreshMessageID = result.MessageID;
      }
    }
    card_.lastNotifiedContent = ws.card.Content;
    card_.lastNotifiedVisibleSnapshot = ws.visible;
    card_.lastNotifiedVisibleSnapshotSource = ws.visibleSource;
    card_.lastNotifiedVisibleResponder = ws.visibleResponder;
    card_.lastNotifiedVisibleCols = ws.visibleCols;
    card_.notificationRunning = ws.card.Running;
  };
  if (stillWaitingLocked(ws.notifyVersion) && session_.NotifyOnWaiting &&
      card_.notificationPatchVersion == ws.card.NotificationVersion) {
    card_.lastNotifiedRoundHash = ws.hash;
    adopt();
    if (result.Updated) card_.notificationUpdateNo = ws.card.UpdateNo;
  } else if (!result.MessageID.empty() && !result.Updated && input_.LastInputText() == ws.lastInput &&
             round_.snapshotAtRoundVersion == ws.roundVersion && card_.lastNotifiedMessageID.empty()) {
    // A newer round state overtook the send, but the card it created is the
    // only one the round has: it becomes the current card.
    adopt();
    card_.notificationUpdateNo = ws.card.UpdateNo;
  }
  lk.unlock();
  if (registry) registry->RememberLatest(id_);
  if (!ws.card.Interaction && (!ws.card.SuppressUpdateTip || StartsWithSlash(ws.lastInput)) && m) {
    m->NotificationSent(id_);
  }
}

void RuntimeSession::scheduleWaitingResend(std::shared_ptr<WaitingSend> ws, size_t attempt) {
  auto m = manager();
  auto cards = m ? m->Cards() : nullptr;
  const CardTiming timing = cards ? cards->Timing() : CardTiming{};
  if (attempt >= timing.resendDelays.size()) {
    log::Printf("waiting notification resend abandoned session={} version={} hash={} attempts={}", id_,
                ws->notifyVersion, ShortHash(ws->hash), attempt);
    // The card is lost; the next queued input must still follow.
    if (m) m->NotificationSent(id_);
    return;
  }
  const auto delay = timing.resendDelays[attempt];
  log::Printf("waiting notification resend scheduled session={} version={} hash={} attempt={} delay_ms={}", id_,
              ws->notifyVersion, ShortHash(ws->hash), attempt + 1,
              std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  std::lock_guard<std::mutex> lk(mu_);
  card_.resendTimer.Stop();
  card_.resendTimer = TimerService::Shared().After(delay, [weak, ws, attempt] {
    if (auto self = weak.lock()) Go([self, ws, attempt] { self->resendWaitingCard(ws, attempt); });
  });
}

void RuntimeSession::resendWaitingCard(std::shared_ptr<WaitingSend> ws, size_t attempt) {
  std::lock_guard<std::mutex> send(notificationPatchMu_);
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ || !session_.Live) return;
    if (card_.notificationPatchVersion != ws->card.NotificationVersion) {
      log::Printf(
          "waiting notification resend skipped session={} version={} current_patch_version={} note_patch_version={} "
          "reason=stale_patch",
          id_, ws->notifyVersion, card_.notificationPatchVersion, ws->card.NotificationVersion);
      return;
    }
  }
  auto sent = NotifyWaitingWithRetry(ws->card);
  if (!sent.ok()) {
    log::Printf("waiting notification resend failed session={} version={} hash={} attempt={}: {}", id_,
                ws->notifyVersion, ShortHash(ws->hash), attempt + 1, sent.error().message());
    scheduleWaitingResend(ws, attempt + 1);
    return;
  }
  log::Printf("waiting notification resent session={} version={} hash={} attempt={}", id_, ws->notifyVersion,
              ShortHash(ws->hash), attempt + 1);
  afterWaitingSend(*ws, *sent);
}

}  // namespace kivo::session
