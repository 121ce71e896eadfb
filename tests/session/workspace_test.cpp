// Workspace switching: an idle agent session is moved to another whitelisted
// directory by typing the agent's own command into it.

#include <gtest/gtest.h>

#include "agent_start_support.h"
#include "renderer_support.h"
#include "common/log.h"

namespace kivo::session {
namespace {

using testing::AgentEnv;
using testing::Eventually;
using testing::FakeBehaviour;
using testing::FakeRenderer;

const char kNotWhitelisted[] = "目录不在配置白名单中";
const char kMissing[] = "目录不存在或不可访问";
const char kUnsupported[] = "当前自定义 Agent 不支持运行时切换目录";
const char kBusy[] = "当前任务正在进行中，无法切换目录";

class StartupLog {
 public:
  StartupLog() {
    log::SetCaptureForTesting(true);
    (void)log::TakeCapturedForTesting();
  }
  ~StartupLog() { log::SetCaptureForTesting(false); }
  bool WaitReady(const std::string& id) {
    return Eventually([&] {
      all_ += log::TakeCapturedForTesting();
      return all_.find("startup composer ready session=" + id + " ") != std::string::npos;
    });
  }

 private:
  std::string all_;
};

struct Workspaces {
  std::string def;   // the default workspace directory
  std::string a;     // configured
  std::string gone;  // configured, then deleted
};

// A Manager with a default agent, the given workspace options and directories.
std::shared_ptr<Manager> WorkspaceManager(AgentEnv& env, const std::string& agentID, Workspaces& w,
                                          ManagerOptions options = {}) {
  auto m = env.Make(std::move(options));
  w.def = env.work() + "/workspace";
  w.a = env.work() + "/a";
  w.gone = env.work() + "/gone";
  for (const auto& d : {w.def, w.a, w.a + "/sub", w.gone}) std::filesystem::create_directories(d);
  m->SetAgentConfig(AgentConfig{agentID, "", agentID == "mine" ? "custom" : agentID, agentID == "mine" ? "mytool" : ""},
                    {WorkspaceOption{"A", w.a, false}, WorkspaceOption{"Gone", w.gone, false}});
  std::filesystem::remove_all(w.gone);
  return m;
}

struct Idle {
  std::string id;
  std::shared_ptr<RuntimeSession> rt;
  std::unique_ptr<FakeRenderer> renderer;
};

// A session whose agent has started and now waits for input.
Idle IdleSession(Manager& m, StartupLog& logs) {
  Idle s;
  auto created = m.CreateSession(Context::Background(), "ws");
  EXPECT_TRUE(created.found) << created.err.message();
  if (!created.found) return s;
  s.id = created.session.ID;
  s.rt = m.GetRuntime(s.id);
  s.renderer = std::make_unique<FakeRenderer>(s.rt);
  EXPECT_TRUE(logs.WaitReady(s.id));
  EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kWaiting);
  return s;
}

TEST(WorkspaceSwitch, OnlyWhitelistedExistingDirectoriesAreTyped) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  StartupLog logs;
  Workspaces w;
  auto m = WorkspaceManager(env, "codex", w);
  const Context ctx = Context::Background();

  struct Case {
    const char* name;
    std::string dir;
    std::string error;  // empty: switched
  };
  const std::vector<Case> cases = {
      {"a subdirectory of a whitelisted one", w.a + "/sub", kNotWhitelisted},
      {"a whitelisted one with a trailing slash", w.a + "/", kNotWhitelisted},
      {"one that was never configured", env.root(), kNotWhitelisted},
      {"an empty directory name", "", kNotWhitelisted},
      {"a whitelisted one that was deleted", w.gone, kMissing},
      {"a configured option", w.a, ""},
      {"the default directory, given with blanks", "  " + w.def + " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Idle s = IdleSession(*m, logs);
    ASSERT_TRUE(s.rt);
    const std::string before = s.rt->OutputSnapshot();
    SessionOutcome reply = m->SwitchWorkspace(ctx, s.id, c.dir);
    EXPECT_TRUE(reply.found);
    if (!c.error.empty()) {
      EXPECT_EQ(reply.err.message(), c.error);
      EXPECT_TRUE(reply.session.ID.empty());
      EXPECT_EQ(s.rt->OutputSnapshot().find("/cd", before.size()), std::string::npos);
      continue;
    }
    const std::string dir = TrimUnicodeSpace(c.dir);
    ASSERT_FALSE(reply.err) << reply.err.message();
    EXPECT_EQ(reply.session.LastCWD, dir);
    EXPECT_TRUE(s.renderer->WaitOutput("codex got: /cd " + dir));
    auto stored = env.store->GetSession(ctx, s.id);
    ASSERT_TRUE(stored.ok() && stored->found);
    EXPECT_EQ(stored->value.LastCWD, dir);
  }

  SessionOutcome missing = m->SwitchWorkspace(ctx, "sess-999", w.a);
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.err);
}

