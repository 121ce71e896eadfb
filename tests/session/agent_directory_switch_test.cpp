// The directory a workspace switch told the agent to move to, on its own:
// shown in place of the screen's until the screen shows the agent there,
// however either side writes the path.

#include "session/agent_directory_switch.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/scoped_env.h"

namespace kivo::session {
namespace {

std::optional<screen::TerminalAgentContext> On(const std::string& directory) {
  return screen::TerminalAgentContext{directory, "gpt-5-codex", "High"};
}

TEST(AgentDirectorySwitch, TheToldDirectoryShowsUntilTheScreenShowsTheAgentThere) {
  kivo::testing::ScopedEnv home("HOME", "/home/u");
  struct Case {
    const char* name;
    std::string told;
    std::optional<std::string> screen;  // the context's directory; nullopt for no context
    std::optional<std::string> want;    // the directory shown; nullopt for no context
    bool arrived;                       // the switch is over: nothing is told any more
    bool underway;                      // still on its way afterwards
  };
  const std::vector<Case> cases = {
      {"no switch", "", "~/a", "~/a", false, false},
      {"a blank switch is none", "  ", "~/a", "~/a", false, false},
      {"the agent is still elsewhere", "/home/u/b", "~/a", "~/b", false, true},
      {"the agent has arrived", "/home/u/b", "~/b", "~/b", true, false},
      {"arrived, the screen writing the whole path", "~/b", "/home/u/b", "/home/u/b", true, false},
      {"arrived, told with a trailing slash", "/home/u/b/", "~/b", "~/b", true, false},
      {"arrived, told a path relative to home", "b", "~/b", "~/b", true, false},
      {"arrived, told by way of $HOME", "$HOME/b", "~/b", "~/b", true, false},
      {"told a path that names another variable", "$WORK/b", "~/b", "$WORK/b", false, true},
      {"a directory outside home", "/srv/proj", "~/a", "/srv/proj", false, true},
      {"a screen with no context", "/home/u/b", std::nullopt, std::nullopt, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDirectorySwitch s;
    s.Told(c.told);
    const auto got = s.Apply(c.screen ? On(*c.screen) : std::nullopt);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Directory, *c.want);
      EXPECT_EQ(got->Model, "gpt-5-codex") << "only the directory is replaced";
      EXPECT_EQ(got->Reasoning, "High");
    }
    EXPECT_EQ(s.Wanted(), c.arrived ? "" : c.told);
    EXPECT_EQ(s.Underway(), c.underway);
  }
}

TEST(AgentDirectorySwitch, ALaterSwitchReplacesAnEarlierOneAndArrivalEndsIt) {
  kivo::testing::ScopedEnv home("HOME", "/home/u");
  AgentDirectorySwitch s;
  s.Told("/home/u/b");
  s.Told("/home/u/c");
  EXPECT_EQ(s.Apply(On("~/b"))->Directory, "~/c") << "the earlier switch's directory is no arrival";
  EXPECT_TRUE(s.Underway());
  EXPECT_EQ(s.Apply(On("~/c"))->Directory, "~/c");
  EXPECT_FALSE(s.Underway());
  // Once there, the screen's own directory shows again, wherever the agent goes next.
  EXPECT_EQ(s.Apply(On("~/d"))->Directory, "~/d");
  // A blank switch ends one on its way.
  s.Told("/home/u/e");
  s.Told("");
  EXPECT_FALSE(s.Underway());
  EXPECT_EQ(s.Apply(On("~/a"))->Directory, "~/a");
}

}  // namespace
}  // namespace kivo::session
