#pragma once
// The current card's running and waiting looks without new text, and the
// checks that keep a marker from reaching a frozen card or overwriting a
// newer update. Worked out on the session's card state and a view of its
// values; the session makes the card record of a marker and sends it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cards/card_engine.h"
#include "cards/session_cards.h"
#include "cards/waiting_candidates.h"
#include "screen/terminal_interaction.h"

namespace kivo::cards {

// A write to the current card that keeps its text: its running look, its
// waiting look, or the running card a new round starts with.
struct CardMarker {
  std::string content;
  std::string messageID;  // empty: no current card, a new one is made
  int64_t updateNo = 0;
  int64_t patchVersion = 0;
  bool running = false;
  bool autoRefresh = false;
  bool placeholder = false;  // the text kept is the running placeholder of a card not answered yet
  std::optional<screen::TerminalInteraction> interaction;
  std::optional<screen::TerminalAgentContext> agentContext;
};

// What the session's notifier does with markers: whether there is one, and
// whether it switches a card's running look at all.
struct MarkerNotifier {
  bool present = false;
  bool marksRunning = false;
};

// The current card with content at the patch version: its id, update number,
// auto refresh, whether it is still the running placeholder, and the agent
// context it last showed.
CardMarker CurrentCardMarker(const SessionCards& cards, std::string content, int64_t patchVersion);

// The current card turns running, its last text kept (the round's reply read
// now where it has none, outside agent mode); the card state records it. None
// without a notifier that marks cards, a chat, a current card or a text (each
// logged).
std::optional<CardMarker> MarkRunning(SessionCards& cards, const WaitingView& view, CardEngine* engine,
                                      MarkerNotifier notifier);
// The current card turns waiting again, with the menu it offers.
std::optional<CardMarker> MarkWaiting(SessionCards& cards, MarkerNotifier notifier);

// Whether a marker built earlier for messageID at patchVersion may still go out.
enum class MarkerDue {
  kDue,
  kFrozen,        // a newer card replaced it
  kStaleMessage,  // another card is the current one
  kStalePatch,    // a newer update of the card overtook it
};
MarkerDue MarkerStillDue(const SessionCards& cards, std::string_view messageID, int64_t patchVersion);

// A running marker the notifier could not send: the card state no longer
// counts the card as running, unless a newer write came since.
void RunningMarkerFailed(SessionCards& cards, std::string_view messageID, int64_t patchVersion);

}  // namespace kivo::cards