TEST(WorkspaceSwitch, ClaudeCodeIsToldToContinueThereWithTheFolderTrusted) {
  AgentEnv env;
  env.agents.Write("claude", FakeBehaviour::Obeys);
  StartupLog logs;
  Workspaces w;
  auto m = WorkspaceManager(env, "claude", w, {.RecoveryBaseDir = env.root() + "/recovery"});
  const Context ctx = Context::Background();
  Idle s = IdleSession(*m, logs);
  ASSERT_TRUE(s.rt);
  const std::string home = m->SessionClaudeHome(s.rt->Snapshot());
  ASSERT_FALSE(home.empty());

  SessionOutcome reply = m->SwitchWorkspace(ctx, s.id, w.a);
  ASSERT_FALSE(reply.err) << reply.err.message();
  EXPECT_TRUE(s.renderer->WaitOutput("claude got: 后续任务切换到工作目录：" + w.a));
  EXPECT_EQ(env.tracking->Trusted(), std::vector<std::string>{home + "|" + w.a});

  // A folder whose trust cannot be written is not switched to.
  ASSERT_TRUE(Eventually([&] { return s.rt->Snapshot().Status == SessionStatus::kWaiting; }));
  {
    std::lock_guard<std::mutex> lk(env.tracking->mu_);
    env.tracking->trustFailure = "read-only home";
  }
  const std::string before = s.rt->OutputSnapshot();
  SessionOutcome refused = m->SwitchWorkspace(ctx, s.id, w.def);
  EXPECT_EQ(refused.err.message(), "目录信任配置失败: read-only home");
  EXPECT_EQ(s.rt->OutputSnapshot().find(w.def, before.size()), std::string::npos);
  EXPECT_EQ(s.rt->Snapshot().LastCWD, w.a);
}

// The folder is trusted only by an integration that keeps Claude Code's
// folder trust; with one that keeps none the agent is moved all the same.
TEST(WorkspaceSwitch, ClaudeCodeMovesWhetherOrNotTheIntegrationKeepsFolderTrust) {
  for (const bool keepsTrust : {true, false}) {
    SCOPED_TRACE(keepsTrust ? "an integration that keeps folder trust" : "one that keeps none");
    AgentEnv env;
    env.tracking->keepsTrust = keepsTrust;
    env.agents.Write("claude", FakeBehaviour::Obeys);
    StartupLog logs;
    Workspaces w;
    auto m = WorkspaceManager(env, "claude", w, {.RecoveryBaseDir = env.root() + "/recovery"});
    Idle s = IdleSession(*m, logs);
    ASSERT_TRUE(s.rt);
    const std::string home = m->SessionClaudeHome(s.rt->Snapshot());
    ASSERT_FALSE(home.empty());

    SessionOutcome reply = m->SwitchWorkspace(Context::Background(), s.id, w.a);
    ASSERT_FALSE(reply.err) << reply.err.message();
    EXPECT_EQ(reply.session.LastCWD, w.a);
    EXPECT_TRUE(s.renderer->WaitOutput("claude got: 后续任务切换到工作目录：" + w.a));
    EXPECT_EQ(env.tracking->Trusted(),
              keepsTrust ? std::vector<std::string>{home + "|" + w.a} : std::vector<std::string>{});
  }
}

TEST(WorkspaceSwitch, SessionsWithoutASwitchingAgentAreNeverTypedInto) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  env.agents.Write("mytool", FakeBehaviour::Obeys);
  StartupLog logs;
  const Context ctx = Context::Background();

  // A custom agent and a plain shell.
  for (const std::string agent : {"mine", ""}) {
    SCOPED_TRACE(agent.empty() ? "plain shell" : "custom agent");
    Workspaces w;
    auto m = WorkspaceManager(
        env, agent.empty() ? "codex" : agent, w,
        {.FastWaiting = std::chrono::milliseconds(50), .ConservativeWaiting = std::chrono::milliseconds(50)});
    if (agent.empty()) m->SetAgentConfig(AgentConfig{}, {WorkspaceOption{"A", w.a, false}});
    auto created = m->CreateSession(ctx, "no switch");
    ASSERT_TRUE(created.found) << created.err.message();
    auto rt = m->GetRuntime(created.session.ID);
    if (!agent.empty()) {
      ASSERT_TRUE(Eventually([&] { return rt->OutputSnapshot().find("mytool fake pid=") != std::string::npos; }));
    }
    // Silent output lets the session wait, so only the agent can refuse.
    ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kWaiting; }));
    const std::string before = rt->OutputSnapshot();
    SessionOutcome reply = m->SwitchWorkspace(ctx, created.session.ID, w.a);
    EXPECT_TRUE(reply.found);
    EXPECT_EQ(reply.err.message(), kUnsupported);
    EXPECT_EQ(rt->OutputSnapshot().find("/cd", before.size()), std::string::npos);
    EXPECT_EQ(rt->Snapshot().LastCWD, created.session.LastCWD);
  }
}

