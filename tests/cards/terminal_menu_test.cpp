// The menu a card offers, on its own: when the output asks for a probe of the
// screen, what the next card carries, which choice of the owner still answers
// it, taking a choice exactly once, and the flags a typed choice sets.

#include "cards/terminal_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/strings.h"
#include "common/timer.h"

namespace kivo::cards {
namespace {

using namespace std::chrono_literals;

// The menu the tests offer. Only the id, the fingerprint and the round number vary, so a test can
// change one of them and see which comparison reacts. MessageID stays unset: Offer and Bind tie a
// menu to a card. The two options carry different keys, a carriage return and the arrow-down
// sequence, so a test can tell which one was taken.
screen::TerminalInteraction Menu(const std::string& id, const std::string& fingerprint, int64_t notifyVersion) {
  screen::TerminalInteraction m;
  m.ID = id;
  m.Kind = "terminal_menu";
  m.Title = "Allow this command?";
  m.Fingerprint = fingerprint;
  m.NotifyVersion = notifyVersion;
  m.Options = {{"opt_1", "Yes", "", "\r", true}, {"opt_2", "No", "", "\x1b[B", true}};
  return m;
}

// A timer that will not fire while a test runs: the menu only keeps its handle.
Timer LongTimer(TimerService& timers) {
  return timers.After(1h, [] {});
}

TEST(TerminalMenuProbe, OutputThatHintsAtAMenuAsksForOneProbe) {
  // Three of these make 180 bytes, more than the tail holds: the next test fills the tail with 162
  // bytes in all. That pushes an earlier "select" out completely.
  const std::string plain(60, 'x');
  struct Step {
    std::string bytes;
    bool due;
  };
  struct Case {
    const char* name;
    bool active;
    std::vector<Step> steps;
  };
  // The steps of a case run on one menu, so the tail carries over: "Sel" and then "ECT a model"
  // join to "select a model". When 180 plain bytes push "select" out, that write is still due and
  // the empty check after it is not, so the hint is looked for before the old bytes are cut off.
  const std::vector<Case> cases = {
      {"plain output", false, {{"compiling...\r\n", false}, {"", false}}},
      {"a footer's word in any case", false, {{"Press ENTER to confirm", true}}},
      {"the word for choosing", false, {{"请选择模型", true}}},
      {"the arrow rows are marked with", false, {{"\xe2\x86\x91/\xe2\x86\x93 to move", true}}},
      {"a word split over two writes", false, {{"Sel", false}, {"ECT a model", true}}},
      {"the tail alone, checked again", false, {{"select", true}, {"", true}}},
      {"a hint that left the tail", false, {{"select", true}, {plain + plain + plain, true}, {"", false}}},
      {"a menu already up, without hints", true, {{"redraw", true}, {"", true}}},
      {"an empty check with nothing seen", false, {{"", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalMenu menu;
    if (c.active) menu.Shown();
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.bytes);
      EXPECT_EQ(menu.OutputSeen(s.bytes), s.due);
    }
  }
}

TEST(TerminalMenuProbe, TheTailKeepsTheLastBytesLowerCased) {
  TerminalMenu menu;
  std::string all;
  // 6, 100, 16 and 40 bytes, 162 together. The check after each write covers a tail that is still
  // filling as well as one that has been cut.
  const std::vector<std::string> writes = {"Hello ", std::string(100, 'A'), "Choose A Model: ", std::string(40, 'Z')};
  for (const std::string& bytes : writes) {
    (void)menu.OutputSeen(bytes);
    all += bytes;
    const std::string lower = ToLowerASCII(all);
    // While less has been written than the tail holds, keep is the whole length and substr starts
    // at 0. Without the min, the subtraction of unsigned sizes would wrap around.
    const size_t keep = std::min(lower.size(), TerminalMenu::kProbeTailBytes);
    EXPECT_EQ(menu.ProbeTail(), lower.substr(lower.size() - keep));
  }
  // Proves that the loop did reach the limit; otherwise the cutting could go untested.
  EXPECT_EQ(menu.ProbeTail().size(), TerminalMenu::kProbeTailBytes);
}

TEST(TerminalMenuProbe, AnArmedProbeIsNotArmedTwiceAndEndsWithTheSession) {
  TimerService timers;
  TerminalMenu menu;
  ASSERT_TRUE(menu.OutputSeen("select a model"));
  const Timer armed = LongTimer(timers);
  menu.ProbeArmed(armed);
  EXPECT_TRUE(menu.ProbePending());
  // More hints while it waits: the armed probe covers them.
  EXPECT_FALSE(menu.OutputSeen("press enter"));
  EXPECT_FALSE(menu.OutputSeen(""));

  // Its screen came back: the hints still in the tail ask for the next one.
  menu.ProbeFinished();
  EXPECT_FALSE(menu.ProbePending());
  EXPECT_TRUE(menu.OutputSeen(""));

  // The session ends with a probe armed: the timer is stopped, not only dropped.
  const Timer last = LongTimer(timers);
  menu.ProbeArmed(last);
  // This handle and the one the menu keeps stand for the same timer. It has to be active before
  // StopProbe, or the false after it would prove nothing.
  ASSERT_TRUE(last.Active());
  menu.StopProbe();
  EXPECT_FALSE(last.Active());
  EXPECT_FALSE(menu.ProbePending());
}

TEST(TerminalMenuState, TheFlagsOfATypedChoiceAndOfAClosedMenu) {
  struct Case {
    const char* name;
    void (*events)(TerminalMenu&);
    bool active;
    bool selecting;
    bool pending;
  };
  // The expected values are Active, Selecting and whether a menu is pending. The flag and the
  // offer are separate: Closed clears the flag and keeps the offer, DropPending does the reverse,
  // and Dismissed clears both. SelectionBegins sets Active even without a Shown before it.
  const std::vector<Case> cases = {
      {"nothing seen", [](TerminalMenu&) {}, false, false, false},
      {"a screen shows a menu", [](TerminalMenu& m) { m.Shown(); }, true, false, false},
      {"a choice is being typed", [](TerminalMenu& m) { m.SelectionBegins(); }, true, true, false},
      {"a typed choice ended: the menu stays up until a screen says otherwise",
       [](TerminalMenu& m) {
         m.SelectionBegins();
         m.SelectionEnds();
       },
       true, false, false},
      {"a card said the menu is over: the offered menu stays",
       [](TerminalMenu& m) {
         m.Shown();
         (void)m.Offer(Menu("ti_1", "fp1", 3), "om_1");
         m.Closed();
       },
       false, false, true},
      {"the composer is back",
       [](TerminalMenu& m) {
         m.Shown();
         (void)m.Offer(Menu("ti_1", "fp1", 3), "om_1");
         m.Dismissed();
       },
       false, false, false},
      {"new input drops the offered menu, not the flag",
       [](TerminalMenu& m) {
         m.Shown();
         (void)m.Offer(Menu("ti_1", "fp1", 3), "om_1");
         m.DropPending();
       },
       true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalMenu menu;
    c.events(menu);
    EXPECT_EQ(menu.Active(), c.active);
    EXPECT_EQ(menu.Selecting(), c.selecting);
    EXPECT_EQ(menu.Pending().has_value(), c.pending);
  }
}

TEST(TerminalMenuOffer, TheNextCardCarriesTheMenuBoundToItsCard) {
  TerminalMenu menu;
  // The card id is trimmed before it is stored, so the returned menu and Pending both name "om_1".
  std::optional<screen::TerminalInteraction> offered = menu.Offer(Menu("ti_1", "fp1", 3), "  om_1\n");
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->MessageID, "om_1");
  ASSERT_TRUE(menu.Pending().has_value());
  EXPECT_EQ(menu.Pending()->MessageID, "om_1");

  // A card composed before it is sent keeps the card that offers this menu.
  offered = menu.Offer(Menu("ti_1", "fp1", 3), "");
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->MessageID, "om_1");
  // Another menu on a card without an id is bound to none yet.
  offered = menu.Offer(Menu("ti_2", "fp2", 3), "");
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->MessageID, "");
  EXPECT_EQ(menu.Pending()->ID, "ti_2");

