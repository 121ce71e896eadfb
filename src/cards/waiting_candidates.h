#pragma once
// What a waiting card would carry now: the menu on the screen, the agent
// hook's last message, or the round's reply read off the screen (with its
// looser fallbacks), each with a reason when it cannot go out yet.
//
// Composed from a view of the session's values, which the session fills under
// its lock, and the session's card state. Nothing here takes a lock, calls the
// session or sends anything; the session makes the card record of a ready
// candidate and hands it to the notifier.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cards/card_candidate_reason.h"
#include "cards/card_engine.h"
#include "cards/session_cards.h"
#include "screen/anchor_policy.h"
#include "screen/composer_source.h"
#include "screen/terminal_interaction.h"

namespace kivo::cards {

// The session's values a waiting card is composed from. The views point into
// the session's fields and its card state: valid while the session's lock is
// held. The two copies are what the session cannot hand out in place.
struct WaitingView {
  // ----- the record -----
  std::string_view sessionID;
  std::string_view chatID;
  std::string_view status;
  bool live = false;
  SessionMode mode = SessionMode::kShell;  // what the session runs, as recorded
  std::string_view agentKind;  // the agent's kind, as recorded
  std::string_view sessionToken;

  // ----- the round -----
  int64_t notifyVersion = 0;
  // The agent's hook reported the end of the round, with its last message.
  bool roundCompleted = false;
  std::string_view hookMessage;
  std::string lastInput;
  std::string roundOutput;
  std::string_view windowInput;  // the input that opened the card's window
  std::string_view roundStartScreen;
  int64_t roundStartVersion = 0;
  // The screen a reply is picked against: the round's start, or the screen
  // the current card was read from.
  std::string_view baseScreen;
  screen::NotifyTextAnchorPolicy anchor;

  // ----- the screen at hand -----
  std::string_view visible;
  std::string_view visibleSource;
  int64_t visibleVersion = 0;
  screen::ComposerSource composer;  // what the source says of the capture
  std::string composerKind;         // whose composer the screen would show

  // The menu the card offers, bound to it. The session reads it (and so
  // records it as the pending one) only when the card has a chat to go to.
  std::optional<screen::TerminalInteraction> menu;

  // What the card engine picks a reply from.
  RoundScreen Round() const;
};

// Which card a ready candidate makes.
enum class CandidateCard {
  kRound,    // the round's card with its reply
  kMenu,     // the round's card offering a menu: no summary, no mention, no update tip
  kStartup,  // the start-up card of an agent still starting
};

struct WaitingCandidate {
  bool ready = false;
  CandidateReason reason = CandidateReason::kNone;
  CandidateCard card = CandidateCard::kRound;
  std::string content;
  std::string hash;  // of what the card shows: a card with the same hash is not sent again
  std::string snapshotSource;
  std::optional<screen::TerminalInteraction> interaction;
  // The start-up card only: the card to update (empty: a new one), its next
  // update number and the user it mentions.
  std::string messageID;
  int64_t updateNo = 0;
  std::string mentionOpenID;
};

// The screen at hand predates the round: it shows no more than the screen the
// round's input was typed on (always fine without an input or a screen).
bool VisibleSnapshotStale(std::string_view lastInput, std::string_view visible, int64_t visibleVersion,
                          std::string_view roundStartScreen, int64_t roundStartVersion);

// The round's reply text as a card shows it: the hook's message, else the
// reply read off the screen and cleaned for the agent (empty without an engine).
std::string CurrentReplyText(CardEngine* engine, const RoundScreen& round, std::string_view hookMessage,
                             SessionMode mode, std::string_view agentKind);
// Removes what the agent's own screen adds around a reply; a raw-output
// request (lastInput) and a missing engine keep text as it is.
std::string CleanReplyForAgent(CardEngine* engine, std::string_view lastInput, SessionMode mode,
                               std::string_view agentKind, const std::string& text);

// The candidates, each for the same view and card state; engine may be null.
// The waiting card: the menu, the hook's message, or the reply on the screen.
WaitingCandidate WaitingCardCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine);
// The reply the engine picks without waiting for more of the screen.
WaitingCandidate FallbackCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine);
// The screen's last rows, once the round's input shows on it. Not ready
// without a reason when none fits.
WaitingCandidate FallbackTailCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine);
// The running current card ends with the empty-round text.
WaitingCandidate EmptyRoundCandidate(const SessionCards& cards, const WaitingView& view);
// The start-up card while the agent starts, with the menu its screen shows.
WaitingCandidate StartupFallbackCandidate(const SessionCards& cards, const WaitingView& view);

// The waiting card's candidate of one run at version: the waiting card, and
// in turn its looser fallbacks while the screen gives no reply (each fallback
// that is taken is logged).
WaitingCandidate PickWaitingCandidate(SessionCards& cards, const WaitingView& view, CardEngine* engine,
                                      int64_t version);

// The not-ready line of a run at version, written when its reason changes.
void LogNotReady(SessionCards& cards, const WaitingView& view, int64_t version, CandidateReason reason);

}  // namespace kivo::cards
