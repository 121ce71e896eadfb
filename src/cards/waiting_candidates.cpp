/*
 * Decides which card a waiting session should send next, or gives the reason why none is due.
 * PickWaitingCandidate starts with WaitingCardCandidate and, for certain reasons only, goes on to
 * looser sources: the fallback text, the screen's tail, then a fixed text for an empty round.
 * Content hashes are compared with the card already out, so the same content is not offered twice
 * except to end a card that still looks running. Nothing is sent here, but WaitingCardCandidate
 * also updates cards.menu, so asking for a candidate can change state.
 */
#include "cards/waiting_candidates.h"

#include "cards/card_text.h"
#include "common/log.h"
#include "common/quoted_text.h"
#include "common/session_mode.h"
#include "common/strings.h"
#include "screen/composer_ready.h"
#include "screen/input_anchor.h"
#include "screen/raw_output_input.h"
#include "screen/screen_lines.h"
#include "screen/unicode_text.h"

namespace kivo::cards {

namespace {

// Bounds the reply text quoted in the fallback's log line.
constexpr size_t kCandidatePreviewRunes = 160;

WaitingCandidate NotReady(CandidateReason reason) {
  WaitingCandidate c;
  c.reason = reason;
  return c;
}

WaitingCandidate Ready(CandidateCard card, std::string content, std::string hash, std::string snapshotSource,
                       std::optional<screen::TerminalInteraction> interaction) {
  WaitingCandidate c;
  c.ready = true;
  c.reason = CandidateReason::kReady;
  c.card = card;
  c.content = std::move(content);
  c.hash = std::move(hash);
  c.snapshotSource = std::move(snapshotSource);
  c.interaction = std::move(interaction);
  return c;
}

// A round card of the reply text: it offers the menu the view holds.
WaitingCandidate ReadyRound(const WaitingView& view, std::string text, std::string hash, std::string snapshotSource) {
  return Ready(CandidateCard::kRound, std::move(text), std::move(hash), std::move(snapshotSource), view.menu);
}

bool ChatMissing(const SessionCards& cards, const WaitingView& view) {
  return cards.settings.requireLarkChat && screen::IsBlank(view.chatID);
}

bool StaleForRound(const WaitingView& view) {
  return VisibleSnapshotStale(view.lastInput, view.visible, view.visibleVersion, view.roundStartScreen,
                              view.roundStartVersion);
}

std::string Clean(CardEngine* engine, const WaitingView& view, const std::string& text) {
  return CleanReplyForAgent(engine, view.lastInput, view.mode, view.agentKind, text);
}

// The tail may stand for the round's reply once the round is under way: its
// input shows on the screen, or output came after it.
bool TailRoundStarted(const WaitingView& view) {
  // A round without input has no echo to look for, so it counts as started.
  const std::string input = TrimUnicodeSpace(view.lastInput);
  if (input.empty() || !view.roundOutput.empty()) return true;
  return screen::ContainsInputEchoLine(screen::TrimVisibleText(view.visible), input);
}

}  // namespace

// Gathers what the engine needs to judge a round, so that NeedsMoreSnapshot and PickNotifyContent
// can work from the same data.
RoundScreen WaitingView::Round() const {
  RoundScreen rs;
  rs.visible = visible;
  rs.base = baseScreen;
  rs.roundOutput = roundOutput;
  rs.lastInput = lastInput;
  rs.windowInput = windowInput;
  rs.anchor = anchor;
  rs.sessionToken = sessionToken;
  return rs;
}

// Tells whether the screen still shows what was there when the round began, in which case its text
// would be an earlier reply. A blank input or a blank screen is not called stale; the content
// checks that follow deal with those.
bool VisibleSnapshotStale(std::string_view lastInput, std::string_view visible, int64_t visibleVersion,
                          std::string_view roundStartScreen, int64_t roundStartVersion) {
  if (screen::IsBlank(lastInput) || screen::IsBlank(visible)) return false;
  // With a round started at version 7, a screen of version 7 is stale whatever it shows, while one
  // of version 8 is stale only if its normalized text equals the start screen's.
  if (roundStartVersion >= visibleVersion) return true;
  return screen::NormalizeSnapshotText(visible) == screen::NormalizeSnapshotText(roundStartScreen);
}

std::string CleanReplyForAgent(CardEngine* engine, std::string_view lastInput, SessionMode mode,
                               std::string_view agentKind, const std::string& text) {
  // Replies to raw input are passed on as they are, and so is any text when there is no engine to
  // clean it.
  if (!engine || screen::IsRawLarkNotifyInput(lastInput)) return text;
  return engine->CleanNotifyContentForAgent(text, mode, agentKind);
}

// The hook message comes before the screen and does not go through CleanReplyForAgent. Only when
// it yields no text is the content picked from the round's screen and cleaned, which takes an
// engine; without one the result is empty.
std::string CurrentReplyText(CardEngine* engine, const RoundScreen& round, std::string_view hookMessage,
                             SessionMode mode, std::string_view agentKind) {
  if (!hookMessage.empty()) {
    std::string text = engine ? engine->PickHookAssistantContent(hookMessage) : TrimUnicodeSpace(hookMessage);
    if (!text.empty()) return text;
  }
  if (!engine) return "";
  return CleanReplyForAgent(engine, round.lastInput, mode, agentKind, engine->PickNotifyContent(round));
}

// Tries the sources in order: a menu or its end, the hook message, then the screen. The first one
// that applies settles the result, so a duplicate menu returns kDuplicateHash even if a reply text
// is there too.
WaitingCandidate WaitingCardCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine) {
  if (ChatMissing(cards, view)) return NotReady(CandidateReason::kWaitingForLarkChat);

  const std::optional<screen::TerminalInteraction>& menu = view.menu;
  // A menu the last card offered is gone and the composer is back: the card
  // says the choice is over.
  const bool menuClosed = !menu && cards.menu.Active() && !view.roundCompleted &&
                          screen::StartupAgentComposerReady(view.visible, view.composer, view.composerKind);
  // Comes before the agent mode check below, so a menu can reach the chat while the agent's round
  // is still open.
  if (menu || menuClosed) {
    std::string text = menu ? menu->Title : kCardMenuClosedText;
    // The ID is hashed along with the title, so two menus with the same title but different IDs do
    // not count as duplicates.
    std::string hash = NotifyContentHash(menu ? menu->Title + menu->ID : text);
    if (hash == cards.current.RoundHash()) return NotReady(CandidateReason::kDuplicateHash);
    if (menu) {
      cards.menu.Shown();
    } else {
      // Makes the closing text due once: with Active() false, menuClosed stays false on the next
      // call and the checks below get their turn.
      cards.menu.Closed();
    }
    return Ready(CandidateCard::kMenu, std::move(text), std::move(hash), std::string(view.visibleSource), menu);
  }

  std::string text =
      engine ? engine->PickHookAssistantContent(view.hookMessage) : TrimUnicodeSpace(view.hookMessage);
  if (view.mode == SessionMode::kAgent) {
    // In agent mode the screen is no substitute for the end of the round: until that is reported,
    // no reply card is due.
    if (!view.roundCompleted) return NotReady(CandidateReason::kWaitingForAgentHook);
    // A flag left set here would make menuClosed true in the next round, for a menu that belonged
    // to this one.
    cards.menu.Closed();
    if (text.empty()) text = kCardEmptyRoundText;
  }
  if (!text.empty()) {
    std::string hash = NotifyContentHash(text);
    if (hash == cards.current.RoundHash()) return NotReady(CandidateReason::kDuplicateHash);
    return ReadyRound(view, std::move(text), std::move(hash),
                      std::string(view.agentKind) + "_hook:last_assistant_message");
  }

  // The hook gave no text, so the reply has to come from the screen, which must first be shown to
  // belong to this round.
  if (StaleForRound(view)) return NotReady(CandidateReason::kStaleVisibleSnapshot);
  const RoundScreen round = view.Round();
  if (engine && engine->NeedsMoreSnapshot(round)) return NotReady(CandidateReason::kNeedsMoreSnapshot);
  // Without an engine this is empty, and the result is kEmptyContent.
  text = TrimUnicodeSpace(CurrentReplyText(engine, round, view.hookMessage, view.mode, view.agentKind));
  if (text.empty()) return NotReady(CandidateReason::kEmptyContent);
  text = cards.StableContent(view.sessionID, cards.current.MessageID(), text, engine);
  // Taken after StableContent because its result is what the card carries; a hash of the earlier
  // text could differ from the content sent.
  std::string hash = NotifyContentHash(text);
  if (hash == cards.current.RoundHash()) return NotReady(CandidateReason::kDuplicateHash);
  return ReadyRound(view, std::move(text), std::move(hash), std::string(view.visibleSource));
}