  // No menu found: none is offered any more.
  EXPECT_FALSE(menu.Offer(std::nullopt, "om_1").has_value());
  EXPECT_FALSE(menu.Pending().has_value());
}

TEST(TerminalMenuOffer, ACardSentLaterIsBoundOnlyToTheMenuItCarried) {
  struct Case {
    const char* name;
    std::optional<screen::TerminalInteraction> carried;
    std::string messageID;
    std::string bound;
  };
  const std::vector<Case> cases = {
      {"the menu it carried", Menu("ti_1", "fp1", 3), " om_5 ", "om_5"},
      {"another menu", Menu("ti_2", "fp2", 3), "om_5", ""},
      {"no card id", Menu("ti_1", "fp1", 3), "  ", ""},
      {"a card without a menu", std::nullopt, "om_5", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalMenu menu;
    (void)menu.Offer(Menu("ti_1", "fp1", 3), "");
    // The menu was offered with an empty card id, so a bound id can come only from this call. A
    // refused Bind leaves that id empty and keeps the menu pending.
    menu.Bind(c.carried, c.messageID);
    ASSERT_TRUE(menu.Pending().has_value());
    EXPECT_EQ(menu.Pending()->MessageID, c.bound);
  }
  TerminalMenu none;
  none.Bind(Menu("ti_1", "fp1", 3), "om_5");
  EXPECT_FALSE(none.Pending().has_value()) << "binding offers nothing";
}

TEST(TerminalMenuOffer, AMenuOnTheScreenIsNewUntilACardOffersItInThisRound) {
  struct Case {
    const char* name;
    std::optional<screen::TerminalInteraction> offered;
    std::optional<screen::TerminalInteraction> onScreen;
    int64_t notifyVersion;
    bool isNew;
  };
  // The round asked about is 3 in all rows. A menu counts as already offered when both the
  // fingerprint and the round match: fp9 against fp1 is new although the id is still ti_1, and fp1
  // offered in round 2 is new again in round 3.
  const std::vector<Case> cases = {
      {"no menu on the screen", Menu("ti_1", "fp1", 3), std::nullopt, 3, false},
      {"nothing offered yet", std::nullopt, Menu("ti_1", "fp1", 3), 3, true},
      {"the menu the card offers", Menu("ti_1", "fp1", 3), Menu("ti_1", "fp1", 3), 3, false},
      {"the cursor moved", Menu("ti_1", "fp1", 3), Menu("ti_1", "fp9", 3), 3, true},
      {"offered in an earlier round", Menu("ti_1", "fp1", 2), Menu("ti_1", "fp1", 3), 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalMenu menu;
    (void)menu.Offer(c.offered, "om_1");
    EXPECT_EQ(menu.NewOnScreen(c.onScreen, c.notifyVersion), c.isNew);
  }
}

TEST(TerminalMenuChoice, OnlyAChoiceOnTheOfferedMenuOfThisRoundAnswersIt) {
  struct Case {
    const char* name;
    bool offered;
    std::string boundTo;
    std::string interactionID;
    std::string messageID;
    int64_t notifyVersion;
    bool answers;
  };
  // The menu id and the round have to match, while the card id is compared only if both sides have
  // one: a choice that names no card, or a menu offered without one, is accepted. A menu of round
  // 3 asked for in round 4 gets null.
  const std::vector<Case> cases = {
      {"the card that offers it", true, "om_1", "ti_1", "om_1", 3, true},
      {"ids with spaces around", true, "om_1", " ti_1\n", "  om_1 ", 3, true},
      {"a choice naming no card", true, "om_1", "ti_1", "", 3, true},
      {"a menu not yet bound to a card", true, "", "ti_1", "om_7", 3, true},
      {"another card", true, "om_1", "ti_1", "om_2", 3, false},
      {"another menu", true, "om_1", "ti_2", "om_1", 3, false},
      {"an earlier round's menu", true, "om_1", "ti_1", "om_1", 4, false},
      {"nothing offered", false, "om_1", "ti_1", "om_1", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalMenu menu;
    if (c.offered) (void)menu.Offer(Menu("ti_1", "fp1", 3), c.boundTo);
    const screen::TerminalInteraction* answered = menu.Answered(c.interactionID, c.messageID, c.notifyVersion);
    EXPECT_EQ(answered != nullptr, c.answers);
    if (answered) {
      EXPECT_EQ(answered->ID, "ti_1");
      EXPECT_EQ(answered->Fingerprint, "fp1");
    }
  }
}

TEST(TerminalMenuChoice, AChoiceIsTakenOnceUntilItIsHandedBack) {
  TerminalMenu menu;
  ASSERT_TRUE(menu.Offer(Menu("ti_1", "fp1", 3), "om_1").has_value());

  // An option the menu does not have takes nothing.
  EXPECT_FALSE(menu.Take("opt_9").has_value());
  ASSERT_TRUE(menu.Pending().has_value());
  // A failed Take has to leave both the offer and the consumed id as they were, or a wrong option
  // id would use up the menu.
  EXPECT_EQ(menu.Consumed(), "");

  // Take trims the option id, returns the option with the keys to type, clears Pending and
  // remembers the menu's id in Consumed.
  const std::optional<screen::TerminalInteractionOption> chosen = menu.Take(" opt_2 ");
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->Label, "No");
  EXPECT_EQ(chosen->Input, "\x1b[B");
  EXPECT_EQ(menu.Consumed(), "ti_1");
  EXPECT_FALSE(menu.Pending().has_value());
  // A second answer to the same card finds nothing to take.
  EXPECT_EQ(menu.Answered("ti_1", "om_1", 3), nullptr);
  EXPECT_FALSE(menu.Take("opt_1").has_value());

  // The same menu still on the screen is not offered again, even after new input.
  EXPECT_FALSE(menu.Offer(Menu("ti_1", "fp1", 3), "om_1").has_value());
  menu.DropPending();
  // The card id differs from the one that was answered, so what blocks this offer is the consumed
  // menu and not its card.
  EXPECT_FALSE(menu.Offer(Menu("ti_1", "fp1", 3), "om_2").has_value());
  EXPECT_FALSE(menu.Pending().has_value());
  // Another menu is.
  EXPECT_TRUE(menu.Offer(Menu("ti_2", "fp2", 3), "om_2").has_value());

  // Handing back another menu's choice, or none, changes nothing.
  for (const char* other : {"ti_2", "", "  "}) {
    menu.Returned(other);
    EXPECT_EQ(menu.Consumed(), "ti_1") << other;
  }
  // The keys could not be typed: the menu is offered again.
  menu.Returned(" ti_1 ");
  EXPECT_EQ(menu.Consumed(), "");
  const std::optional<screen::TerminalInteraction> again = menu.Offer(Menu("ti_1", "fp1", 3), "om_2");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->MessageID, "om_2");
}

TEST(TerminalMenuAgentContext, TheLastContextSeenStandsUntilTheScreenShowsNone) {
  TerminalMenu menu;
  EXPECT_FALSE(menu.LastAgentContext().has_value());
  menu.AgentContextSeen(screen::TerminalAgentContext{"~/svc", "gpt-5", "High"});
  ASSERT_TRUE(menu.LastAgentContext().has_value());
  EXPECT_EQ(menu.LastAgentContext()->Directory, "~/svc");
  EXPECT_EQ(menu.LastAgentContext()->Model, "gpt-5");
  EXPECT_EQ(menu.LastAgentContext()->Reasoning, "High");
  // The flags and offers of the menu leave it alone.
  menu.Dismissed();
  menu.DropPending();
  EXPECT_TRUE(menu.LastAgentContext().has_value());
  // An empty context is a result too: it clears what was stored instead of being ignored.
  menu.AgentContextSeen(std::nullopt);
  EXPECT_FALSE(menu.LastAgentContext().has_value());
}

}  // namespace
}  // namespace kivo::cards
