#pragma once
// The card state of one session, held once, in parts of its own: the
// settings of its cards, the round's current card with its update number and
// patch version, the cards a newer one froze, the rounds a newer one overtook
// before their answer came, where each card was posted and
// how far its completion got, the start-up card and its phase, the menu a
// card offers, auto refresh, and the retry bookkeeping of the waiting card.
// Each part's header says what it holds; the methods here are the ones that
// change several parts at once. The session owns one and runs its card logic
// on it.
//
// Locks: every member is guarded by the owning session's lock (its mu_); the
// session never holds it across a notifier call or a screen request (its
// card writes are ordered by its card-write queue instead). Nothing here
// takes a lock of its own, calls the session, or sends anything.

#include <cstdint>
#include <string>
#include <string_view>

#include "cards/auto_refresh.h"
#include "cards/card_engine.h"
#include "cards/card_origins.h"
#include "cards/card_settings.h"
#include "cards/current_card.h"
#include "cards/frozen_cards.h"
#include "cards/overtaken_rounds.h"
#include "cards/startup_card.h"
#include "cards/terminal_menu.h"
#include "cards/waiting_retries.h"

namespace kivo::cards {

struct SessionCards {
  // ----- across the parts -----
  // A newer card replaced this one (trimmed; a blank id is no card): it
  // takes no further patch and no action. An auto refresh bound to it waits
  // for the round's next card.
  void Freeze(std::string_view messageID);
  bool Frozen(std::string_view messageID) const { return frozen.Frozen(messageID); }
  // The regression guard for the text of card messageID: the current card
  // keeps its text when candidate is a clearly shorter version of it (engine
  // may be null: candidate stands). Both trimmed; sessionID names the log line.
  std::string StableContent(std::string_view sessionID, const std::string& messageID, const std::string& candidate,
                            CardEngine* engine) const;
  // Whether card messageID (trimmed; blank: no card named) may take a card
  // action: it is not frozen, and it is the current card when there is one.
  bool TakesActions(std::string_view messageID) const;
  // An agent is being started: the last card and an earlier start-up card are
  // frozen (the new agent gets its own), the rounds the old agent still owed
  // an answer are dropped, and the start-up card starts afresh with the user
  // it mentions.
  void BeginAgentStart(const std::string& mentionOpenID);
  // Whether messageID (trimmed by the caller) is the start-up card of the
  // agent starting now and no newer card froze it.
  bool ActiveStartupCard(std::string_view messageID) const;

  // ----- the running card of a round -----
  // A chat message or a card button opens a round with a card of its own:
  // the current card is frozen and the next one starts afresh, replying to
  // inputMessageID and mentioning mentionOpenID (both trimmed here); auto
  // refresh waits for it.
  void BeginRoundCard(std::string_view mentionOpenID, std::string_view inputMessageID);
  // The round runs and its card should say so. anchor (trimmed by the caller)
  // is the card a button was pressed on, or blank. A frozen anchor is dropped;
  // an existing current card is kept as it is (the round's waiting card
  // updates it); otherwise a new running card goes out with the next patch
  // version, and counts as running from now.
  using RunningStart = cards::RunningStart;
  RunningStart BeginRunningCard(std::string_view anchor);
  // The running card of patchVersion was sent as messageID (blank when the
  // notifier gave none); a newer patch leaves the state alone. Auto refresh
  // follows the card.
  void RunningCardSent(int64_t patchVersion, const std::string& messageID);
  // Its send failed: unless a newer patch or a card of the round came
  // meanwhile, the round has no running card.
  void RunningCardFailed(int64_t patchVersion) { current.RunningCardFailed(patchVersion); }

  // ----- the answers of the current card's writes -----
  // A patch of the card (a refresh) went out: when it was the latest write,
  // the card is what it wrote and auto refresh follows it.
  bool CardPatched(const CardWrite& write);
  // A waiting card went out (CurrentCard::WaitingCardSent says when it is
  // taken): auto refresh follows the card it took.
  bool WaitingCardSent(const CardWrite& write, bool roundWaiting, bool sameRound);

  // ----- the settings of the session's cards -----
  CardSettings settings;

  // ----- the start-up card and start presets -----
  StartupCard startup;

  // ----- the round's current card and the cards it replaced -----
  CurrentCard current;
  FrozenCards frozen;
  // Where each of the latest cards was posted and how far its completion
  // got: every later record of a card carries it.
  CardOrigins origins;

  // ----- rounds overtaken before their answer came -----
  OvertakenRounds overtaken;

  // ----- the menu a card offers -----
  TerminalMenu menu;

  // ----- retries of the waiting card -----
  WaitingRetries retries;

  // ----- auto refresh -----
  // Last: its loop is joined before the rest goes.
  AutoRefresh autoRefresh;
};

}  // namespace kivo::cards
