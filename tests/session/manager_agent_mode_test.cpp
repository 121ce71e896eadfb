// A session created with a configured agent, built-in or custom, is in agent
// mode from the start, with the agent's kind, start and resume command, and a
// revival resumes that agent.

#include <gtest/gtest.h>

#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/shell_words.h"
#include "manager_test_support.h"

namespace kivo::session {
namespace {

using testing::ManagerEnv;

TEST(ManagerAgentMode, EveryConfiguredAgentIsRecordedAtCreationAndResumedAtRevival) {
  struct Case {
    AgentConfig agent;
    std::string kind;
    bool claudeHome;  // the session's own Claude home, else the default home of the kind
  };
  const std::vector<Case> cases = {
      {{"", "", "codex", ""}, "codex", false},
      {{"", "", "claude", ""}, "claude", true},
      {{"", "", "viruz", ""}, "viruz", false},
      {{"", "", "viruz-codex", ""}, "codex", false},
      {{"", "", "viruz-claude", ""}, "claude", true},
      {{"", "", "traecli", ""}, "traecli", false},
      {{"mine", "Mine", "custom", "FOO=1 codex -m o3"}, "codex", false},
      {{"own", "Own", "custom", "./run-agent.sh --fast"}, "custom", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent.Kind + " " + c.agent.Command);
    ManagerEnv env;
    const std::string rec = env.root() + "/rec";
    env.Make({.RecoveryBaseDir = rec});
    const AgentConfig agent = NormalizeAgentConfig(c.agent);
    env.manager->SetAgentConfig(agent, {});
    auto created = env.manager->CreateSession(Context::Background(), "agent");
    ASSERT_FALSE(created.err) << created.err.message();
    const Session& s = created.session;
    EXPECT_EQ(s.LastMode, SessionMode::kAgent);
    EXPECT_EQ(s.LastAgentID, agent.ID);
    EXPECT_EQ(s.LastAgentKind, c.kind);
    EXPECT_EQ(s.LastAgentStartCommand, agent.Command);
    const std::string resume = c.kind == "custom" ? agent.Command
                                                  : RecognizeAgentLaunch(ShellFields(agent.Command)).resume_command;
    ASSERT_FALSE(resume.empty());
    EXPECT_EQ(s.LastAgentResumeCommand, resume);
    std::string home;
    if (c.claudeHome) home = rec + "/" + s.RecoveryKey + "/claude_home";
    if (c.kind == "codex") home = DefaultCodexHome();
    if (c.kind == "traecli") home = DefaultTraeHome();
    EXPECT_EQ(s.LastAgentHome, home);

    // The agent fields reach the store through the session's write lane.
    Session stored;
    EXPECT_TRUE(testing::Eventually([&] {
      auto got = env.store->GetSession(Context::Background(), s.ID);
      if (!got || !got->found) return false;
      stored = got->value;
      return stored.LastMode == SessionMode::kAgent && stored.LastAgentKind == c.kind;
    })) << "stored mode " << stored.LastMode << " kind " << stored.LastAgentKind;

    env.Reset();  // the service stops; the store keeps the session live
    env.Make({.RecoveryBaseDir = rec});
    auto revived = env.manager->RecoverRuntime(Context::Background(), s.ID);
    ASSERT_TRUE(revived.ok()) << revived.err.message();
    EXPECT_EQ(revived.session.LastMode, SessionMode::kAgent);
    const auto writes = env.launcher->TerminalAt(1)->Writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_NE(writes.back().find(revived.session.LastAgentResumeCommand), std::string::npos) << writes.back();
  }
}

}  // namespace
}  // namespace kivo::session