// Takes the content the engine can pick now, without asking NeedsMoreSnapshot again. Its reason
// steers PickWaitingCandidate: kEmptyContent and kNeedsMoreSnapshot let the screen's tail be
// tried, while the others end the search.
WaitingCandidate FallbackCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine) {
  if (ChatMissing(cards, view)) return NotReady(CandidateReason::kWaitingForLarkChat);
  if (StaleForRound(view)) return NotReady(CandidateReason::kStaleVisibleSnapshot);
  if (!engine) return NotReady(CandidateReason::kEmptyContent);
  std::string text = TrimUnicodeSpace(Clean(engine, view, engine->PickNotifyContent(view.Round())));
  if (text.empty()) return NotReady(CandidateReason::kEmptyContent);
  // Text that normalizes to nothing is not accepted as a reply. Reporting kNeedsMoreSnapshot
  // rather than kEmptyContent still allows the tail but keeps EmptyRoundCandidate from ending the
  // card.
  if (engine->NormalizedForRegression(text).empty()) return NotReady(CandidateReason::kNeedsMoreSnapshot);
  text = cards.StableContent(view.sessionID, cards.current.MessageID(), text, engine);
  std::string hash = NotifyContentHash(text);
  if (hash == cards.current.RoundHash()) return NotReady(CandidateReason::kDuplicateHash);
  const std::string source = TrimUnicodeSpace(view.visibleSource);
  // A source "screen" becomes "screen:fallback"; a blank one gives plain "fallback", without a
  // leading colon.
  return ReadyRound(view, std::move(text), std::move(hash), source.empty() ? "fallback" : source + ":fallback");
}

