// The folder-trust question answered on a real session's screen: output that
// mentions trust makes the session look at its screen once the output rests,
// and each menu gets at most one arrow and one Enter.

#include <gtest/gtest.h>

#include "renderer_support.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManagerEnv;
using testing::roundkit::BufferSource;
using testing::roundkit::CreateRuntime;
using testing::roundkit::LogCapture;
using testing::roundkit::RecognisingAgents;
using testing::roundkit::Renderer;

const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";

std::string Rows(const std::vector<std::string>& rows) {
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) out += (i ? "\n" : "") + rows[i];
  return out;
}

std::vector<std::string> ClaudeMenu(bool onTrust) {
  return {" Accessing workspace:", "", " /srv/proj", "",
          onTrust ? " ❯ 1. Yes, I trust this folder" : "   1. Yes, I trust this folder",
          onTrust ? "   2. No, exit" : " ❯ 2. No, exit", "", " Enter to confirm · Esc to cancel"};
}

std::vector<std::string> CodexMenu(bool onTrust) {
  return {"> You are in /srv/proj", "", "  Do you trust the contents of this directory?", "",
          onTrust ? "› 1. Yes, continue" : "  1. Yes, continue", onTrust ? "  2. No, exit" : "› 2. No, exit", "",
          "  Press enter to continue"};
}

std::vector<std::string> With(std::vector<std::string> rows, size_t at, size_t blanks) {
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), blanks, "");
  return rows;
}

std::vector<std::string> Appended(std::vector<std::string> rows, const std::string& row) {
  rows.push_back(row);
  return rows;
}

class TrustSession {
 public:
  explicit TrustSession(const std::string& agentLine) {
    env.Make({.Agents = std::make_shared<RecognisingAgents>()});
    rt = CreateRuntime(env);
    if (!agentLine.empty()) rt->RecordShellCommandForRecovery(agentLine);
  }
  // What the session typed into the terminal from now on.
  void MarkWrites() { from_ = env.launcher->TerminalAt(0)->Writes().size(); }
  std::vector<std::string> Keys() {
    auto all = env.launcher->TerminalAt(0)->Writes();
    std::vector<std::string> keys;
    for (size_t i = from_; i < all.size(); ++i) {
      if (all[i] == "\r" || all[i] == kUp || all[i] == kDown) keys.push_back(all[i]);
    }
    return keys;
  }
  ManagerEnv env;
  std::shared_ptr<RuntimeSession> rt;

 private:
  size_t from_ = 0;
};

