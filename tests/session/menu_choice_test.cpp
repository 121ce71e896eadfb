// The menu a card offers is bound to that card and taken once; card actions on
// frozen or superseded cards are refused; the agent context a card header
// shows follows a pending workspace switch until the screen confirms it.

#include <gtest/gtest.h>

#include "../common/scoped_env.h"
#include "renderer_support.h"

namespace kivo::session {
namespace {

using testing::roundkit::CreateRuntime;
using testing::roundkit::RecordingCards;
using testing::roundkit::Renderer;
using Peer = RuntimeSessionTestPeer;

constexpr auto kLong = std::chrono::seconds(30);
const char kMenu[] = "Do you want to proceed?\n❯ 1. Yes\n  2. No\n\nEnter to confirm · Esc to cancel";
const char kStale[] = "该选择已失效，请刷新后重试";

// A live session that went "waiting" on a menu shown on its screen.
struct MenuSession {
  testing::ManagerEnv env;
  std::shared_ptr<RuntimeSession> rt;
  std::unique_ptr<Renderer> browser;

  MenuSession() {
    auto cards = std::make_shared<RecordingCards>();
    env.Make({.Cards = cards, .Runs = cards});
    rt = CreateRuntime(env);
    browser = std::make_unique<Renderer>(rt, false);
    browser->SetScreen(kMenu);
    EXPECT_FALSE(rt->WriteInput("x"));
    EXPECT_TRUE(rt->RequestFreshSnapshot(kLong));
    EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kWaiting);
  }
  screen::TerminalInteraction Pending() {
    auto p = Peer::PendingInteraction(*rt);
    EXPECT_TRUE(p.has_value());
    return p.value_or(screen::TerminalInteraction{});
  }
};

TEST(MenuChoice, AChoiceIsRefusedUnlessItAnswersTheMenuOfTheCurrentCard) {
  struct Case {
    const char* name;
    std::string interaction;  // "" for the pending one
    std::string option;
    std::string card;
    std::string want;  // error text, "" for success
  };
  const std::vector<Case> cases = {
      {"another menu", "ti_00000000000000000000", "opt_2", "om_card", kStale},
      {"another card than the bound one", "", "opt_2", "om_other", kStale},
      {"an option the menu lacks", "", "opt_9", "om_card", "未找到所选选项"},
      {"the bound card, ids with blanks", "", " opt_2 ", " om_card ", ""},
  };
  MenuSession s;
  const screen::TerminalInteraction menu = s.Pending();
  ASSERT_EQ(menu.Kind, "terminal_menu");
  Peer::BindInteraction(*s.rt, menu, "om_card");
  Peer::SetCards(*s.rt, "om_card", {});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.interaction.empty() ? " " + menu.ID + " " : c.interaction;
    auto got = s.rt->ConsumeTerminalInteraction(id, c.option, c.card);
    if (!c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_TRUE(Peer::PendingInteraction(*s.rt).has_value()) << "a refused choice leaves the menu offered";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->ID, "opt_2");
    EXPECT_EQ(got->Label, "No");
    EXPECT_FALSE(got->Input.empty()) << "the option carries the keys that choose it";
  }

  // Taken once: the same choice again is stale, and the same menu is not
  // offered on the next card of this round.
  auto again = s.rt->ConsumeTerminalInteraction(menu.ID, "opt_2", "om_card");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), kStale);
  EXPECT_FALSE(Peer::NotificationInteraction(*s.rt, "om_next").has_value());
  EXPECT_FALSE(Peer::PendingInteraction(*s.rt).has_value());
}

TEST(MenuChoice, AChoiceThatCouldNotBeTypedLeavesTheMenuOffered) {
  MenuSession s;
  const screen::TerminalInteraction menu = s.Pending();
  auto got = s.rt->ConsumeTerminalInteraction(menu.ID, "opt_2", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_FALSE(Peer::NotificationInteraction(*s.rt, "om_next").has_value());
  s.rt->ReturnTerminalInteraction(" " + menu.ID + " ");
  auto offered = Peer::NotificationInteraction(*s.rt, "om_next");
  ASSERT_TRUE(offered.has_value()) << "the next card offers the menu again";
  EXPECT_EQ(offered->ID, menu.ID);
  // Returning another menu's choice changes nothing.
  ASSERT_TRUE(s.rt->ConsumeTerminalInteraction(menu.ID, "opt_1", "om_next").ok());
  s.rt->ReturnTerminalInteraction("ti_00000000000000000000");
  EXPECT_FALSE(Peer::NotificationInteraction(*s.rt, "om_later").has_value());
}

TEST(MenuChoice, ACardOfAnotherStateCannotChoose) {
  struct Case {
    const char* name;
    std::string current;
    std::set<std::string> frozen;
    std::string card;
  };
  const std::vector<Case> cases = {
      {"a frozen card", "om_new", {"om_card"}, "om_card"},
      {"a card superseded by the current one", "om_new", {}, "om_card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuSession s;
    const screen::TerminalInteraction menu = s.Pending();
    Peer::SetCards(*s.rt, c.current, c.frozen);
    auto got = s.rt->ConsumeTerminalInteraction(menu.ID, "opt_1", c.card);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), kStale);
  }
}

