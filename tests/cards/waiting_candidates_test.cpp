// The waiting card's candidates on views alone: what a view of a session
// and its card state make of the menu, the hook's message, the reply on the
// screen and each looser fallback, the start-up card, and when none is ready.

#include "cards/waiting_candidates.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "card_states.h"
#include "cards/card_text.h"
#include "cards/screen_card_engine.h"
#include "common/log.h"

namespace kivo::cards {
namespace {

using testing::WriteCard;

// A shell round: "ls -1 src" typed below the screen the round started from.
constexpr const char* kBaseline =
    "dev@host proj % git status --short\n"
    " M src/a.cpp\n"
    "dev@host proj %";
// The first two rows repeat the baseline. The third starts with the baseline's bare prompt but now
// has the command behind it, so the rows below it are what the round added.
constexpr const char* kShellScreen =
    "dev@host proj % git status --short\n"
    " M src/a.cpp\n"
    "dev@host proj % ls -1 src\n"
    "cards\n"
    "common\n"
    "screen\n"
    "dev@host proj %";
// The echoed command is left out and the prompt that came back is kept, so this is the text
// exactly as the engine reads it off kShellScreen.
constexpr const char* kShellReply = "cards\ncommon\nscreen\ndev@host proj %";

// A round whose new rows the engine cannot place without the anchor policy:
// it waits for more of the screen.
constexpr const char* kUnplacedBaseline = "$ make\nmake: Nothing to be done for 'all'.";
// The baseline with one row added and neither a prompt nor a typed command around that row.
constexpr const char* kUnplacedScreen = "$ make\nmake: Nothing to be done for 'all'.\nbuild finished at 10:42";

// A TRAE CLI composer shown again after its reply (cursor on row 9).
constexpr const char* kComposerScreen =
    " TRAE CLI v0.9.1\n"
    " cwd: ~/svc\n"
    "\n"
    "> summarize README.md\n"
    "\n"
    "● README.md describes a small HTTP service with two routes.\n"
    "  It listens on :8080 by default.\n"
    "\n"
    "────────────────────────────────────────\n"
    ">\n"
    "────────────────────────────────────────";

// Ready candidates name this source as it is or with a suffix for the fallback that made them,
// such as ":tail_fallback", so a test can tell which path was taken.
constexpr const char* kSource = "headless:buffer";

// A view that gives a ready reply when an engine is passed: the session has a chat, there is no
// menu or hook message, and screen version 5 is newer than round version 4. The cases each start
// from it and change what they are about.
WaitingView ShellView() {
  WaitingView v;
  v.sessionID = "sess-1";
  v.chatID = "oc_chat";
  v.status = "waiting";
  v.live = true;
  v.agentKind = "claude";
  v.notifyVersion = 7;
  v.lastInput = "ls -1 src";
  v.roundStartScreen = kBaseline;
  v.roundStartVersion = 4;
  v.baseScreen = kBaseline;
  // With this, the engine may place the new rows by the round's anchor. Unplaced resets the whole
  // anchor to take that away.
  v.anchor.allowed = true;
  v.visible = kShellScreen;
  v.visibleSource = kSource;
  v.visibleVersion = 5;
  return v;
}

// A screen whose rows the engine cannot place against the round's start.
void Unplaced(WaitingView& v) {
  // The anchor is cleared and the input, "echo build finished", is not to be found on the screen.
  // The versions stay 5 and 4 and the rows differ from the start, so the view is not rejected as
  // stale and the engine gets to see it.
  v.anchor = {};
  v.lastInput = "echo build finished";
  v.roundStartScreen = kUnplacedBaseline;
  v.baseScreen = kUnplacedBaseline;
  v.visible = kUnplacedScreen;
}

// Only what the candidates are checked for is filled in: the title becomes the content of a menu
// card and the id goes into its hash.
screen::TerminalInteraction Menu(std::string id, std::string title) {
  screen::TerminalInteraction m;
  m.ID = std::move(id);
  m.Kind = std::string(screen::kInteractionTerminalMenu);
  m.Title = std::move(title);
  return m;
}

// Cases that expect no candidate give just the first two fields, since the rest is compared for
// ready candidates only.
struct Want {
  bool ready;
  CandidateReason reason;
  CandidateCard card = CandidateCard::kRound;
  std::string content = "";
  std::string source = "";
  std::string interaction = "";  // the menu's id the card offers
};

// The change in "given" is applied to a fresh view and fresh cards before the candidate is
// composed.
struct Case {
  const char* name;
  std::function<void(WaitingView&, SessionCards&)> given;
  bool withEngine;
  Want want;
};

void ExpectCandidate(const WaitingCandidate& got, const Want& want) {
  EXPECT_EQ(got.ready, want.ready);
  // Comparing the reason's text rather than the enum makes a failure print a readable name.
  EXPECT_EQ(CandidateReasonText(got.reason), CandidateReasonText(want.reason));
  if (!want.ready) return;
  EXPECT_EQ(got.card, want.card);
  EXPECT_EQ(got.content, want.content);
  // A menu card hashes its text together with the menu's id, for example "Allow this
  // command?ti_1", so two menus with the same title are two different cards. The card that says a
  // menu is closed has no menu, and a round card may carry one; both hash the text alone.
  EXPECT_EQ(got.hash, NotifyContentHash(got.card == CandidateCard::kMenu && got.interaction
                                            ? got.content + got.interaction->ID
                                            : got.content));
  EXPECT_EQ(got.snapshotSource, want.source);
  EXPECT_EQ(got.interaction ? got.interaction->ID : "", want.interaction);
}

void RunCases(const std::vector<Case>& cases,
              const std::function<WaitingCandidate(SessionCards&, const WaitingView&, CardEngine*)>& compose) {
  // One engine serves all the cases, while view and cards are made anew for each one, because
  // composing a candidate can change the cards.
  ScreenCardEngine engine;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitingView view = ShellView();
    SessionCards cards;
    c.given(view, cards);
    ExpectCandidate(compose(cards, view, c.withEngine ? &engine : nullptr), c.want);
  }
}

TEST(WaitingCardCandidate, EachViewGivesItsCardOrTheReasonItWaits) {
  const std::string menuClosed = kCardMenuClosedText;
  const std::string emptyRound = kCardEmptyRoundText;
  const std::vector<Case> cases = {
      {"a card held back until the session has a chat",
       [](WaitingView& v, SessionCards& c) {
         // A chat id of blanks counts as none. The menu is set as well to show that the wait for a
         // chat comes before the offer of a menu.
         c.settings.requireLarkChat = true;
         v.chatID = "  ";
         v.menu = Menu("ti_1", "Allow this command?");
       },
       true, {false, CandidateReason::kWaitingForLarkChat}},
      {"a menu on the screen is offered first",
       [](WaitingView& v, SessionCards&) {
         // Both a menu and a hook message are there, and the menu wins. With the order turned
         // round, the question on the screen would stay hidden behind the message.
         v.menu = Menu("ti_1", "Allow this command?");
         v.hookMessage = "a hook message waits behind the menu";
       },
       true, {true, CandidateReason::kReady, CandidateCard::kMenu, "Allow this command?", kSource, "ti_1"}},
      {"the menu the card already offers",
       [](WaitingView& v, SessionCards& c) {
         v.menu = Menu("ti_1", "Allow this command?");
         // The stored hash has to include the menu's id. A hash of the title alone would not
         // match, and the same menu would be offered a second time.
         WriteCard(c, {.content = "Allow this command?", .hash = NotifyContentHash("Allow this command?ti_1")});
       },
       true, {false, CandidateReason::kDuplicateHash}},
      {"the menu was answered and the composer is back",
       [](WaitingView& v, SessionCards& c) {
         // Shown marks a menu as up, while this view has none and shows a composer instead. Those
         // two facts together make the card that says the choice is over; row 9, counted from 0,
         // is the lone ">" between the two rules.
         c.menu.Shown();
         v.visible = kComposerScreen;
         v.composer = {true, 9};
         v.composerKind = "traecli";
       },
       true, {true, CandidateReason::kReady, CandidateCard::kMenu, menuClosed, kSource}},
      {"the hook's message, trimmed without an engine",
       [](WaitingView& v, SessionCards&) { v.hookMessage = "  Tests pass.\n"; },
       false,
       {true, CandidateReason::kReady, CandidateCard::kRound, "Tests pass.", "claude_hook:last_assistant_message"}},
      {"the hook's message the card already shows",
       [](WaitingView& v, SessionCards& c) {
         // The text already on the card is the message itself, so the hash is the same and no
         // second card is made.
         v.hookMessage = "Tests pass.";
         WriteCard(c, {.content = "Tests pass.", .hash = NotifyContentHash("Tests pass.")});
       },
       false, {false, CandidateReason::kDuplicateHash}},
      {"an agent's round before its hook reports the end",
       [](WaitingView& v, SessionCards&) { v.mode = SessionMode::kAgent; },
       true, {false, CandidateReason::kWaitingForAgentHook}},
      {"an agent's round the hook ended without a message",
       [](WaitingView& v, SessionCards& c) {
         // The screen holds a reply and the menu flag is set, and neither is used: once the hook
         // has ended an agent's round without a message, the card gets the empty-round text. The
         // source still names the hook, since that is what ended the round.
         v.mode = SessionMode::kAgent;
         v.roundCompleted = true;
         c.menu.Shown();
         v.composer = {true, 9};
         v.composerKind = "traecli";
         v.visible = kComposerScreen;
       },
       true, {true, CandidateReason::kReady, CandidateCard::kRound, emptyRound, "claude_hook:last_assistant_message"}},
      {"a screen older than the round",
       [](WaitingView& v, SessionCards&) { v.visibleVersion = v.roundStartVersion; },
       true, {false, CandidateReason::kStaleVisibleSnapshot}},
      {"a newer screen that still shows what the round started from",
       [](WaitingView& v, SessionCards&) { v.visible = kBaseline; },
       true, {false, CandidateReason::kStaleVisibleSnapshot}},
      {"the round's reply read off the screen",
       [](WaitingView&, SessionCards&) {},
       true, {true, CandidateReason::kReady, CandidateCard::kRound, kShellReply, kSource}},
      {"the reply the card already shows",
       [](WaitingView&, SessionCards& c) {
         // The duplicate check goes by the hash of the text the engine reads, so it can answer
         // only after the screen has been read.
         WriteCard(c, {.content = kShellReply, .hash = NotifyContentHash(kShellReply)});
       },
       true, {false, CandidateReason::kDuplicateHash}},
      {"a reply that needs more of the screen",
       [](WaitingView& v, SessionCards&) { Unplaced(v); },
       true, {false, CandidateReason::kNeedsMoreSnapshot}},
      {"no engine to read a reply with",
       [](WaitingView&, SessionCards&) {},
       false, {false, CandidateReason::kEmptyContent}},
  };
  RunCases(cases, [](SessionCards& c, const WaitingView& v, CardEngine* e) { return WaitingCardCandidate(c, v, e); });
}

TEST(WaitingCardCandidate, AMenuCardRecordsWhetherAMenuIsOpen) {
  ScreenCardEngine engine;
  WaitingView view = ShellView();
  SessionCards cards;
  view.menu = Menu("ti_1", "Allow this command?");
  // Composing is not free of side effects: this call also marks the menu as up in the cards, and
  // the second call below depends on that.
  ASSERT_TRUE(WaitingCardCandidate(cards, view, &engine).ready);
  EXPECT_TRUE(cards.menu.Active());

  // The menu is gone and the composer shows: the card says the choice is over.
  view.menu.reset();
  view.visible = kComposerScreen;
  view.composer = {true, 9};
  view.composerKind = "traecli";
  // The same cards are passed again. The flag left by the first call is what tells this screen
  // from an ordinary reply, and composing the closing card clears it.
  const WaitingCandidate closed = WaitingCardCandidate(cards, view, &engine);
  ASSERT_TRUE(closed.ready);
  EXPECT_EQ(closed.content, kCardMenuClosedText);
  EXPECT_FALSE(cards.menu.Active());

  // Once ended, the same screen is an ordinary reply again.
  WriteCard(cards, {.content = closed.content, .hash = closed.hash});
  // With the flag cleared, the closing text must not come a second time from an unchanged screen.
  // What the reply is instead does not matter here, so only the difference is checked.
  EXPECT_NE(WaitingCardCandidate(cards, view, &engine).content, kCardMenuClosedText);
}

TEST(WaitingCardCandidate, TheCurrentCardKeepsItsLongerText) {
  ScreenCardEngine engine;
  const WaitingView view = ShellView();
  SessionCards cards;
  // The reply on the screen is the beginning of this text, which has three more rows. Replacing it
  // would take rows away from a card that already showed them.
  const std::string longer = std::string(kShellReply) + "\nsrc/a.cpp\nsrc/b.cpp\nsrc/c.cpp";
  WriteCard(cards, {.id = "om_1", .content = longer});
  const WaitingCandidate c = WaitingCardCandidate(cards, view, &engine);
  ASSERT_TRUE(c.ready);
  EXPECT_EQ(c.content, longer) << "a clearly shorter version of the card's text";
}

TEST(FallbackCandidate, TheReplyWithoutWaitingForMoreOfTheScreen) {
  const std::vector<Case> cases = {
      {"a card held back until the session has a chat",
       [](WaitingView& v, SessionCards& c) {
         // The chat check holds for the fallback as well, so a session without a chat does not get
         // a card by this way round.
         c.settings.requireLarkChat = true;
         v.chatID = "";
       },
       true, {false, CandidateReason::kWaitingForLarkChat}},
      {"a screen older than the round",
       [](WaitingView& v, SessionCards&) { v.visibleVersion = 1; },
       true, {false, CandidateReason::kStaleVisibleSnapshot}},
      {"no engine", [](WaitingView&, SessionCards&) {}, false, {false, CandidateReason::kEmptyContent}},
      {"the reply, named a fallback of its screen",
       [](WaitingView&, SessionCards&) {},
       true, {true, CandidateReason::kReady, CandidateCard::kRound, kShellReply, "headless:buffer:fallback"}},
      {"a screen without a source",
       [](WaitingView& v, SessionCards&) { v.visibleSource = " "; },
       true, {true, CandidateReason::kReady, CandidateCard::kRound, kShellReply, "fallback"}},
      {"the reply the card already shows",
       [](WaitingView&, SessionCards& c) {
         // The hash covers the text and not the source, so the same reply is a duplicate although
         // the fallback names its source differently.
         WriteCard(c, {.content = kShellReply, .hash = NotifyContentHash(kShellReply)});
       },
       true, {false, CandidateReason::kDuplicateHash}},
      {"rows the engine cannot place",
       [](WaitingView& v, SessionCards&) { Unplaced(v); },
       true, {false, CandidateReason::kEmptyContent}},
  };
  // The same views as for the waiting card, with two differences to note: rows that cannot be
  // placed give kEmptyContent here instead of kNeedsMoreSnapshot, and the source gets the suffix
  // "fallback", without a colon when the screen's source is blank.
  RunCases(cases, [](SessionCards& c, const WaitingView& v, CardEngine* e) { return FallbackCandidate(c, v, e); });
}

TEST(FallbackTailCandidate, TheScreensLastRowsOnceTheRoundShowsOnIt) {
  ScreenCardEngine engine;
  SessionCards cards;
  WaitingView view = ShellView();
  const WaitingCandidate tail = FallbackTailCandidate(cards, view, &engine);
  ASSERT_TRUE(tail.ready);
  EXPECT_EQ(tail.card, CandidateCard::kRound);
  // The check is for one row of the output and not for the full text, so it does not depend on how
  // many rows the tail takes.
  EXPECT_NE(tail.content.find("common"), std::string::npos) << tail.content;
  EXPECT_EQ(tail.snapshotSource, "headless:buffer:tail_fallback");
  EXPECT_EQ(tail.hash, NotifyContentHash(tail.content));

  // The same text again: only a card that still looks running takes it.
  WriteCard(cards, {.content = tail.content, .hash = tail.hash});
  // The stored hash equals the new one and the card does not look running, so sending it again
  // would change nothing.
  EXPECT_FALSE(FallbackTailCandidate(cards, view, &engine).ready);
  // Output resumed and a running marker went out with the same text.
  (void)cards.current.TakeRunningMarkerVersion(tail.content);
  // The text is still the same, but the marker made the card look running. It needs this update to
  // look finished, so the duplicate check gives way.
  EXPECT_TRUE(FallbackTailCandidate(cards, view, &engine).ready);

  // Nothing without an engine, or before the round's input shows on the screen.
  EXPECT_FALSE(FallbackTailCandidate(cards, view, nullptr).ready);
  // "make release" is nowhere on the screen, so its rows may belong to what came before the input
  // and must not be sent as its result.
  view.lastInput = "make release";
  const WaitingCandidate early = FallbackTailCandidate(cards, view, &engine);
  EXPECT_FALSE(early.ready);
  // kNone tells the caller that this fallback has no reason of its own to report.
  EXPECT_EQ(early.reason, CandidateReason::kNone) << "the earlier reason stands";
  // Output that came after the input counts as the round under way.
  view.roundOutput = "release built";
  EXPECT_TRUE(FallbackTailCandidate(cards, view, &engine).ready);
}

TEST(EmptyRoundCandidate, OnlyARunningCurrentCardEndsEmpty) {
  // The three conditions are a running card, a current id that is not blank, and a card that is
  // not frozen. The last three rows each break one of them.
  struct Row {
    const char* name;
    bool running;
    const char* current;
    bool frozen;
    bool want;
  };
  const Row rows[] = {
      {"a running current card", true, "om_1", false, true},
      {"a card that already looks waiting", false, "om_1", false, false},
      {"no current card", true, "  ", false, false},
      {"a frozen card", true, "om_1", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionCards cards;
    WriteCard(cards, {.id = r.current, .running = r.running});
    // Freezing goes by the card's id, so the card has to be written first.
    if (r.frozen) cards.Freeze(r.current);
    WaitingView view = ShellView();
    // The view has a menu to show that the empty-round card takes it along and does not lose it.
    view.menu = Menu("ti_2", "Continue?");
    const WaitingCandidate c = EmptyRoundCandidate(cards, view);
    ASSERT_EQ(c.ready, r.want);
    if (!c.ready) continue;
    EXPECT_EQ(c.content, kCardEmptyRoundText);
    // The menu's id is left out of the hash although the card carries a menu, unlike for a menu
    // card.
    EXPECT_EQ(c.hash, NotifyContentHash(kCardEmptyRoundText));
    EXPECT_EQ(c.snapshotSource, kSource);
    ASSERT_TRUE(c.interaction.has_value());
    EXPECT_EQ(c.interaction->ID, "ti_2");
  }
}

TEST(PickWaitingCandidate, LooserFallbacksFollowInTurnAndAreLogged) {
  ScreenCardEngine engine;
  // Each block starts from its own copy of the view, so the changes of one do not reach the next.
  auto unplaced = [] {
    WaitingView v = ShellView();
    Unplaced(v);
    return v;
  };
  // Capturing is switched on for the whole process. Taking the captured lines also empties the
  // buffer, and the take that follows clears out lines from earlier.
  log::SetCaptureForTesting(true);
  (void)log::TakeCapturedForTesting();
  {
    SCOPED_TRACE("the waiting card itself");
    SessionCards cards;
    // The last argument is the version that the log lines name: 7 here, "version=7" below.
    const WaitingCandidate c = PickWaitingCandidate(cards, ShellView(), &engine, 7);
    EXPECT_TRUE(c.ready);
    EXPECT_EQ(c.snapshotSource, kSource);
    // A candidate found at the first try must not leave a line about a fallback.
    EXPECT_EQ(log::TakeCapturedForTesting().find("fallback"), std::string::npos);
  }
  {
    SCOPED_TRACE("nothing on the screen and no card: the first reason stands");
    SessionCards cards;
    const WaitingCandidate c = PickWaitingCandidate(cards, unplaced(), &engine, 7);
    EXPECT_FALSE(c.ready);
    // WaitingCardCandidate gives kNeedsMoreSnapshot for this view and FallbackCandidate gives
    // kEmptyContent; the latter is what comes back when the looser fallbacks find nothing either.
    EXPECT_EQ(c.reason, CandidateReason::kEmptyContent);
  }
  {
    SCOPED_TRACE("a running card ends with the empty-round text");
    SessionCards cards;
    // Compared with the block above, the only change is a running card with an id. That is what
    // EmptyRoundCandidate asks for, so the round ends with a text instead of a card that looks
    // running for good.
    WriteCard(cards, {.id = "om_1", .running = true});
    const WaitingCandidate c = PickWaitingCandidate(cards, unplaced(), &engine, 7);
    ASSERT_TRUE(c.ready);
    EXPECT_EQ(c.content, kCardEmptyRoundText);
    const std::string logged = log::TakeCapturedForTesting();
    EXPECT_NE(logged.find("waiting notification empty completion ready session=sess-1 version=7 message=om_1"),
              std::string::npos)
        << logged;
  }
  {
    SCOPED_TRACE("the screen's tail once output followed the input");
    SessionCards cards;
    WaitingView v = unplaced();
    // This output is what makes the tail usable, since the input itself is not on the screen.
    // There is no current card in this block, so the empty-round text could not have been the
    // answer.
    v.roundOutput = "build finished at 10:42\r\n";
    const WaitingCandidate c = PickWaitingCandidate(cards, v, &engine, 7);
    ASSERT_TRUE(c.ready);
    EXPECT_EQ(c.snapshotSource, std::string(kSource) + ":tail_fallback");
    const std::string logged = log::TakeCapturedForTesting();
    EXPECT_NE(logged.find("waiting notification tail fallback ready session=sess-1 version=7"), std::string::npos)
        << logged;
  }
  {
    SCOPED_TRACE("a card waiting for its chat tries no fallback");
    SessionCards cards;
    cards.settings.requireLarkChat = true;
    WaitingView v = unplaced();
    v.chatID = "";
    const WaitingCandidate c = PickWaitingCandidate(cards, v, &engine, 7);
    EXPECT_FALSE(c.ready);
    EXPECT_EQ(c.reason, CandidateReason::kWaitingForLarkChat);
  }
  // Switched off again so that later tests log as usual.
  log::SetCaptureForTesting(false);
}

TEST(StartupFallbackCandidate, TheStartingCardWithTheMenuOfItsScreen) {
  struct Row {
    const char* name;
    std::function<void(WaitingView&, SessionCards&)> given;
    bool ready;
    std::string messageID = "";
    int64_t updateNo = 0;
    // The default covers the rows that keep the view's own source; the row with an empty source
    // overrides it with the bare suffix.
    std::string source = "headless:buffer:startup_fallback";
    std::string interaction = "";
  };
  const Row rows[] = {
      {"a card held back until the session has a chat",
       [](WaitingView& v, SessionCards& c) {
         c.settings.requireLarkChat = true;
         v.chatID = "";
       },
       false},
      {"the first start-up card",
       [](WaitingView&, SessionCards& c) { c.startup.Completed("", true, 2); },
       true, "", 2},
      {"the start-up card that was sent is updated",
       [](WaitingView&, SessionCards& c) {
         // The sent card had update number 2, so the candidate names its id and asks for number 3.
         // In the row before, no card was sent, and number 2 is used as it stands.
         c.startup.FallbackSent("om_start", "", "", true, 2);
       },
       true, "om_start", 3},
      {"a screen without a source",
       [](WaitingView& v, SessionCards&) { v.visibleSource = ""; },
       true, "", 0, "startup_fallback"},
      {"the card already says the agent is starting",
       [](WaitingView&, SessionCards& c) { c.startup.Completed(kCardStartingText, false, 0); },
       false},
      {"a menu on the starting screen makes it new",
       [](WaitingView& v, SessionCards& c) {
         // The starting text is already on the card, which by itself gives no candidate, as the
         // row above shows. The menu's id goes into the hash, so the card counts as new and can
         // offer the menu.
         c.startup.Completed(kCardStartingText, false, 0);
         v.menu = Menu("ti_3", "Trust this folder?");
       },
       true, "", 0, "headless:buffer:startup_fallback", "ti_3"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WaitingView view = ShellView();
    SessionCards cards;
    // Runs before the case's own change, which then acts on a start that is already under way. The
    // owner given here is the one the candidate mentions further down.
    cards.startup.BeginAgentStart("ou_owner");
    r.given(view, cards);
    const WaitingCandidate c = StartupFallbackCandidate(cards, view);
    ASSERT_EQ(c.ready, r.ready);
    if (!c.ready) {
      // Even the row without a chat gives kNone, where WaitingCardCandidate and FallbackCandidate
      // would name the missing chat.
      EXPECT_EQ(c.reason, CandidateReason::kNone);
      continue;
    }
    EXPECT_EQ(c.card, CandidateCard::kStartup);
    EXPECT_EQ(c.content, kCardStartingText);
    // For rows without a menu the appended id is empty, and the hash is that of the starting text
    // alone.
    EXPECT_EQ(c.hash, NotifyContentHash(std::string(kCardStartingText) + r.interaction));
    EXPECT_EQ(c.messageID, r.messageID);
    EXPECT_EQ(c.updateNo, r.updateNo);
    EXPECT_EQ(c.mentionOpenID, "ou_owner");
    EXPECT_EQ(c.snapshotSource, r.source);
    EXPECT_EQ(c.interaction ? c.interaction->ID : "", r.interaction);
  }
}

TEST(VisibleSnapshotStale, TheScreenAtHandAgainstTheRoundsStart) {
  struct Row {
    const char* name;
    const char* input;
    const char* visible;
    int64_t visibleVersion;
    const char* start;
    int64_t startVersion;
    bool want;
  };
  // The first two rows have screen version 1 against round version 5 and still are not stale, so a
  // missing input or a blank screen decides before the versions are compared. A newer version
  // alone is not enough either: version 6 with "old rows" and trailing white space still counts as
  // the screen the round started from.
  const Row rows[] = {
      {"no input: nothing to be stale against", "", "new rows", 1, "old rows", 5, false},
      {"a blank screen", "make", " \n ", 1, "old rows", 5, false},
      {"a screen older than the round", "make", "new rows", 4, "old rows", 5, true},
      {"the screen the round started from", "make", "old rows", 5, "old rows", 5, true},
      {"a newer screen with the same rows", "make", "old rows  \n", 6, "old rows", 5, true},
      {"a newer screen with new rows", "make", "old rows\nnew rows", 6, "old rows", 5, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(VisibleSnapshotStale(r.input, r.visible, r.visibleVersion, r.start, r.startVersion), r.want) << r.name;
  }
}

TEST(LogNotReady, OnceForEachVersionAndReason) {
  // The cards remember what was logged last, so the same object has to be used for all three
  // calls.
  SessionCards cards;
  const WaitingView view = ShellView();
  log::SetCaptureForTesting(true);
  (void)log::TakeCapturedForTesting();
  LogNotReady(cards, view, 7, CandidateReason::kStaleVisibleSnapshot);
  const std::string first = log::TakeCapturedForTesting();
  // The first version is the argument and notify_version comes from the view; both are 7 here.
  // Status and live come from the view as well.
  EXPECT_NE(first.find("waiting notification not ready session=sess-1 version=7 reason=stale_visible_snapshot "
                       "status=waiting live=true notify_version=7"),
            std::string::npos)
      << first;
  // The capture was emptied by the take above, so an empty result means that this call wrote
  // nothing. Without that rule, a card that waits would log the same line at each check.
  LogNotReady(cards, view, 7, CandidateReason::kStaleVisibleSnapshot);
  EXPECT_EQ(log::TakeCapturedForTesting(), "") << "the same reason again";
  // The version is still 7 and only the reason differs, which is enough for a new line.
  LogNotReady(cards, view, 7, CandidateReason::kNeedsMoreSnapshot);
  EXPECT_NE(log::TakeCapturedForTesting().find("reason=needs_more_snapshot"), std::string::npos);
  log::SetCaptureForTesting(false);
}

TEST(CurrentReplyText, TheHooksMessageBeforeTheScreen) {
  ScreenCardEngine engine;
  const WaitingView view = ShellView();
  // An empty hook message sends the call on to the screen, read with the round that the view
  // describes.
  EXPECT_EQ(CurrentReplyText(&engine, view.Round(), "", SessionMode::kShell, "claude"), kShellReply);
  // The hook's message needs no engine; it is trimmed and used as it is, although the view has a
  // reply on its screen.
  EXPECT_EQ(CurrentReplyText(nullptr, view.Round(), " Done. ", SessionMode::kShell, "claude"), "Done.");
  EXPECT_EQ(CurrentReplyText(nullptr, view.Round(), "", SessionMode::kShell, "claude"), "") << "no engine reads the screen";
  // A raw-output request keeps the text as the agent's screen shows it.
  EXPECT_EQ(CleanReplyForAgent(&engine, "/c", SessionMode::kAgent, "codex", "kept as it is"), "kept as it is");
  // Without an engine there is nothing to clean with, so the text passes through unchanged for an
  // ordinary input too.
  EXPECT_EQ(CleanReplyForAgent(nullptr, "hi", SessionMode::kAgent, "codex", "kept as it is"), "kept as it is");
}

}  // namespace
}  // namespace kivo::cards
