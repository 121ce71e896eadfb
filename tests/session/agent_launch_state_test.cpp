// The agent's launch state on its own: which transitions end what, the floor
// below which output is still the old agent's, whatever order a chunk and a
// launch line reach the session in, and the system prompt a launch leaves for
// the next request.

#include "session/agent_launch_state.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::session {
namespace {

enum class Step {
  kStartBegins,
  kComposerSeenIdle,
  kBeginRestart,
  kEndRestart,
  kBeginControlInput,
  kCancelControlInput,
  kAgentExited,
  kRoundBegins,
};

void Apply(AgentLaunchState& s, Step step) {
  switch (step) {
    case Step::kStartBegins:
      s.StartBegins();
      break;
    case Step::kComposerSeenIdle:
      s.ComposerSeenIdle();
      break;
    case Step::kBeginRestart:
      s.BeginRestart();
      break;
    case Step::kEndRestart:
      s.EndRestart();
      break;
    case Step::kBeginControlInput:
      s.BeginControlInput();
      break;
    case Step::kCancelControlInput:
      s.CancelControlInput();
      break;
    case Step::kAgentExited:
      s.AgentExited();
      break;
    case Step::kRoundBegins:
      s.RoundBegins();
      break;
  }
}

TEST(AgentLaunchState, EachTransitionEndsOnlyWhatItNames) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool idle;
    bool restart;
    bool control;
  };
  using S = Step;
  const std::vector<Case> cases = {
      {"nothing under way", {}, false, false, false},
      {"the starting agent's composer was seen idle", {S::kComposerSeenIdle}, true, false, false},
      {"a new round ends the idle composer", {S::kComposerSeenIdle, S::kRoundBegins}, false, false, false},
      {"a new start ends it too", {S::kComposerSeenIdle, S::kStartBegins}, false, false, false},
      {"the agent's exit leaves it", {S::kComposerSeenIdle, S::kAgentExited}, true, false, false},
      {"control input under way", {S::kBeginControlInput}, false, false, true},
      {"control input cancelled", {S::kBeginControlInput, S::kCancelControlInput}, false, false, false},
      {"a new round ends control input", {S::kBeginControlInput, S::kRoundBegins}, false, false, false},
      {"the agent's exit ends control input", {S::kBeginControlInput, S::kAgentExited}, false, false, false},
      {"a new start leaves control input", {S::kBeginControlInput, S::kStartBegins}, false, false, true},
      {"seeing the composer leaves control input", {S::kBeginControlInput, S::kComposerSeenIdle}, true, false, true},
      {"a restart under way", {S::kBeginRestart}, false, true, false},
      {"a restart ended", {S::kBeginRestart, S::kEndRestart}, false, false, false},
      {"a round, an exit or a start leave the restart",
       {S::kBeginRestart, S::kRoundBegins, S::kAgentExited, S::kStartBegins},
       false,
       true,
       false},
      {"ending a restart leaves control input and the idle composer",
       {S::kComposerSeenIdle, S::kBeginControlInput, S::kBeginRestart, S::kEndRestart},
       true,
       false,
       true},
      {"a round ends both the idle composer and control input, not the restart",
       {S::kComposerSeenIdle, S::kBeginControlInput, S::kBeginRestart, S::kRoundBegins},
       false,
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentLaunchState s;
    for (Step step : c.steps) Apply(s, step);
    EXPECT_EQ(s.ComposerIdle(), c.idle);
    EXPECT_EQ(s.RestartPending(), c.restart);
    EXPECT_EQ(s.ControlInputActive(), c.control);
    // Output makes the session running only while none of the three holds.
    EXPECT_EQ(s.OutputCountsAsRunning(), !c.idle && !c.restart && !c.control);
    // Of a screen, only a restart or control input says it may show another
    // agent (an idle composer is the starting agent's own).
    EXPECT_EQ(s.ScreenMayShowStartingAgent(1), !c.restart && !c.control);
  }
}