TEST(MenuChoice, AMenuNoLongerOnTheScreenCannotBeAnswered) {
  MenuSession s;
  const screen::TerminalInteraction menu = s.Pending();
  // The agent moved on by itself: the screen shows something else now.
  s.browser->SetScreen("Do you want to proceed?\n  1. Yes\n❯ 2. No\n\nEnter to confirm · Esc to cancel");
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(kLong));
  auto got = s.rt->ConsumeTerminalInteraction(menu.ID, "opt_1", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), kStale);
}

TEST(MenuChoice, ACardComposedBeforeItIsSentKeepsTheCardThatOffersTheMenu) {
  MenuSession s;
  const screen::TerminalInteraction menu = s.Pending();
  Peer::BindInteraction(*s.rt, menu, "om_card");
  auto next = Peer::NotificationInteraction(*s.rt, "  ");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->ID, menu.ID);
  EXPECT_EQ(next->MessageID, "om_card");
  auto rebound = Peer::NotificationInteraction(*s.rt, "om_patched");
  ASSERT_TRUE(rebound.has_value());
  EXPECT_EQ(Peer::PendingInteraction(*s.rt)->MessageID, "om_patched");
  // Binding another interaction than the pending one changes nothing.
  screen::TerminalInteraction other = menu;
  other.ID = "ti_11111111111111111111";
  Peer::BindInteraction(*s.rt, other, "om_elsewhere");
  EXPECT_EQ(Peer::PendingInteraction(*s.rt)->MessageID, "om_patched");
}

TEST(NotificationAction, OnlyTheCurrentUnfrozenCardActs) {
  struct Case {
    const char* name;
    std::string current;
    std::set<std::string> frozen;
    std::string card;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"a blank id", "om_a", {"om_a"}, "  ", true},
      {"the current card", "om_a", {}, "om_a", true},
      {"another card while one is current", "om_a", {}, "om_b", false},
      {"any card while none is current", "", {}, "om_b", true},
      {"a frozen card", "", {"om_b"}, "om_b", false},
  };
  testing::ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer::SetCards(*rt, c.current, c.frozen);
    Error err = rt->ValidateNotificationAction(c.card);
    EXPECT_EQ(!err, c.allowed);
    if (err) {
      EXPECT_EQ(err.message(), "notification message is disabled");
    }
  }
}

TEST(NotificationAction, ASessionKeepsItsLatestFrozenCardsOnly) {
  // Every round freezes the card before it, for as long as the session runs.
  testing::ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  const size_t rounds = cards::kFrozenCardsKept + 200;
  for (size_t i = 0; i < rounds; ++i) Peer::Freeze(*rt, "om_" + std::to_string(i));
  Peer::Freeze(*rt, "om_" + std::to_string(rounds - 1));  // frozen again: still one entry
  EXPECT_EQ(Peer::FrozenCount(*rt), cards::kFrozenCardsKept);
  for (size_t i : {rounds - cards::kFrozenCardsKept, rounds - 1}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(rt->ValidateNotificationAction("om_" + std::to_string(i)));
  }
}

TEST(CardAgentContext, APendingWorkspaceShowsUntilTheScreenConfirmsIt) {
  kivo::testing::ScopedEnv home("HOME", "/home/u");
  const std::string header = "╭───╮\n│ >_ OpenAI Codex (v0.50.0) │\n│ model:     gpt-5-codex high │\n";
  struct Case {
    const char* name;
    std::string screen;
    std::string pending;
    std::string wantDirectory;  // "" for no context
    std::string wantPending;
  };
  const std::vector<Case> cases = {
      {"the agent is still elsewhere", header + "│ directory: ~/a │\n", "/home/u/b", "~/b", "/home/u/b"},
      {"the agent has arrived", header + "│ directory: ~/b │\n", "/home/u/b", "~/b", ""},
      {"no switch pending", header + "│ directory: ~/a │\n", "", "~/a", ""},
  };
  testing::ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pending = c.pending;
    auto got = Peer::AgentContext(*rt, c.screen, pending);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Directory, c.wantDirectory);
    EXPECT_EQ(got->Model, "gpt-5-codex");
    EXPECT_EQ(got->Reasoning, "High");
    EXPECT_EQ(pending, c.wantPending);
  }

  // A screen without a context keeps the last one only while a switch is on its way.
  std::string pending = "/home/u/c";
  auto kept = Peer::AgentContext(*rt, "$ ls\n", pending);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->Directory, "~/c");
  EXPECT_TRUE(Peer::LastAgentContext(*rt).has_value());
  pending.clear();
  EXPECT_FALSE(Peer::AgentContext(*rt, "$ ls\n", pending).has_value());
  EXPECT_FALSE(Peer::LastAgentContext(*rt).has_value());
}