// Only what the record says decides: a session whose agent has exited still
// names a switching agent, and its switch is typed like any other.
TEST(WorkspaceSwitch, AnAgentThatHasExitedIsSwitchedAsItsRecordSays) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  StartupLog logs;
  Workspaces w;
  auto m = WorkspaceManager(
      env, "codex", w,
      {.FastWaiting = std::chrono::milliseconds(50), .ConservativeWaiting = std::chrono::milliseconds(50)});
  const Context ctx = Context::Background();
  Idle s = IdleSession(*m, logs);
  ASSERT_TRUE(s.rt);
  const pid_t pid = testing::FakeAgents::LastPid(s.rt->OutputSnapshot(), "codex");

  // Ctrl-C twice leaves the agent: the shell is back in the foreground.
  ASSERT_FALSE(s.rt->WriteInput("\x03\x03"));
  ASSERT_TRUE(Eventually([&] { return testing::ProcessGone(pid); }));
  ASSERT_EQ(s.rt->Snapshot().LastMode, SessionMode::kShell);
  ASSERT_TRUE(Eventually([&] { return s.rt->Snapshot().Status == SessionStatus::kWaiting; }));

  SessionOutcome reply = m->SwitchWorkspace(ctx, s.id, w.a);
  ASSERT_FALSE(reply.err) << reply.err.message();
  EXPECT_EQ(reply.session.LastCWD, w.a);
  EXPECT_NE(env.launcher->HandleAt(0)->Written().find("/cd " + w.a), std::string::npos);
}

// The agent's answer to the switch comes after the text is typed: control
// input lasts until the next round starts, so that answer is not the reply of
// the round, and the round that follows has its own reply again.
TEST(WorkspaceSwitch, TheAgentsAnswerToTheSwitchIsNoRoundsReply) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  StartupLog logs;
  Workspaces w;
  auto cards = std::make_shared<testing::roundkit::RecordingCards>();
  cards->replyIsRoundOutput = true;
  auto m = WorkspaceManager(env, "codex", w, {.Cards = cards, .Runs = cards});
  const Context ctx = Context::Background();
  Idle s = IdleSession(*m, logs);
  ASSERT_TRUE(s.rt);

  SessionOutcome reply = m->SwitchWorkspace(ctx, s.id, w.a);
  ASSERT_FALSE(reply.err) << reply.err.message();
  ASSERT_TRUE(s.renderer->WaitOutput("codex got: /cd " + w.a));
  // Whatever the agent prints for it is output of no round.
  EXPECT_EQ(s.rt->CachedCurrentRoundContent().find("codex got"), std::string::npos)
      << s.rt->CachedCurrentRoundContent();
  EXPECT_NE(s.rt->Snapshot().Status, SessionStatus::kRunning);

  ASSERT_FALSE(s.rt->SubmitAndWait({.Text = "next task"}));
  ASSERT_TRUE(s.renderer->WaitOutput("codex got: next task"));
  EXPECT_TRUE(Eventually(
      [&] { return s.rt->CachedCurrentRoundContent().find("codex got: next task") != std::string::npos; }))
      << s.rt->CachedCurrentRoundContent();
}

TEST(WorkspaceSwitch, ABusyAgentIsNotInterrupted) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  Workspaces w;
  auto m = WorkspaceManager(env, "codex", w);
  const Context ctx = Context::Background();
  // No renderer: the agent's start never ends, so the session stays busy.
  auto created = m->CreateSession(ctx, "busy");
  ASSERT_TRUE(created.found) << created.err.message();
  auto rt = m->GetRuntime(created.session.ID);
  ASSERT_TRUE(Eventually([&] { return rt->OutputSnapshot().find("codex fake pid=") != std::string::npos; }));
  ASSERT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);

  SessionOutcome reply = m->SwitchWorkspace(ctx, created.session.ID, w.a);
  EXPECT_TRUE(reply.found);
  EXPECT_EQ(reply.err.message(), kBusy);
  EXPECT_EQ(env.launcher->HandleAt(0)->Written().find("/cd"), std::string::npos);
}

}  // namespace
}  // namespace kivo::session
