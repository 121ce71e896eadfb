// Cards brought up to date: the refresh button (the screen read again), the
// controls after a switch (the card's text kept), the timer's refresh, and
// the auto-summary switch. Every patch goes through the same hand-over as a
// waiting card, as a write of the session's card-write queue, so a refresh
// and a waiting card of one session never overlap; the patch version taken
// before the hand-over keeps an overtaken patch from writing its results back.

#include "cards/card_text.h"
#include "common/log.h"
#include "common/strings.h"
#include "screen/input_anchor.h"
#include "screen/line_classifiers.h"
#include "screen/prompt_marks.h"
#include "screen/raw_output_input.h"
#include "screen/unicode_text.h"
#include "session/runtime_session.h"
#include "session/session_texts.h"

namespace kivo::session {

using cards::kCardStartupDoneText;
using cards::kCardRunningText;
using cards::kCardEmptyRoundText;
using cards::NotifyContentHash;

namespace {

// A refresh answers a card action: it waits for the screen only briefly.
constexpr Duration kRefreshSnapshotBudget = std::chrono::milliseconds(800);
constexpr const char* kStartupRefreshPurpose = "startup_refresh";

const char kNoMessage[] = "notification message is not available";
const char kFrozen[] = "notification message is frozen";
const char kNotEnabled[] = "notification is not enabled";

}  // namespace

// Brings a start-up card up to date in steps that hold mu_ only briefly: check the card, wait for
// the screen, build the card, send it, record the result. A default return means the card is not
// this method's to handle, and the callers go on to refreshNotificationMessage; every later return
// sets handled, with or without an error.
RuntimeSession::StartupRefresh RuntimeSession::refreshStartupNotification(const std::string& messageID,
                                                                          bool withScreen, int64_t updateNo) {
  const std::string id = TrimUnicodeSpace(messageID);
  {
    MutexLock lk(mu_);
    // A start-up card that already shows the done text counts as an ordinary card from here on, so
    // its screen is not read here.
    if (!cards_.ActiveStartupCard(id) || TrimUnicodeSpace(cards_.startup.Content()) == kCardStartupDoneText) return {};
  }
  // A late snapshot leaves the screen as it was.
  if (withScreen) (void)requestFreshSnapshotFrom(kRefreshSnapshotBudget, kStartupRefreshPurpose, nullptr);

  auto m = manager();
  std::shared_ptr<cards::CardEngine> cards = m ? m->Cards() : nullptr;
  WaitingNotification card;
  {
    MutexLock lk(mu_);
    // The lock was free during the snapshot wait, so the card may have stopped being the active
    // one. The answer is a handled error, which keeps the callers from patching it as an ordinary
    // card.
    if (!cards_.ActiveStartupCard(id)) return {true, Error::New(kFrozen)};
    std::string content = cards_.startup.Content();
    if (withScreen && cards) {
      std::string shown =
          TrimUnicodeSpace(cards->PickStartupFallbackContent(snapshot_.Visible().text, session_.RecoveryKey));
      // A screen that yields no text keeps what the card already shows instead of blanking it.
      if (!shown.empty()) content = std::move(shown);
    }
    card.SnapshotSource = "startup:refresh";
    card.Startup = true;
    card.StartupInputEnabled = true;
    card.SuppressUpdateTip = true;
    card.SessionID = id_;
    card.Name = session_.Name;
    card.Content = std::move(content);
    card.MessageID = id;
    card.ChatID = session_.LarkChatID;
    card.InputMessageID = cards_.current.InputMessageID();
    card.MentionOpenID = cards_.startup.MentionOpenID();
    // A caller's number wins: 7 is sent as 7, while 0 or less takes the start-up card's own next
    // number.
    card.UpdateNo = updateNo > 0 ? updateNo : cards_.startup.NextUpdateNo();
    card.Interaction = notificationInteractionLocked(cards.get(), id);
  }
  // The queued write fills this local by reference and it is read straight afterwards, so the code
  // relies on Run returning only when the write is over or dropped.
  Result<WaitingNotificationResult> sent = Error::New(kNoNotifierAnswer);
  // A dropped write leaves sent at its no-answer error, handled below.
  (void)cardWrites_.Run([&] { sent = HandOverWaitingCard(card); });
  if (!sent.ok()) return {true, sent.error()};
  MutexLock lk(mu_);
  cards_.startup.Completed(card.Content, sent->Updated, card.UpdateNo);
  return {true, Error()};
}

// Three callers choose the mode: the refresh button passes manual, a controls refresh passes
// manual and controlsOnly, the timer passes neither. The text is chosen and checked under mu_, the
// patch is sent without it, and the result is recorded under it again.
Error RuntimeSession::refreshNotificationMessage(const std::string& messageID, bool manual, bool controlsOnly,
                                                 int64_t updateNo) {
  auto m = manager();
  if (!m) return Error::New(kNoNotifierAnswer);
  auto notifier = m->Notifier();
  if (!notifier || !notifier->Available()) return Error::New(kNoNotifierAnswer);
  std::shared_ptr<cards::CardEngine> cards = m->Cards();
  // Borrowed from the shared pointer above, which keeps the engine alive to the end of the method.
  // It may be null, so each use below is guarded.
  cards::CardEngine* engine = cards.get();

  std::string id;
  std::string candidate;
  bool fresh = false;
  bool placeholder = false;  // the text kept is the running placeholder of a card not answered yet
  {
    MutexLock lk(mu_);
    id = TrimUnicodeSpace(messageID);
    if (id.empty()) id = TrimUnicodeSpace(cards_.current.MessageID());
    if (id.empty()) return Error::New(kNoMessage);
    if (cards_.Frozen(id)) return Error::New(kFrozen);
    if (controlsOnly) {
      // The start-up card can still arrive here once it shows the done text; its own text is then
      // kept, not the current round's.
      const bool startup = id == cards_.startup.MessageID();
      candidate = startup ? cards_.startup.Content() : cards_.current.Content();
      placeholder = !startup && cards_.current.Placeholder();
      // A controls refresh never reads the screen, so a card without text gets the running text
      // and is marked as a placeholder.
      if (screen::IsBlank(candidate)) {
        candidate = kCardRunningText;
        placeholder = true;
      }
    }
  }
  // Called without the lock because it can wait for the whole snapshot budget. The flag it returns
  // spares the text the staleness check below.
  if (!controlsOnly) std::tie(candidate, fresh) = CurrentRoundContentWithFreshSnapshot(kRefreshSnapshotBudget);

  WaitingNotification card;
  std::string hash;
  bool running = false;
  bool fromScreen = false;
  std::optional<screen::TerminalInteraction> interaction;
  {
    MutexLock lk(mu_);
    running = session_.Status == SessionStatus::kRunning;
    const std::string lastInput = input_.LastInputText();
    // Prompt mode means the round's typed input is known well enough to pick its answer by. It
    // skips the staleness check, the reply-line check and StableContent. A timer refresh of a
    // round that is not running never gets it.
    const bool promptMode = !controlsOnly && (manual || running) && !screen::IsBlank(lastInput) &&
                            !screen::IsRawLarkNotifyInput(lastInput) &&
                            (session_.LastMode == SessionMode::kAgent ||
                             screen::ContainsSubmittedInputPrompt(snapshot_.Visible().text));
    std::string output;
    std::string input;
    if (!controlsOnly && (manual || running)) {
      std::string text;
      if (engine) {
        text = engine->PickManualRefreshNotifyContent(roundScreenLocked(output, input));
        if (!screen::IsBlank(text)) text = cleanLarkNotifyContentForAgentLocked(engine, text);
      }
      // With a blank pick, prompt mode clears the earlier candidate, while otherwise that
      // candidate stays. So "old reply" survives a blank pick only outside prompt mode.
      if (!screen::IsBlank(text) || promptMode) candidate = std::move(text);
    }
    candidate = TrimUnicodeSpace(candidate);
    // Text that may belong to an earlier round is dropped. With something on screen the fallback
    // below can still find content; with a blank screen the refresh ends here.
    if (!controlsOnly && !promptMode && !fresh && visibleSnapshotStaleForCurrentRoundLocked()) {
      if (screen::IsBlank(snapshot_.Visible().text)) return Error::New("current visible snapshot is stale and empty");
      candidate.clear();
    }
    fromScreen = !candidate.empty() && !controlsOnly;
    bool fallback = false;
    // The screen's tail is the last resort. A timer refresh in prompt mode goes without it and
    // shows the empty-round text instead.
    if (candidate.empty() && (!promptMode || manual) && engine) {
      std::string tail =
          manual ? engine->PickManualRefreshFallbackTailContent(snapshot_.Visible().text, session_.RecoveryKey)
                 : cleanLarkNotifyContentForAgentLocked(engine, engine->PickFallbackTailContent(snapshot_.Visible().text, session_.RecoveryKey,
                                                                                                input_.LastInputText()));
      tail = TrimUnicodeSpace(tail);
      if (!tail.empty()) {
        candidate = std::move(tail);
        fromScreen = true;
        fallback = true;
      }
    }

    // Every refusal in this block comes before TakePatchVersionShowing, so a refused refresh does
    // not overtake a write still on its way.
    if (!session_.Live || !session_.NotifyOnWaiting) return Error::New(kNotEnabled);
    if (cards_.Frozen(id)) return Error::New(kFrozen);
    std::string content = candidate.empty() ? std::string(kCardEmptyRoundText) : candidate;
    // Screen text without a reply line for the last input is refused, since nothing ties it to
    // this round. A timer refresh of a round that is not running is refused even when a status
    // line is shown.
    if (fromScreen && !fallback && !promptMode && !screen::IsBlank(lastInput) && !screen::HasReplyLine(content, lastInput)) {
      // A status line (the agent still working) is worth showing on request.
      if (!((manual || running) && screen::ContainsTransientStatusLine(content))) {
        return Error::New("current round has no reply content");
      }
    }
    const int64_t number = updateNo > 0 ? updateNo : cards_.current.UpdateNo();
    if (!promptMode && !fallback) content = cards_.StableContent(id_, id, content, engine);
    // Hashed after StableContent, so the hash recorded later belongs to the text actually sent.
    hash = NotifyContentHash(content);

    card = roundCardLocked(content);
    card.MessageID = id;
    card.UpdateNo = number;
    card.Running = running;
    card.Placeholder = placeholder;
    card.Completed = turn_.CompletedCurrentRound();
    card.AutoRefreshEnabled = cards_.autoRefresh.Enabled();
    card.SuppressUpdateTip = manual || controlsOnly;
    card.NotificationVersion = cards_.current.TakePatchVersionShowing(running);
    // A running card carries no interaction. The local copy outlives this block because the menu
    // is bound to it only after the patch succeeds.
    if (!running) interaction = notificationInteractionLocked(engine, id);
    card.Interaction = interaction;
    card.AgentContext = notificationAgentContextLocked();
  }
  const char* source = controlsOnly ? "controls_refresh" : manual ? "manual_refresh" : "auto_refresh";
  log::Printf(
      "lark card write queued source={} action=patch session={} message={} running={} placeholder={} update_no={} "
      "content_len={}",
      source, id_, id, card.Running, card.Content == kCardRunningText, card.UpdateNo, card.Content.size());

  Result<WaitingNotificationResult> sent = Error::New(kNoNotifierAnswer);
  // A dropped write leaves sent at its no-answer error, handled below.
  (void)cardWrites_.Run([&] {
    {
      MutexLock lk(mu_);
      // The card may have been frozen while this write waited its turn in the queue. The lock is
      // released again before the hand-over.
      if (cards_.Frozen(id)) {
        sent = Error::New(kFrozen);
        return;
      }
    }
    sent = HandOverWaitingCard(card);
  });
  if (!sent.ok()) return sent.error();

  // The hand-over may answer with another message id; the records below then follow that one, and
  // an empty id means the card kept its own.
  const std::string patched = sent->MessageID.empty() ? id : sent->MessageID;
  {
    MutexLock lk(mu_);
    const cards::CardWrite write{.patchVersion = card.NotificationVersion,
                                 .messageID = patched,
                                 .content = card.Content,
                                 .hash = hash,
                                 .screen = fromScreen ? std::optional(visibleCardScreenLocked()) : std::nullopt,
                                 .running = running,
                                 .updated = sent->Updated,
                                 .updateNo = card.UpdateNo,
                                 .placeholder = card.Placeholder};
    // The menu is bound only when the card state accepts the write, so a rejected result cannot
    // attach its interaction to the card.
    if (cards_.CardPatched(write)) cards_.menu.Bind(interaction, patched);
  }
  if (auto registry = m->CardMessageRegistry()) {
    registry->Remember(id_, {patched});
    registry->RememberLatest(id_);
  }
  return Error();
}

Error RuntimeSession::RefreshNotificationMessage(const std::string& messageID, int64_t updateNo) {
  if (StartupRefresh startup = refreshStartupNotification(messageID, true, updateNo); startup.handled) {
    return startup.err;
  }
  // An Error converts to true on failure, so the follow-up refresh is scheduled only after a
  // successful patch, and not for a start-up card handled above.
  if (Error err = refreshNotificationMessage(messageID, true, false, updateNo)) return err;
  scheduleAutoRefreshOnce(messageID);
  return Error();
}

Error RuntimeSession::RefreshNotificationControls(const std::string& messageID, int64_t updateNo) {
  if (StartupRefresh startup = refreshStartupNotification(messageID, false, updateNo); startup.handled) {
    return startup.err;
  }
  return refreshNotificationMessage(messageID, true, true, updateNo);
}

Error RuntimeSession::RefreshNotificationControlsPreservingContent(const std::string& messageID, int64_t updateNo) {
  return RefreshNotificationControls(messageID, updateNo);
}

// Does nothing and reports success in agent mode. The lock is released first because
// refreshNotificationMessage takes mu_ itself.
Error RuntimeSession::AutoRefreshNotificationMessage(const std::string& messageID, int64_t updateNo) {
  {
    // An agent's turn is reported by its hook: its card is not read off a timer.
    MutexLock lk(mu_);
    if (session_.LastMode == SessionMode::kAgent) return Error();
  }
  return refreshNotificationMessage(messageID, false, false, updateNo);
}

// The answer holds only for the moment of the call; a refresh checks again, since the card can
// freeze in between.
Error RuntimeSession::ValidateNotificationRefresh(const std::string& messageID) {
  MutexLock lk(mu_);
  if (cards_.Frozen(messageID)) return Error::New("notification message is disabled");
  return Error();
}

Result<bool> RuntimeSession::ToggleAutoSummary() {
  MutexLock lk(mu_);
  if (closed_ || !session_.Live || ShellEnded(session_.Status)) {
    return Error::New("session is not active");
  }
  // Flipped and returned under one lock, so two quick toggles from off answer true and then false.
  // The change is made in memory; no record is written here.
  cards_.settings.autoSummary = !cards_.settings.autoSummary;
  return cards_.settings.autoSummary;
}

bool RuntimeSession::AutoSummaryEnabled() const {
  MutexLock lk(mu_);
  return cards_.settings.autoSummary;
}

}  // namespace kivo::session
