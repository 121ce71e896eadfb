// What a waiting card would carry now: the menu on the screen, the agent
// hook's last message, or the round's reply read off the screen (with its
// looser fallbacks), each with a reason when it cannot go out yet.

#include "common/log.h"
#include "common/quoted_text.h"
#include "common/strings.h"
#include "screen/composer_ready.h"
#include "screen/input_anchor.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"
#include "session/card_text.h"
#include "session/composer_readiness.h"
#include "session/runtime_session.h"

namespace kivo::session {

// Only the reason is filled in. The card and the hash keep their defaults, so the result explains
// a refusal and is nothing to send.
RuntimeSession::WaitingCandidate RuntimeSession::notReadyCandidate(cards::CandidateReason reason) {
  WaitingCandidate c;
  c.reason = reason;
  return c;
}

// A retry armed for one version comes here before it acts again. Once the round has moved to
// another version, the last test fails and the old retry chain ends.
bool RuntimeSession::stillWaitingLocked(int64_t notifyVersion) const {
  return !closed_ && session_.Status == SessionStatus::kWaiting && session_.Live && round_.NotifyCurrent(notifyVersion);
}

// The fields shared by the round's cards. MessageID, UpdateNo and SnapshotSource are left for the
// caller. The startup card does not start from here because it mentions the person kept in its own
// startup field.
WaitingNotification RuntimeSession::roundCardLocked(const std::string& content) const {
  WaitingNotification card;
  card.SessionID = id_;
  card.Name = session_.Name;
  card.Content = content;
  card.ChatID = session_.LarkChatID;
  card.InputMessageID = cards_.notificationInputMessageID;
  card.MentionOpenID = cards_.notificationMentionOpenID;
  card.AutoSummaryEnabled = cards_.autoSummaryEnabled;
  card.MentionModeEnabled = session_.LarkMentionModeEnabled;
  return card;
}

// Adds to the round card what ties it to the message already sent: its ID, update number and
// refresh setting. The agent context is the one stored in cards_, where the candidates ask for it
// anew.
WaitingNotification RuntimeSession::currentCardMarkerLocked(const std::string& content, int64_t version) const {
  WaitingNotification card = roundCardLocked(content);
  card.MessageID = cards_.lastNotifiedMessageID;
  card.UpdateNo = cards_.notificationUpdateNo;
  card.AutoRefreshEnabled = cards_.autoRefreshEnabled;
  card.NotificationVersion = version;
  card.AgentContext = cards_.lastTerminalAgentContext;
  return card;
}

// The hash is taken as given. Callers have compared it with the last notified one before coming
// here, and this method makes no duplicate check of its own.
RuntimeSession::WaitingCandidate RuntimeSession::readyRoundCandidateLocked(cards::CardEngine* engine, const std::string& text,
                                                                           const std::string& hash,
                                                                           std::string snapshotSource) {
  WaitingCandidate c;
  c.card = roundCardLocked(text);
  c.card.SnapshotSource = std::move(snapshotSource);
  c.card.Interaction = notificationInteractionLocked(engine, cards_.lastNotifiedMessageID);
  c.card.AgentContext = notificationAgentContextLocked();
  c.hash = hash;
  c.ready = true;
  c.reason = cards::CandidateReason::kReady;
  return c;
}

bool RuntimeSession::visibleSnapshotStaleForCurrentRoundLocked() const {
  // Without an input there is no round to be behind, and a blank screen has nothing old to show,
  // so neither counts as stale.
  if (screen::IsBlank(input_.LastInputText()) || screen::IsBlank(snapshot_.Visible().text)) return false;
  // A round that starts at version 7 needs a screen of version 8 or later, since screen 7 was
  // stored before or at the start. A newer screen is still stale when its normalized text equals
  // the one the round began with, because nothing has changed yet.
  if (round_.Start().version >= snapshot_.Visible().version) return true;
  return screen::NormalizeSnapshotText(snapshot_.Visible().text) ==
         screen::NormalizeSnapshotText(round_.Start().screen);
}

// Tells whether the screen's tail can belong to this round. With no input to look for, or with
// some reply already collected, it can. Otherwise the echo of the input must be on the screen, or
// the tail might still be the previous round's.
bool RuntimeSession::fallbackTailRoundStartedLocked() const {
  const std::string input = TrimUnicodeSpace(input_.LastInputText());
  if (input.empty() || !roundReply_.Str().empty()) return true;
  return screen::ContainsInputEchoLine(screen::TrimVisibleText(snapshot_.Visible().text), input);
}

// Tries the sources in a fixed order: a menu or its closing, then the hook's message, then the
// screen. Besides building a candidate it updates terminalMenuActive, so a call is not a pure
// query.
RuntimeSession::WaitingCandidate RuntimeSession::waitingNotificationCandidateLocked(cards::CardEngine* engine) {
  // Comes before anything that changes terminalMenuActive, so a menu first seen without a chat is
  // still new when the chat arrives.
  if (cards_.requireLarkChat && screen::IsBlank(session_.LarkChatID)) {
    return notReadyCandidate(cards::CandidateReason::kWaitingForLarkChat);
  }

  std::optional<screen::TerminalInteraction> menu = notificationInteractionLocked(engine, cards_.lastNotifiedMessageID);
  // A menu that is no longer found is not enough to call it closed. A menu card must have been
  // active, the round must not be completed, and the agent's composer must be ready for input
  // again.
  const bool menuClosed =
      !menu && cards_.terminalMenuActive && !turn_.CompletedCurrentRound() &&
      screen::StartupAgentComposerReady(snapshot_.Visible().text, ComposerSourceOf(snapshot_.Visible().source),
                                        agentKindLocked());
  if (menu || menuClosed) {
    const std::string text = menu ? menu->Title : kCardMenuClosedText;
    // The ID is part of the hash, so two menus with the same title and different IDs each get a
    // card. The closed text has no ID and hashes alone.
    const std::string hash = NotifyContentHash(menu ? menu->Title + menu->ID : text);
    if (hash == cards_.lastNotifiedRoundHash) return notReadyCandidate(cards::CandidateReason::kDuplicateHash);
    // Set after the duplicate test, so a refused candidate leaves the flag alone. Reporting a
    // closed menu clears it, and the next call then goes on to the reply instead of reporting the
    // closing again.
    cards_.terminalMenuActive = menu.has_value();
    WaitingCandidate c;
    c.card = roundCardLocked(text);
    // These override what roundCardLocked copied from the session: a menu card goes out without
    // summary or mention mode, whatever the settings say.
    c.card.AutoSummaryEnabled = false;
    c.card.MentionModeEnabled = false;
    c.card.SuppressUpdateTip = true;
    c.card.SnapshotSource = snapshot_.Visible().source;
    c.card.Interaction = menu;
    c.card.AgentContext = notificationAgentContextLocked();
    c.hash = hash;
    c.ready = true;
    c.reason = cards::CandidateReason::kReady;
    return c;
  }

  std::string text = engine ? engine->PickHookAssistantContent(turn_.LastAssistantMessage())
                            : TrimUnicodeSpace(turn_.LastAssistantMessage());
  if (TrimUnicodeSpace(session_.LastMode) == kModeAgent) {
    // Even a message that is already there has to wait until the turn is marked completed. Nothing
    // is read off the screen in its place here.
    if (!turn_.CompletedCurrentRound()) return notReadyCandidate(cards::CandidateReason::kWaitingForAgentHook);
    cards_.terminalMenuActive = false;
    // A completed round without a message still gets a card, with the fixed text for empty rounds.
    if (text.empty()) text = kCardEmptyRoundText;
  }
  if (!text.empty()) {
    const std::string hash = NotifyContentHash(text);
    if (hash == cards_.lastNotifiedRoundHash) return notReadyCandidate(cards::CandidateReason::kDuplicateHash);
    return readyRoundCandidateLocked(engine, text, hash, session_.LastAgentKind + "_hook:last_assistant_message");
  }

  // From here on the text comes from the screen, so a screen left over from before the round must
  // be ruled out first.
  if (visibleSnapshotStaleForCurrentRoundLocked()) return notReadyCandidate(cards::CandidateReason::kStaleVisibleSnapshot);
  std::string output;
  std::string input;
  if (engine && engine->NeedsMoreSnapshot(roundScreenLocked(output, input))) {
    return notReadyCandidate(cards::CandidateReason::kNeedsMoreSnapshot);
  }
  text = TrimUnicodeSpace(currentNotifyContentLocked(engine));
  if (text.empty()) return notReadyCandidate(cards::CandidateReason::kEmptyContent);
  text = cards_.StableContent(id_, cards_.lastNotifiedMessageID, text, engine);
  // Hashed after StableContent, so the hash compared here and stored in the candidate belongs to
  // the text the card carries.
  const std::string hash = NotifyContentHash(text);
  if (hash == cards_.lastNotifiedRoundHash) return notReadyCandidate(cards::CandidateReason::kDuplicateHash);
  return readyRoundCandidateLocked(engine, text, hash, snapshot_.Visible().source);
}

// A looser reading of the round's screen, which looks at neither the hook's message nor the menu
// before choosing the text. It cannot work without an engine, and the source it records is marked
// as a fallback.
RuntimeSession::WaitingCandidate RuntimeSession::fallbackWaitingNotificationCandidateLocked(cards::CardEngine* engine) {
  if (cards_.requireLarkChat && screen::IsBlank(session_.LarkChatID)) {
    return notReadyCandidate(cards::CandidateReason::kWaitingForLarkChat);
  }
  if (visibleSnapshotStaleForCurrentRoundLocked()) return notReadyCandidate(cards::CandidateReason::kStaleVisibleSnapshot);
  if (!engine) return notReadyCandidate(cards::CandidateReason::kEmptyContent);
  std::string output;
  std::string input;
  std::string text = TrimUnicodeSpace(
      cleanLarkNotifyContentForAgentLocked(engine, engine->PickNotifyContent(roundScreenLocked(output, input))));
  if (text.empty()) return notReadyCandidate(cards::CandidateReason::kEmptyContent);
  // Text can be left after cleaning and still normalize to nothing. That is reported as a need for
  // more screen, not as empty content.
  if (engine->NormalizedForRegression(text).empty()) return notReadyCandidate(cards::CandidateReason::kNeedsMoreSnapshot);
  text = cards_.StableContent(id_, cards_.lastNotifiedMessageID, text, engine);
  const std::string hash = NotifyContentHash(text);
  if (hash == cards_.lastNotifiedRoundHash) return notReadyCandidate(cards::CandidateReason::kDuplicateHash);
  const std::string source = TrimUnicodeSpace(snapshot_.Visible().source);
  return readyRoundCandidateLocked(engine, text, hash, source.empty() ? "fallback" : source + ":fallback");
}

// The loosest reading: it takes the tail of the whole visible screen, not the round's part. When
// it has nothing to offer it returns a default candidate and sets no reason.
RuntimeSession::WaitingCandidate RuntimeSession::fallbackTailWaitingNotificationCandidateLocked(cards::CardEngine* engine) {
  if (!engine || !fallbackTailRoundStartedLocked()) return {};
  const std::string input = input_.LastInputText();
  std::string text = TrimUnicodeSpace(engine->PickFallbackTailContent(snapshot_.Visible().text, session_.RecoveryKey));
  text = TrimUnicodeSpace(cleanLarkNotifyContentForAgentLocked(engine, text));
  if (text.empty() || !screen::HasReplyLine(text, input)) return {};
  text = cards_.StableContent(id_, cards_.lastNotifiedMessageID, text, engine);
  const std::string hash = NotifyContentHash(text);
  // A card that still looks running takes the same text again, to leave the running look.
  if (hash == cards_.lastNotifiedRoundHash && !cards_.notificationRunning) return {};
  return readyRoundCandidateLocked(engine, text, hash, snapshot_.Visible().source + ":tail_fallback");
}

// Closes a card that still looks running when there is no reply to put in it. It needs a sent
// message that is not frozen. The hash is not compared with the last one, so an equal hash does
// not hold the card back.
RuntimeSession::WaitingCandidate RuntimeSession::emptyWaitingNotificationCandidateLocked(cards::CardEngine* engine) {
  const std::string current = TrimUnicodeSpace(cards_.lastNotifiedMessageID);
  if (!cards_.notificationRunning || current.empty() || cards_.Frozen(current)) return {};
  WaitingCandidate c;
  c.card = roundCardLocked(kCardEmptyRoundText);
  c.card.SnapshotSource = snapshot_.Visible().source;
  c.card.Interaction = notificationInteractionLocked(engine, current);
  c.card.AgentContext = notificationAgentContextLocked();
  c.hash = NotifyContentHash(kCardEmptyRoundText);
  c.ready = true;
  c.reason = cards::CandidateReason::kReady;
  return c;
}

// The startup card keeps its own message ID, mention, update number and hash, apart from the
// round's cards.
RuntimeSession::WaitingCandidate RuntimeSession::startupFallbackWaitingNotificationCandidateLocked(cards::CardEngine* engine) {
  if (cards_.requireLarkChat && screen::IsBlank(session_.LarkChatID)) return {};
  std::optional<screen::TerminalInteraction> menu =
      notificationInteractionLocked(engine, cards_.startupNotificationMessageID);
  // The text is fixed, so the menu's ID is what changes the hash: the card goes out again when a
  // menu appears, gives way to another or disappears.
  const std::string hash = NotifyContentHash(std::string(kCardStartingText) + (menu ? menu->ID : ""));
  if (hash == cards_.startupNotificationHash) return {};
  WaitingCandidate c;
  c.card.SuppressUpdateTip = true;
  c.card.Startup = true;
  c.card.StartupInputEnabled = true;
  c.card.SessionID = id_;
  c.card.Name = session_.Name;
  c.card.Content = kCardStartingText;
  c.card.MessageID = cards_.startupNotificationMessageID;
  c.card.ChatID = session_.LarkChatID;
  c.card.InputMessageID = cards_.notificationInputMessageID;
  c.card.MentionOpenID = cards_.startupNotificationMentionOpenID;
  // With a stored number of 3, a first card carries 3 and an update of a sent card carries 4. The
  // stored number is not changed here.
  c.card.UpdateNo = cards_.startupNotificationMessageID.empty() ? cards_.startupNotificationUpdateNo
                                                               : cards_.startupNotificationUpdateNo + 1;
  const std::string source = TrimUnicodeSpace(snapshot_.Visible().source);
  c.card.SnapshotSource = source.empty() ? "startup_fallback" : source + ":startup_fallback";
  // The menu is moved away here, so the hash above has to be computed before this line.
  c.card.Interaction = std::move(menu);
  c.hash = hash;
  c.ready = true;
  c.reason = cards::CandidateReason::kReady;
  return c;
}

void RuntimeSession::rescheduleNotifyRetryLocked(int64_t notifyVersion) {
  // With NotifyOnWaiting off, retries still go on while the agent is starting, for the sake of the
  // startup card.
  if (!stillWaitingLocked(notifyVersion) ||
      !(session_.NotifyOnWaiting || cards_.startupPhase == cards::StartupCardPhase::kAgentStarting)) {
    return;
  }
  auto m = manager();
  auto cards = m ? m->Cards() : nullptr;
  const cards::CardTiming timing = cards ? cards->Timing() : cards::CardTiming{};
  const auto delay = cards_.NotReadyRetryDelay(notifyVersion, std::chrono::steady_clock::now(), timing);
  // The earlier timer is stopped before it is replaced, so a session has one retry pending at a
  // time.
  cards_.notifyRetryTimer.Stop();
  // The timer holds a weak pointer, so a pending retry does not keep a session alive that is
  // otherwise gone.
  std::weak_ptr<RuntimeSession> weak = weak_from_this();
  cards_.notifyRetryTimer = TimerService::Shared().After(delay, [weak, notifyVersion] {
    if (auto self = weak.lock()) Go([self, notifyVersion] { self->NotifyIfStillWaitingWithMode(notifyVersion, false, true); });
  });
}

// NoteNotReady decides whether this refusal is worth a line, as retries can meet the same one
// repeatedly. Screen and reply are logged as byte counts, the last input as quoted text.
void RuntimeSession::logNotReadyLocked(int64_t notifyVersion, cards::CandidateReason reason) {
  if (!cards_.NoteNotReady(notifyVersion, reason)) return;
  log::Printf(
      "waiting notification not ready session={} version={} reason={} status={} live={} notify_version={} "
      "last_input={} visible_len={} round_len={}",
      id_, notifyVersion, cards::CandidateReasonText(reason), session_.Status, session_.Live, round_.NotifyVersion(),
      QuoteText(input_.LastInputText()), snapshot_.Visible().text.size(), roundReply_.Str().size());
}

}  // namespace kivo::session