// A chunk of output (R: read off the terminal, H: handled under the session
// lock, 50 bytes) against a restart's launch line (B: the count is raised
// before the line is written, T: the line has been typed and the floor is
// set to the output so far). The session had 100 bytes of output before.
TEST(AgentLaunchState, OutputReadBeforeALaunchLineStaysBelowTheFloorInEveryOrder) {
  struct Case {
    const char* order;
    int64_t floor;  // the output a screen must have been asked after to show the new agent
  };
  const std::vector<Case> cases = {
      {"RHBT", 150},    // the chunk was in before the line began
      {"RBHT", 150},    // read before, handled before the line was typed
      {"RBTH", 150},    // read before, handled after the line was typed: still the old agent's
      {"BRHT", 150},    // read after the line began, in before it was typed
      {"BRTH", 100},    // read after the line began: may be the new agent's
      {"BTRH", 100},    // read after the line was typed
      {"RBTBTH", 150},  // two restarts' lines between reading and handling
      {"BTRBTH", 150},  // read between two restarts' lines, handled after the second
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    AgentLaunchState s;
    LaunchLineCount lines;
    int64_t history = 100;
    uint64_t whenRead = 0;
    for (char step : std::string(c.order)) {
      switch (step) {
        case 'R':
          whenRead = lines.Begun();
          break;
        case 'H':
          history += 50;
          s.OutputRead(whenRead, lines, history);
          break;
        case 'B':
          lines.Begin();
          break;
        case 'T':
          s.LaunchLineTyped(history);
          break;
      }
    }
    EXPECT_FALSE(s.ScreenMayShowStartingAgent(c.floor)) << "a screen asked for at the floor";
    EXPECT_TRUE(s.ScreenMayShowStartingAgent(c.floor + 1)) << "a screen asked for after output past it";
  }
}

TEST(AgentLaunchState, OutputWithoutALaunchLineBetweenLeavesTheFloorAlone) {
  AgentLaunchState s;
  LaunchLineCount lines;
  EXPECT_EQ(lines.Begun(), 0u);
  EXPECT_FALSE(s.ScreenMayShowStartingAgent(0)) << "no output asked for yet";
  s.OutputRead(lines.Begun(), lines, 40);
  EXPECT_TRUE(s.ScreenMayShowStartingAgent(1));

  lines.Begin();
  lines.Begin();
  EXPECT_EQ(lines.Begun(), 2u);
  s.LaunchLineTyped(40);
  s.OutputRead(lines.Begun(), lines, 90);  // read and handled after both lines
  EXPECT_FALSE(s.ScreenMayShowStartingAgent(40));
  EXPECT_TRUE(s.ScreenMayShowStartingAgent(41));
  // A restart or control input under way outweighs any floor.
  s.BeginRestart();
  EXPECT_FALSE(s.ScreenMayShowStartingAgent(1000));
  s.EndRestart();
  s.BeginControlInput();
  EXPECT_FALSE(s.ScreenMayShowStartingAgent(1000));
}

TEST(AgentLaunchState, ThePromptIsClearedOnlyByTheRequestThatCarriedIt) {
  struct Case {
    const char* name;
    std::string left;                       // by the launch
    bool carried;                           // the request took the prompt (a menu answer takes none)
    std::optional<std::string> relaunched;  // a later launch's, before the request was entered
    std::string want;                       // pending afterwards
  };
  const std::vector<Case> cases = {
      {"entered as taken", "be brief", true, std::nullopt, ""},
      {"a later launch replaced it", "be brief", true, "be kind", "be kind"},
      {"a later launch left the same prompt", "be brief", true, "be brief", ""},
      {"a later launch left none", "be brief", true, "", ""},
      {"a request that carried none", "be brief", false, std::nullopt, "be brief"},
      {"a request that carried none, a later launch's prompt", "be brief", false, "be kind", "be kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentLaunchState s;
    s.LaunchLeftPrompt(c.left);
    const std::string used = c.carried ? s.PendingPrompt() : std::string();
    EXPECT_EQ(used, c.carried ? c.left : "");
    // Taking it for a request does not clear it: the request may still fail.
    EXPECT_EQ(s.PendingPrompt(), c.left);
    if (c.relaunched) s.LaunchLeftPrompt(*c.relaunched);
    s.PromptDelivered(used);
    EXPECT_EQ(s.PendingPrompt(), c.want);
  }
}

TEST(AgentLaunchState, ThePromptOutlivesRoundsRestartsAndControlInput) {
  AgentLaunchState s;
  s.LaunchLeftPrompt("be brief");
  for (Step step : {Step::kStartBegins, Step::kComposerSeenIdle, Step::kBeginRestart, Step::kEndRestart,
                    Step::kBeginControlInput, Step::kAgentExited, Step::kRoundBegins}) {
    Apply(s, step);
  }
  EXPECT_EQ(s.PendingPrompt(), "be brief");
}

}  // namespace
}  // namespace kivo::session