// Does not test for a missing chat or a stale screen itself: PickWaitingCandidate calls it only
// for reasons that arise after both tests have passed. A caller that skips those steps has to make
// the tests first.
WaitingCandidate FallbackTailCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine) {
  // The empty candidate explains nothing; the caller looks at ready alone and keeps the reason it
  // already had.
  if (!engine || !TailRoundStarted(view)) return {};
  std::string text = TrimUnicodeSpace(engine->PickFallbackTailContent(view.visible, view.sessionToken, view.lastInput));
  text = TrimUnicodeSpace(Clean(engine, view, text));
  if (text.empty() || !screen::HasReplyLine(text, view.lastInput)) return {};
  text = cards.StableContent(view.sessionID, cards.current.MessageID(), text, engine);
  std::string hash = NotifyContentHash(text);
  // A card that still looks running takes the same text again, to leave the running look.
  if (hash == cards.current.RoundHash() && !cards.current.Running()) return {};
  return ReadyRound(view, std::move(text), std::move(hash), std::string(view.visibleSource) + ":tail_fallback");
}

// Offers the fixed text only while the current card looks running, has an id and is not frozen;
// otherwise there is no card to bring to an end. The hash is not compared, since leaving the
// running look is reason enough to send.
WaitingCandidate EmptyRoundCandidate(const SessionCards& cards, const WaitingView& view) {
  const std::string current = TrimUnicodeSpace(cards.current.MessageID());
  if (!cards.current.Running() || current.empty() || cards.Frozen(current)) return {};
  return ReadyRound(view, kCardEmptyRoundText, NotifyContentHash(kCardEmptyRoundText),
                    std::string(view.visibleSource));
}

