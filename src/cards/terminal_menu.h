#pragma once
// The menu a card offers, as one session keeps it: whether an agent's
// arrow-key menu is up, the menu the next card carries (pending) and the one
// whose option the owner already took, a choice being typed, the watch on the
// output that asks for a fresh screen when a menu seems to open, and the last
// agent context a card's header showed.
//
// States and transitions:
//   - active: set when a screen shows a menu (or a choice is typed into one),
//     cleared when a card says the menu is over or the composer is back;
//   - pending: offered with a card, bound to the card once that has an id,
//     dropped by new input, and taken exactly once by the owner's choice,
//     which makes it the consumed one; a menu consumed is not offered again
//     unless the choice is handed back (its keys could not be typed);
//   - selecting: from the start of a typed choice to its end, while the
//     screens it causes must not end the round;
//   - the probe: armed when output hints at a menu (or while one is up) and
//     none is armed yet, finished when its screen request came back.
//
// Locks: guarded by the owning session's lock; takes no lock of its own,
// calls nothing of the session and sends nothing. The session arms the probe's
// timer, asks for the screens and types the keys; this keeps the state and
// answers what is due.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/timer.h"
#include "screen/terminal_interaction.h"

namespace kivo::cards {

class TerminalMenu {
 public:
  // Output bytes the longest hint word may straddle: the tail of earlier
  // bytes kept for the next check.
  static constexpr size_t kProbeTailBytes = 128;

  // ----- the output probe -----
  // An agent wrote bytes: they join the tail of earlier output, and the
  // answer is whether a probe is due now (a menu is up or the text hints at
  // one, and no probe is armed yet). Empty bytes check the tail alone.
  bool OutputSeen(std::string_view bytes);
  // The lower-cased last output bytes, at most kProbeTailBytes.
  const std::string& ProbeTail() const { return probeTail_; }
  // The probe's timer was armed.
  void ProbeArmed(Timer timer);
  bool ProbePending() const { return probe_.Active(); }
  // The probe's screen request came back: a later output may arm another.
  void ProbeFinished();
  // The session ends: a probe still armed does not run.
  void StopProbe();

  // ----- the menu on the screen -----
  bool Active() const { return active_; }
  // A screen shows a menu.
  void Shown();
  // A card said the menu is over, or the round ended without one.
  void Closed();
  // The composer is back: no menu is up and none is offered.
  void Dismissed();

  // ----- a choice being typed -----
  // The keys of a choice are typed: the menu counts as up meanwhile.
  void SelectionBegins();
  void SelectionEnds();
  bool Selecting() const { return selecting_; }

  // ----- the menu the card offers -----
  const std::optional<screen::TerminalInteraction>& Pending() const { return pending_; }
  // The menu found for the next card of messageID (none: no menu), as the card
  // is to carry it: none when it is the consumed one. It becomes the pending
  // menu, bound to messageID, or to the card that already offers it when the
  // card has no id yet.
  std::optional<screen::TerminalInteraction> Offer(std::optional<screen::TerminalInteraction> found,
                                                   std::string_view messageID);
  // The card messageID was sent or patched with interaction: it is bound to
  // the pending menu when that is still the same one.
  void Bind(const std::optional<screen::TerminalInteraction>& interaction, std::string_view messageID);
  // New input: the menu the last card offered answers nothing any more.
  void DropPending();
  // Whether menu (read off the screen at notifyVersion) is one no card
  // offered yet in this round.
  bool NewOnScreen(const std::optional<screen::TerminalInteraction>& menu, int64_t notifyVersion) const;
  // The pending menu when the owner's choice on card messageID answers it:
  // interactionID is its id, it was offered at notifyVersion, and it is bound
  // to no other card. Null: the choice is stale. Valid until the next change.
  const screen::TerminalInteraction* Answered(std::string_view interactionID, std::string_view messageID,
                                              int64_t notifyVersion) const;
  // The owner took optionID of the pending menu: it becomes the consumed one
  // and is no longer pending. None when the menu has no such option (it stays
  // pending).
  std::optional<screen::TerminalInteractionOption> Take(std::string_view optionID);
  // The choice of interactionID could not be typed: it may be offered again.
  void Returned(std::string_view interactionID);
  const std::string& Consumed() const { return consumed_; }

  // ----- the agent context of a card's header -----
  const std::optional<screen::TerminalAgentContext>& LastAgentContext() const { return lastAgentContext_; }
  // The screen showed this context, or none.
  void AgentContextSeen(std::optional<screen::TerminalAgentContext> context);

 private:
  std::optional<screen::TerminalInteraction> pending_;
  std::string consumed_;
  std::optional<screen::TerminalAgentContext> lastAgentContext_;
  bool selecting_ = false;
  bool active_ = false;
  Timer probe_;
  std::string probeTail_;
};

}  // namespace kivo::cards