TEST(WorkspaceTrustProbe, EachMenuOnScreenGetsTheKeysThatTrustTheFolder) {
  struct Case {
    const char* name;
    std::string agent;
    std::vector<std::string> screen;
    int cursor;                      // the renderer's cursor row; -1 for none
    std::string source = "buffer";   // "text" for a page's text rendering
    std::vector<std::string> keys;   // typed for the screen as it stays
  };
  const std::vector<Case> cases = {
      {"Claude, trusting option under the cursor", "claude", ClaudeMenu(true), 4, "buffer", {"\r"}},
      {"Claude, exit under the cursor: one arrow, never a second", "claude", ClaudeMenu(false), 5, "buffer", {kUp}},
      {"Codex, exit marked below the trusting option", "codex", CodexMenu(false), -1, "buffer", {kUp}},
      {"Codex, trusting option marked", "codex", CodexMenu(true), -1, "buffer", {"\r"}},
      {"TRAE CLI", "traecli", CodexMenu(true), -1, "buffer", {"\r"}},
      {"a footer 26 lines below the header", "claude", With(ClaudeMenu(true), 7, 22), 4, "buffer", {}},
      {"text below the footer", "claude", Appended(ClaudeMenu(true), "rm -rf is next"), 4, "buffer", {}},
      {"a page's text rendering", "claude", ClaudeMenu(true), 4, "text", {}},
      {"an agent without a trust menu", "gemini", ClaudeMenu(true), 4, "buffer", {}},
      {"a shell, not an agent", "", ClaudeMenu(true), 4, "buffer", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustSession s(c.agent);
    Renderer renderer(s.rt, true);
    renderer.SetScreen(Rows(c.screen));
    renderer.SetSource(c.source == "buffer" ? BufferSource("headless", c.cursor)
                                            : std::string("headless:text"));
    s.MarkWrites();
    LogCapture log;
    s.rt->HandleOutput("Do you trust this folder?");
    if (!c.keys.empty()) {
      ASSERT_TRUE(Eventually([&] { return s.Keys().size() >= c.keys.size(); }));
      // The session looks again after typing (1.2 s); the same screen gets nothing more.
      ASSERT_TRUE(Eventually([&] { return renderer.Requests().size() >= 2; }));
    } else if (c.agent == "claude" || c.agent == "codex") {
      ASSERT_TRUE(Eventually([&] { return renderer.Requests().size() >= 1; })) << "the probe looked";
    } else {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(renderer.Requests().empty()) << "no probe for this session";
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s.Keys(), c.keys);
    if (!c.keys.empty()) {
      const std::string action = c.keys.back() == "\r" ? "confirm" : "select";
      EXPECT_TRUE(log.Has("workspace trust selection session=" + s.rt->ID() + " agent=" + c.agent +
                          " action=" + action));
    }
  }
}

TEST(WorkspaceTrustProbe, AnArrowThenEnterWhenTheNextScreenShowsTheTrustingOption) {
  TrustSession s("codex");
  Renderer renderer(s.rt, true);
  renderer.SetScreen(Rows(CodexMenu(false)));
  // The answer to the look that follows the arrow shows the moved mark.
  renderer.OnRequest([&](const RuntimeEvent&) {
    if (renderer.Requests().size() >= 2) renderer.SetScreen(Rows(CodexMenu(true)));
  });
  s.MarkWrites();
  s.rt->HandleOutput("do you trust the contents of this directory?");
  ASSERT_TRUE(Eventually([&] { return s.Keys().size() >= 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.Keys(), (std::vector<std::string>{kUp, "\r"}));

  // Once the agent takes input again, a later trust question is a new menu.
  renderer.SetScreen(Rows({"› ", "", "  gpt-5 high · ~/proj"}));
  renderer.SetSource(BufferSource("headless", 0));
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(1s));
  renderer.SetScreen(Rows(CodexMenu(true)));
  renderer.SetSource(BufferSource("headless"));
  s.rt->HandleOutput("trust?");
  EXPECT_TRUE(Eventually([&] { return s.Keys().size() >= 3; }));
}

TEST(WorkspaceTrustProbe, AWordSplitAcrossOutputAndOutputThatKeepsComingDelayTheLook) {
  TrustSession s("claude");
  Renderer renderer(s.rt, true);
  renderer.SetScreen("working");
  s.rt->HandleOutput("Do you tru");
  s.rt->HandleOutput("st this folder?");
  ASSERT_TRUE(Eventually([&] { return renderer.Requests().size() == 1; })) << "the split word armed the probe";

  // Output every 100 ms keeps re-arming it: the look comes 300 ms after the last piece.
  s.rt->HandleOutput("trust");
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  bool keptUp = true;  // every piece came well within the probe's 300 ms
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto now = std::chrono::steady_clock::now();
    keptUp = keptUp && now - last < 250ms;
    last = now;
    s.rt->HandleOutput(".");
    // A machine too busy to keep the pace lets the probe fire: only a kept
    // pace says anything here.
    if (keptUp) {
      EXPECT_EQ(renderer.Requests().size(), 1u) << "no look while output keeps coming";
    }
  }
  ASSERT_TRUE(Eventually([&] { return renderer.Requests().size() >= 2; }));
  if (keptUp) {
    EXPECT_EQ(renderer.Requests().size(), 2u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  }

  // The kept tail still holds the word: more output looks once more. Once
  // the tail has moved past it, output without it asks for nothing.
  const size_t looked = renderer.Requests().size();
  s.rt->HandleOutput(std::string(200, 'x'));
  ASSERT_TRUE(Eventually([&] { return renderer.Requests().size() == looked + 1; }));
  s.rt->HandleOutput("plain output");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(renderer.Requests().size(), looked + 1);
}

// A write that failed may still have reached the agent in part: the menu's
// Enter counts as given, and the same menu is never typed into again.
TEST(WorkspaceTrustProbe, AFailedKeyWriteIsLoggedAndTheMenuGetsNoSecondEnter) {
  TrustSession s("claude");
  Renderer renderer(s.rt, true);
  renderer.SetScreen(Rows(ClaudeMenu(true)));
  renderer.SetSource(BufferSource("headless", 4));
  LogCapture log;
  auto terminal = s.env.launcher->TerminalAt(0);
  terminal->failWrites = true;
  s.MarkWrites();
  s.rt->HandleOutput("Do you trust this folder?");
  ASSERT_TRUE(Eventually([&] { return log.Has("workspace trust selection failed session=" + s.rt->ID() +
                                              ": write refused by test"); }));
  EXPECT_EQ(s.Keys(), std::vector<std::string>{"\r"}) << "the failed write was tried once";
  terminal->failWrites = false;

  // A later look at the same menu types nothing.
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(1s));
  EXPECT_EQ(s.Keys(), std::vector<std::string>{"\r"});
  EXPECT_FALSE(log.Has("action=confirm"));

  // Once the agent takes input again, the next trust question is answered.
  renderer.SetScreen(Rows({" ❯ ", "", " ? for shortcuts"}));
  renderer.SetSource(BufferSource("headless", 0));
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(1s));
  renderer.SetScreen(Rows(ClaudeMenu(true)));
  renderer.SetSource(BufferSource("headless", 4));
  ASSERT_TRUE(s.rt->RequestFreshSnapshot(1s));
  EXPECT_EQ(s.Keys(), (std::vector<std::string>{"\r", "\r"}));
  EXPECT_TRUE(log.Has("workspace trust selection session=" + s.rt->ID() + " agent=claude action=confirm"));
}

}  // namespace
}  // namespace kivo::session