WaitingCandidate StartupFallbackCandidate(const SessionCards& cards, const WaitingView& view) {
  if (ChatMissing(cards, view)) return {};
  // The menu's ID goes into the hash but not into the content, so a different menu makes the same
  // starting text due again.
  std::string hash = NotifyContentHash(std::string(kCardStartingText) + (view.menu ? view.menu->ID : ""));
  if (hash == cards.startup.Hash()) return {};
  const std::string source = TrimUnicodeSpace(view.visibleSource);
  WaitingCandidate c = Ready(CandidateCard::kStartup, kCardStartingText, std::move(hash),
                             source.empty() ? "startup_fallback" : source + ":startup_fallback", view.menu);
  c.messageID = cards.startup.MessageID();
  // An existing card is patched under the next number, so a first patch after 0 carries 1. Without
  // a card the number stays as it is, since a new message is not an update.
  c.updateNo = cards.startup.HasCard() ? cards.startup.NextUpdateNo() : cards.startup.UpdateNo();
  c.mentionOpenID = cards.startup.MentionOpenID();
  return c;
}

WaitingCandidate PickWaitingCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine,
                                      int64_t version) {
  WaitingCandidate candidate = WaitingCardCandidate(cards, view, engine);
  // The reason of the strictest candidate stands while a looser one finds nothing.
  CandidateReason reason = candidate.reason;
  // Only kNeedsMoreSnapshot leads to the fallback. A missing chat, a stale screen, a duplicate or
  // an unfinished agent round is final, and looser text must not get past it.
  if (!candidate.ready && reason == CandidateReason::kNeedsMoreSnapshot) {
    candidate = FallbackCandidate(cards, view, engine);
    // The fallback's reason replaces the first one and decides the next steps: kEmptyContent opens
    // both of them, kDuplicateHash closes them.
    reason = candidate.reason;
    if (candidate.ready) {
      log::Printf(
          "waiting notification fallback ready session={} version={} hash={} snapshot_source={} content_len={} "
          "content_lines={} preview={}",
          view.sessionID, version, ShortHash(candidate.hash), candidate.snapshotSource, candidate.content.size(),
          screen::CountLogLines(candidate.content),
          QuoteText(PreviewLogText(candidate.content, kCandidatePreviewRunes)));
    }
  }
  if (!candidate.ready &&
      (reason == CandidateReason::kEmptyContent || reason == CandidateReason::kNeedsMoreSnapshot)) {
    WaitingCandidate tail = FallbackTailCandidate(cards, view, engine);
    if (tail.ready) {
      candidate = std::move(tail);
      const screen::NotifyTextAnchorPolicy& policy = view.anchor;
      log::Printf(
          "waiting notification tail fallback ready session={} version={} lines={} hash={} snapshot_source={} "
          "anchor_allowed={} identity={} guard={}/{} cursor={}/{} window_start={}",
          view.sessionID, version, screen::CountLogLines(candidate.content), ShortHash(candidate.hash),
          candidate.snapshotSource, policy.allowed, policy.identity, policy.prevGuardLine, policy.curGuardLine,
          policy.prevCursorLine, policy.curCursorLine, QuoteText(view.windowInput));
    }
  }
  // kNeedsMoreSnapshot is left out on purpose: a screen that may still fill in must not end the
  // card as an empty round.
  if (!candidate.ready && reason == CandidateReason::kEmptyContent) {
    WaitingCandidate empty = EmptyRoundCandidate(cards, view);
    if (empty.ready) {
      candidate = std::move(empty);
      log::Printf("waiting notification empty completion ready session={} version={} message={} hash={}",
                  view.sessionID, version, cards.current.MessageID(), ShortHash(candidate.hash));
    }
  }
  if (!candidate.ready) candidate.reason = reason;
  return candidate;
}

void LogNotReady(SessionCards& cards, const WaitingView& view, int64_t version, CandidateReason reason) {
  // cards.retries is told of the version and reason on every call and decides whether the line is
  // written.
  if (!cards.retries.NoteNotReady(version, reason)) return;
  log::Printf(
      "waiting notification not ready session={} version={} reason={} status={} live={} notify_version={} "
      "last_input={} visible_len={} round_len={}",
      view.sessionID, version, CandidateReasonText(reason), view.status, view.live, view.notifyVersion,
      QuoteText(view.lastInput), view.visible.size(), view.roundOutput.size());
}

}  // namespace kivo::cards