TEST(MenuSelection, TheChosenRowIsTypedWithPacedArrowsAndEnterOnlyWhenTheCursorIsOnIt) {
  const std::string cursorOnNo = "Do you want to proceed?\n  1. Yes\n❯ 2. No\n\nEnter to confirm · Esc to cancel";
  struct Case {
    const char* name;
    std::string screenAfterArrow;  // what the renderer shows when the cursor is checked
    bool silent;                   // the renderer never answers
    std::vector<std::string> wantWrites;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"the cursor moved to the row", cursorOnNo, false, {"\x1b[B", "\r"}, ""},
      {"the menu did not follow", kMenu, false, {"\x1b[B"}, "菜单已变化，请刷新后重新选择"},
      {"no screen to check against", cursorOnNo, true, {"\x1b[B"}, "无法确认菜单选中项，请刷新后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MenuSession s;
    s.browser.reset();
    Renderer check(s.rt, false, c.silent);
    check.SetScreen(c.screenAfterArrow);
    auto terminal = s.env.launcher->TerminalAt(0);
    const size_t before = terminal->Writes().size();
    const int64_t version = Peer::NotifyVersion(*s.rt);
    Error err = s.rt->SubmitTerminalMenuSelection("opt_2", "No", "", "\x1b[B", true);
    EXPECT_EQ(err ? err.message() : "", c.wantError);
    const auto writes = terminal->Writes();
    EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<long>(before), writes.end()), c.wantWrites);
    // A submission starts a round (the screen asked for afterwards may show
    // the menu again and make the session wait anew).
    EXPECT_GT(Peer::NotifyVersion(*s.rt), version);
  }
}

TEST(MenuSelection, AClosedSessionTakesNoChoice) {
  MenuSession s;
  s.rt->Close();
  Error err = s.rt->SubmitTerminalMenuSelection("opt_1", "Yes", "", "", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), kStale);
}

TEST(MenuProbe, AnAgentsOutputThatHintsAtAMenuAsksForAFreshScreen) {
  // A stand-in agent: a shell that says when it is up.
  const std::string kAgent = "echo agent-''up; sh";
  struct Case {
    const char* name;
    AgentConfig agent;  // empty: a plain shell session
    std::string line;   // typed into the session
    bool wantProbe;
  };
  const std::vector<Case> cases = {
      {"an agent asking to select", {"own", "Own", "custom", kAgent}, "printf 'Sel''ect a model\\n'", true},
      {"an agent printing a plain line", {"own", "Own", "custom", kAgent}, "printf 'hel''lo\\n'", false},
      {"a shell printing the hint", {}, "printf 'Sel''ect a model\\n'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManagerEnv env;
    env.Make();
    if (!c.agent.Command.empty()) env.manager->SetAgentConfig(NormalizeAgentConfig(c.agent), {});
    auto rt = CreateRuntime(env);
    Renderer browser(rt, false);
    // Fresh screens asked for without a purpose of their own: the probe's.
    auto probes = [&] {
      size_t n = 0;
      for (const auto& r : browser.Requests()) n += r.Purpose.empty() ? 1 : 0;
      return n;
    };
    if (c.agent.Command.empty()) {
      ASSERT_FALSE(rt->WriteInput("echo agent-''up\r"));
    }
    // Typed before the shell reads its input, the line could be lost.
    ASSERT_TRUE(testing::Eventually([&] { return rt->OutputSnapshot().find("agent-up") != std::string::npos; }));
    ASSERT_FALSE(rt->WriteInput(c.line + "\r"));
    if (c.wantProbe) {
      EXPECT_TRUE(testing::Eventually([&] { return probes() > 0; }))
          << "mode " << rt->Snapshot().LastMode << " requests " << browser.Requests().size() << " output "
          << rt->OutputSnapshot();
      continue;
    }
    ASSERT_TRUE(testing::Eventually([&] { return rt->OutputSnapshot().find("lo\r\n") != std::string::npos ||
                                                  rt->OutputSnapshot().find("model\r\n") != std::string::npos; }));
    // The probe would fire 300 ms after the hint.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(probes(), 0u);
  }
}

}  // namespace
}  // namespace kivo::session
