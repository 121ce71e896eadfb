// The current card's markers on views alone: the running and waiting looks of
// a current card, none without one or without a notifier that marks cards, and
// the checks that keep a marker built earlier off a frozen or newer card.

#include "cards/card_markers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "card_states.h"
#include "cards/card_text.h"

namespace kivo::cards {
namespace {

// The first flag says there is a notifier, the second that it marks cards. Tables below switch
// them off in turn, and {true, false} gives no marker just as {false, false} does.
constexpr MarkerNotifier kMarks{true, true};

// Returned by value, so a case may change its view without touching the next one's. The hook
// message stays unset here, which lets the cases about a card without a text decide whether there
// is anything to fall back on.
WaitingView View() {
  WaitingView v;
  v.sessionID = "sess-1";
  v.chatID = "oc_chat";
  v.status = "running";
  v.live = true;
  v.agentKind = "claude";
  return v;
}

// The card written last at patch version 10, the chat's update 4 of it: om_1
// with the round's reply unless the case says otherwise (a blank id: none).
SessionCards CurrentCard(const std::string& id = "om_1", const std::string& content = "the round's reply",
                         bool running = false) {
  SessionCards c;
  // Version 10 is the baseline the tests count from: a marker that is made moves it to 11, a
  // refused one leaves it at 10.
  testing::WriteCard(c, {.id = id, .content = content, .running = running, .updateNo = 4, .patchVersion = 10});
  // Switched on for the current card (checked through the markers' flag).
  (void)c.autoRefresh.Toggle(true, "", c.current.MessageID(), nullptr);
  // Gives the card an agent context, so that a marker can be seen carrying it; a card set up
  // without this call yields none.
  c.menu.AgentContextSeen(screen::TerminalAgentContext{"~/svc", "gpt-5", "High"});
  return c;
}

TEST(MarkRunning, TheCurrentCardTurnsRunningWithItsText) {
  SessionCards cards = CurrentCard();
  // The call changes the cards it is given as well as returning a marker, hence the checks on both
  // sides: the marker and the card must agree on version 11 and on running.
  const std::optional<CardMarker> m = MarkRunning(cards, View(), nullptr, kMarks);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->running);
  EXPECT_EQ(m->content, "the round's reply");
  EXPECT_EQ(m->messageID, "om_1");
  // The update number stays at 4 while the patch version moves from 10 to 11: marking a card is a
  // new write, not a new update of it.
  EXPECT_EQ(m->updateNo, 4);
  EXPECT_EQ(m->patchVersion, 11) << "a marker is a new write of the card";
  EXPECT_TRUE(m->autoRefresh);
  ASSERT_TRUE(m->agentContext.has_value());
  EXPECT_EQ(m->agentContext->Model, "gpt-5");
  EXPECT_FALSE(m->interaction.has_value());
  EXPECT_EQ(cards.current.PatchVersion(), 11);
  EXPECT_TRUE(cards.current.Running());
  EXPECT_EQ(cards.current.Content(), "the round's reply");
}

TEST(MarkRunning, NoneWithoutACardANotifierOrAText) {
  struct Row {
    const char* name;
    // Runs after the card and the view are built and before the marker is asked for, so a row
    // needs to state only what differs from a card that would be marked.
    std::function<void(WaitingView&, SessionCards&)> given;
    MarkerNotifier notifier;
    std::string want;  // the marker's text; empty: no marker
    std::string id = "om_1";  // the current card; blank: none
    std::string content = "the round's reply";
  };
  const Row rows[] = {
      {"no notifier", [](WaitingView&, SessionCards&) {}, {false, false}, ""},
      {"a notifier that never marks cards", [](WaitingView&, SessionCards&) {}, {true, false}, ""},
      {"a card held back until the session has a chat",
       [](WaitingView& v, SessionCards& c) {
         // Both halves are needed: the setting demands a chat, and the single space shows that a
         // blank chat id counts as having none.
         c.settings.requireLarkChat = true;
         v.chatID = " ";
       },
       kMarks, ""},
      {"no current card", [](WaitingView&, SessionCards&) {}, kMarks, "", ""},
      {"an agent's card without a text waits for the hook",
       [](WaitingView& v, SessionCards&) {
         // The hook message is filled in on purpose. Without it the row would pass merely because
         // there was nothing to read, not because agent mode leaves it unread.
         v.mode = SessionMode::kAgent;
         v.hookMessage = "not read in agent mode";
       },
       kMarks, "", "om_1", "  "},
      {"a card without a text takes the round's reply",
       [](WaitingView& v, SessionCards&) { v.hookMessage = " the hook's message "; }, kMarks, "the hook's message",
       "om_1", ""},
      {"a card without a text and nothing to read", [](WaitingView&, SessionCards&) {}, kMarks, "", "om_1", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionCards cards = CurrentCard(r.id, r.content);
    WaitingView view = View();
    r.given(view, cards);
    const std::optional<CardMarker> m = MarkRunning(cards, view, nullptr, r.notifier);
    EXPECT_EQ(m ? m->content : "", r.want);
    if (m) {
      // The fallback text is also written back to the card. For the hook row, \" the hook's
      // message \" is trimmed, and the card, empty before, then holds the same words as the
      // marker.
      EXPECT_EQ(cards.current.Content(), r.want) << "the card's text is what it shows now";
      continue;
    }
    // A refusal must leave no trace. Had the version moved without a write, a marker built for
    // version 10 would be taken as overtaken although nothing newer went out.
    EXPECT_EQ(cards.current.PatchVersion(), 10) << "no write, no new version";
    EXPECT_FALSE(cards.current.Running());
    EXPECT_EQ(cards.current.Content(), r.content);
  }
}

TEST(MarkWaiting, TheRunningCardTurnsWaitingWithItsMenu) {
  // Starts out running, so that the later check for not running proves a change instead of the
  // initial state.
  SessionCards cards = CurrentCard("om_1", "the round's reply", true);
  screen::TerminalInteraction menu;
  menu.ID = "ti_1";
  menu.Title = "Allow this command?";
  (void)cards.menu.Offer(menu, "om_1");
  const std::optional<CardMarker> m = MarkWaiting(cards, kMarks);
  ASSERT_TRUE(m.has_value());
  EXPECT_FALSE(m->running);
  EXPECT_EQ(m->content, "the round's reply");
  EXPECT_EQ(m->messageID, "om_1");
  EXPECT_EQ(m->patchVersion, 11);
  // The menu offered for om_1 travels with the waiting marker, whereas the running marker above,
  // made with no menu offered, has no interaction.
  ASSERT_TRUE(m->interaction.has_value());
  EXPECT_EQ(m->interaction->ID, "ti_1");
  EXPECT_FALSE(cards.current.Running());
  EXPECT_EQ(cards.current.PatchVersion(), 11);

  struct Row {
    const char* name;
    std::string id;
    std::string content;
    MarkerNotifier notifier;
  };
  const Row none[] = {
      {"no current card", "", "the round's reply", kMarks},
      {"a card without a text", "om_1", "", kMarks},
      {"no notifier", "om_1", "the round's reply", {false, false}},
      {"a notifier that never marks cards", "om_1", "the round's reply", {true, false}},
  };
  for (const Row& r : none) {
    SCOPED_TRACE(r.name);
    // Each row gets its own running card, since a successful marker would change the state the
    // next row relies on.
    SessionCards c = CurrentCard(r.id, r.content, true);
    EXPECT_FALSE(MarkWaiting(c, r.notifier).has_value());
    EXPECT_TRUE(c.current.Running());
    EXPECT_EQ(c.current.PatchVersion(), 10);
  }
}

TEST(CurrentCardMarker, WithoutACurrentCardItMakesANewOne) {
  SessionCards cards;
  // The version is the caller's and is used as given: 3 goes in and 3 comes out. The blank message
  // id together with update number 0 is what marks this as a card still to be created.
  const CardMarker m = CurrentCardMarker(cards, "正在执行中，请稍等。", 3);
  EXPECT_EQ(m.messageID, "");
  EXPECT_EQ(m.updateNo, 0);
  EXPECT_EQ(m.patchVersion, 3);
  EXPECT_EQ(m.content, "正在执行中，请稍等。");
  EXPECT_FALSE(m.agentContext.has_value());
}

// A marker keeps the card's text, and with it whether the card is still the
// running placeholder: an answer in the placeholder's words is an answer.
TEST(CurrentCardMarker, ItSaysWhetherTheCardIsStillTheRunningPlaceholder) {
  struct Row {
    const char* name;
    bool answered;  // a waiting card in the placeholder's words went out
    bool placeholder;
  };
  const Row rows[] = {{"the running card", false, true}, {"answered in its words", true, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionCards c;
    // The start hands out the patch version under which the placeholder goes out; reporting the
    // card sent with that same version ties om_1 to it.
    const RunningStart start = c.current.BeginRunning("", false, false);
    c.RunningCardSent(start.patchVersion, "om_1");
    if (r.answered) {
      testing::WriteCard(c, {.content = kCardRunningText, .running = true, .updateNo = 1, .patchVersion = 5});
    }
    // Both rows must show identical words here. Only then does the differing flag prove that it is
    // kept as state and not worked out by comparing texts.
    ASSERT_EQ(c.current.Content(), kCardRunningText);
    EXPECT_EQ(CurrentCardMarker(c, c.current.Content(), 7).placeholder, r.placeholder);
    const std::optional<CardMarker> waiting = MarkWaiting(c, kMarks);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->placeholder, r.placeholder);
    // Runs on the card just marked waiting, so the flag has to survive a turn to waiting and back
    // to running, with the text unchanged.
    const std::optional<CardMarker> running = MarkRunning(c, View(), nullptr, kMarks);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->content, kCardRunningText);
    EXPECT_EQ(running->placeholder, r.placeholder);
  }
}

TEST(MarkerStillDue, AMarkerBuiltEarlierGoesOutOnlyToTheSameWriteOfTheCurrentCard) {
  struct Row {
    const char* name;
    const char* current;
    const char* frozen;
    const char* marker;
    int64_t markerVersion;
    MarkerDue want;
  };
  // The checks have an order. The last row meets three reasons at once: om_1 is frozen, om_2 is
  // current and 9 is behind 10, yet the answer is frozen. In the third row the versions match at
  // 10, and the marker is still refused because its card is no longer current.
  const Row rows[] = {
      {"the current card at its version", "om_1", "", "om_1", 10, MarkerDue::kDue},
      {"a marker that names no version", "om_1", "", "om_1", 0, MarkerDue::kDue},
      {"a card no longer current", "om_2", "", "om_1", 10, MarkerDue::kStaleMessage},
      {"no current card: the marker's card stands", "", "", "om_1", 10, MarkerDue::kDue},
      {"a newer write overtook it", "om_1", "", "om_1", 9, MarkerDue::kStalePatch},
      {"a frozen card, whatever else", "om_2", "om_1", "om_1", 9, MarkerDue::kFrozen},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionCards cards;
    testing::WriteCard(cards, {.id = r.current, .patchVersion = 10});
    // Tests the first character, so an empty string means that nothing is frozen in this row.
    if (*r.frozen) cards.Freeze(r.frozen);
    EXPECT_EQ(MarkerStillDue(cards, r.marker, r.markerVersion), r.want);
  }
}

// A failed running marker takes the running look back only if both its message and its version
// still match the card. With the card at om_1 and version 10, a failure reported for version 9 or
// for om_0 belongs to something already replaced and must not undo the newer state.
TEST(RunningMarkerFailed, TheCardCountsAsWaitingUnlessANewerWriteCame) {
  struct Row {
    const char* name;
    const char* message;
    int64_t version;
    bool stillRunning;
  };
  const Row rows[] = {
      {"the marker's own write", "om_1", 10, false},
      {"a newer write of the card", "om_1", 9, true},
      {"another card is current", "om_0", 10, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SessionCards cards = CurrentCard("om_1", "the round's reply", true);
    RunningMarkerFailed(cards, r.message, r.version);
    EXPECT_EQ(cards.current.Running(), r.stillRunning);
  }
}

}  // namespace
}  // namespace kivo::cards
