// Restarting and switching the agent of a session: real shells running fake
// agents, whose foreground job is stopped before the next launch is typed.

#include <gtest/gtest.h>

#include "agent_start_support.h"
#include "common/log.h"

namespace kivo::session {
namespace {

using testing::AgentEnv;
using testing::Eventually;
using testing::FakeAgents;
using testing::FakeBehaviour;
using testing::FakeRenderer;
using testing::ProcessGone;
using testing::ShortAgentTiming;
using testing::ShortStopSteps;

// Collects the log while a test runs.
class LogWatch {
 public:
  LogWatch() {
    log::SetCaptureForTesting(true);
    (void)log::TakeCapturedForTesting();
  }
  ~LogWatch() { log::SetCaptureForTesting(false); }
  bool WaitFor(const std::string& needle, int times = 1) {
    return Eventually([&] { return Count(needle) >= times; });
  }
  // What was logged so far, for a failure's message.
  std::string All() {
    std::lock_guard<std::mutex> lk(mu_);
    all_ += log::TakeCapturedForTesting();
    return all_;
  }
  int Count(const std::string& needle) {
    const std::string all = All();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  std::mutex mu_;
  std::string all_;
};

int Occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

const AgentOption kCodex{"codex", "Codex", "codex", "codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen"};
const AgentOption kClaude{"claude", "Claude Code", "claude", "claude --dangerously-skip-permissions"};

// A Manager whose default agent is Codex, with Codex and Claude Code offered.
std::shared_ptr<Manager> CodexManager(AgentEnv& env, ManagerOptions options = {}) {
  auto m = env.Make(std::move(options));
  m->SetAgentConfig(AgentConfig{"codex", "", "codex", ""}, {});
  m->SetAvailableAgentOptions({kCodex, kClaude});
  return m;
}

// A started agent session with a renderer, once its start-up is over.
struct AgentSession {
  std::string id;
  std::shared_ptr<RuntimeSession> rt;
  std::unique_ptr<FakeRenderer> renderer;
  pid_t pid = 0;  // the fake agent's process
};

AgentSession StartSession(Manager& m, LogWatch& logs, const std::string& agent = "codex") {
  AgentSession s;
  auto created = m.CreateSession(Context::Background(), "agent");
  EXPECT_TRUE(created.found) << created.err.message();
  if (!created.found) return s;
  s.id = created.session.ID;
  s.rt = m.GetRuntime(s.id);
  s.renderer = std::make_unique<FakeRenderer>(s.rt);
  EXPECT_TRUE(logs.WaitFor("startup composer ready session=" + s.id + " agent=" + agent));
  s.pid = FakeAgents::LastPid(s.rt->OutputSnapshot(), agent);
  EXPECT_GT(s.pid, 0);
  return s;
}

// The pid of the fake that started after the one given; 0 while none did.
pid_t NextPid(const AgentSession& s, const std::string& agent) {
  pid_t pid = FakeAgents::LastPid(s.rt->OutputSnapshot(), agent);
  return pid == s.pid ? 0 : pid;
}

TEST(AgentRestart, TheOldAgentIsStoppedBeforeTheNextLaunchIsTyped) {
  struct Case {
    const char* name;
    FakeBehaviour behaviour;
    bool withKill;  // the stop may end with SIGKILL
    bool restarts;
  };
  const std::vector<Case> cases = {
      {"ends on SIGINT", FakeBehaviour::Obeys, true, true},
      {"ends only on SIGKILL", FakeBehaviour::OnlyKill, true, true},
      {"never gives the terminal back", FakeBehaviour::OnlyKill, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv env(ShortStopSteps(c.withKill));
    env.agents.Write("codex", c.behaviour);
    LogWatch logs;
    auto m = CodexManager(env);
    AgentSession s = StartSession(*m, logs);
    ASSERT_GT(s.pid, 0);
    auto handle = env.launcher->HandleAt(0);
    const std::string typedBefore = handle->Written();

    ASSERT_FALSE(s.rt->RestartAgentWithLarkNotification("", ""));

    if (c.restarts) {
      ASSERT_TRUE(Eventually([&] { return NextPid(s, "codex") != 0; })) << s.rt->OutputSnapshot();
      EXPECT_TRUE(Eventually([&] { return ProcessGone(s.pid); }));
      EXPECT_TRUE(Alive(NextPid(s, "codex")));
      const std::string typed = handle->Written().substr(typedBefore.size());
      EXPECT_EQ(typed, kCodex.Command + "\r");
      // The old agent never read the launch line as a prompt.
      EXPECT_EQ(Occurrences(s.rt->OutputSnapshot(), "codex got:"), 0);
      // The new agent's start ends like the first one.
      EXPECT_TRUE(logs.WaitFor("startup composer ready session=" + s.id + " agent=codex", 2));
      Session rec = s.rt->Snapshot();
      EXPECT_EQ(rec.LastMode, SessionMode::kAgent);
      EXPECT_EQ(rec.LastAgentID, "codex");
      EXPECT_EQ(rec.LastAgentKind, "codex");
      EXPECT_EQ(rec.LastAgentStartCommand, kCodex.Command);
      EXPECT_EQ(rec.Status, SessionStatus::kWaiting);
    } else {
      ASSERT_TRUE(logs.WaitFor("agent restart cancelled session=" + s.id + ": "));
      EXPECT_TRUE(Alive(s.pid));
      EXPECT_EQ(handle->Written(), typedBefore);
      EXPECT_EQ(NextPid(s, "codex"), 0);
      Session rec = s.rt->Snapshot();
      EXPECT_EQ(rec.Status, SessionStatus::kWaiting);
      EXPECT_EQ(rec.LastMode, SessionMode::kAgent);
      auto stored = env.store->GetSession(Context::Background(), s.id);
      ASSERT_TRUE(stored.ok() && stored->found);
      EXPECT_EQ(stored->value.LastMode, SessionMode::kAgent);
      // Nothing is left pending: the next request is accepted (and fails alike).
      ASSERT_FALSE(s.rt->RestartAgentWithLarkNotification("", ""));
      ASSERT_TRUE(logs.WaitFor("agent restart cancelled session=" + s.id + ": ", 2));
      EXPECT_EQ(handle->Written(), typedBefore);
    }
  }
}

TEST(AgentRestart, ATerminalThatCannotSeeItsForegroundJobGetsNoLaunchLine) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  env.launcher->foregroundControl = false;
  LogWatch logs;
  auto m = CodexManager(env);
  AgentSession s = StartSession(*m, logs);
  ASSERT_GT(s.pid, 0);
  auto handle = env.launcher->HandleAt(0);
  const std::string typedBefore = handle->Written();

  ASSERT_FALSE(s.rt->RestartAgentWithLarkNotification("", ""));
  ASSERT_TRUE(logs.WaitFor("agent restart cancelled session=" + s.id + ": foreground process control unavailable"));
  EXPECT_EQ(handle->Written(), typedBefore);
  EXPECT_TRUE(Alive(s.pid));
  EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kWaiting);
}

TEST(AgentSwitch, ReplacesOneFakeAgentByAnother) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  env.agents.Write("claude", FakeBehaviour::Obeys);
  LogWatch logs;
  auto m = CodexManager(env);
  AgentSession s = StartSession(*m, logs);
  ASSERT_GT(s.pid, 0);

  auto unknown = s.rt->SwitchAgentWithLarkNotification("gemini", "", "");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "所选 Agent 当前不可用");
  auto same = s.rt->SwitchAgentWithLarkNotification(" CODEX ", "", "");
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error().message(), "当前已经是 Codex");

  auto switched = s.rt->SwitchAgentWithLarkNotification("Claude", "", "");
  ASSERT_TRUE(switched.ok()) << switched.error().message();
  EXPECT_EQ(switched->ID, kClaude.ID);
  EXPECT_EQ(switched->Label, kClaude.Label);
  EXPECT_EQ(switched->Kind, kClaude.Kind);
  EXPECT_EQ(switched->Command, kClaude.Command);

  ASSERT_TRUE(Eventually([&] { return FakeAgents::LastPid(s.rt->OutputSnapshot(), "claude") != 0; }));
  EXPECT_TRUE(Eventually([&] { return ProcessGone(s.pid); }));
  ASSERT_TRUE(logs.WaitFor("startup composer ready session=" + s.id + " agent=claude"));
  Session rec = s.rt->Snapshot();
  EXPECT_EQ(rec.LastMode, SessionMode::kAgent);
  EXPECT_EQ(rec.LastAgentID, "claude");
  EXPECT_EQ(rec.LastAgentKind, "claude");
  EXPECT_EQ(rec.LastAgentStartCommand, kClaude.Command);
  EXPECT_NE(rec.LastAgentResumeCommand.find("claude"), std::string::npos) << rec.LastAgentResumeCommand;
  auto stored = env.store->GetSession(Context::Background(), s.id);
  ASSERT_TRUE(stored.ok() && stored->found);
  EXPECT_EQ(stored->value.LastAgentID, "claude");
  EXPECT_EQ(stored->value.LastAgentStartCommand, kClaude.Command);
  // The switched agent comes back after a restart of the service in its own form.
  EXPECT_EQ(stored->value.LastAgentResumeCommand, "'claude' '--continue' '--dangerously-skip-permissions'");

  auto again = s.rt->SwitchAgentWithLarkNotification("CLAUDE", "", "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "当前已经是 Claude Code");
}

TEST(AgentSwitch, TheSwitchedAgentsResumeCommandIsStored) {
  const AgentOption custom{"mine", "Mine", "custom", "mine --fast"};
  struct Case {
    AgentOption option;
    std::string kind, resume;
  };
  for (const Case& c : std::vector<Case>{
           {kClaude, "claude", "'claude' '--continue' '--dangerously-skip-permissions'"},
           {custom, "custom", "mine --fast"},
       }) {
    SCOPED_TRACE(c.option.ID);
    AgentEnv env;
    env.agents.Write("codex", FakeBehaviour::Obeys);
    env.agents.Write(c.option.ID, FakeBehaviour::Obeys);
    LogWatch logs;
    auto m = CodexManager(env);
    m->SetAvailableAgentOptions({kCodex, c.option});
    AgentSession s = StartSession(*m, logs);
    ASSERT_GT(s.pid, 0);
    auto switched = s.rt->SwitchAgentWithLarkNotification(c.option.ID, "", "");
    ASSERT_TRUE(switched.ok()) << switched.error().message();
    ASSERT_TRUE(Eventually([&] { return FakeAgents::LastPid(s.rt->OutputSnapshot(), c.option.ID) != 0; }));
    ASSERT_TRUE(Eventually([&] {
      auto stored = env.store->GetSession(Context::Background(), s.id);
      return stored.ok() && stored->found && stored->value.LastAgentID == c.option.ID;
    }));
    auto stored = env.store->GetSession(Context::Background(), s.id);
    EXPECT_EQ(stored->value.LastMode, SessionMode::kAgent);
    EXPECT_EQ(stored->value.LastAgentKind, c.kind);
    EXPECT_EQ(stored->value.LastAgentResumeCommand, c.resume) << "not the Codex command switched away from";
  }
}

TEST(AgentRestart, RefusalsAndWhatTheyLeaveBehind) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  LogWatch logs;
  auto m = env.Make();
  m->SetAvailableAgentOptions({kCodex, kClaude});
  const Context ctx = Context::Background();

  // A plain shell and no default agent: nothing to launch, nothing pending.
  auto plain = m->CreateSession(ctx, "plain");
  ASSERT_TRUE(plain.found) << plain.err.message();
  auto rt = m->GetRuntime(plain.session.ID);
  Error none = rt->RestartAgentWithLarkNotification("", "");
  EXPECT_EQ(none.message(), "当前会话没有可用的 Agent 启动命令");
  m->SetAgentConfig(AgentConfig{"codex", "", "codex", ""}, {});
  FakeRenderer renderer(rt);
  ASSERT_FALSE(rt->RestartAgentWithLarkNotification("", ""));
  ASSERT_TRUE(Eventually([&] { return FakeAgents::LastPid(rt->OutputSnapshot(), "codex") != 0; }));
  ASSERT_TRUE(logs.WaitFor("startup composer ready session=" + plain.session.ID + " agent=codex"));

  // One restart at a time: a second one, or a switch, while the first waits
  // for the new composer before typing its prompt.
  renderer.Mute(true);
  ASSERT_FALSE(rt->RestartAgentWithLarkNotification("pick up where you left off", "ou_1"));
  EXPECT_EQ(rt->RestartAgentWithLarkNotification("", "").message(), "Agent 正在重启");
  auto during = rt->SwitchAgentWithLarkNotification("claude", "", "");
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().message(), "Agent 正在重启");
  renderer.Mute(false);
  ASSERT_TRUE(logs.WaitFor("agent restart context follow-up submitted session=" + plain.session.ID +
                           " agent=codex prompt_len=26"));
  ASSERT_TRUE(renderer.WaitOutput("codex got: pick up where you left off"));
  // Its start ends once the prompt is typed and the composer shows again.
  ASSERT_TRUE(logs.WaitFor("startup composer ready session=" + plain.session.ID + " agent=codex", 2));
  ASSERT_FALSE(rt->RestartAgentWithLarkNotification("", ""));
  ASSERT_TRUE(logs.WaitFor("startup composer ready session=" + plain.session.ID + " agent=codex", 3))
      << logs.All() << rt->OutputSnapshot();

  // A closed session cannot be restarted.
  rt->Close();
  EXPECT_EQ(rt->RestartAgentWithLarkNotification("", "").message(), "会话不在线");
  auto closed = rt->SwitchAgentWithLarkNotification("claude", "", "");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "会话不在线");
}

TEST(AgentRestart, TheFollowUpPromptReachesTheNewAgentOnly) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  LogWatch logs;
  auto m = CodexManager(env);
  AgentSession s = StartSession(*m, logs);
  ASSERT_GT(s.pid, 0);

  ASSERT_FALSE(s.rt->RestartAgentWithLarkNotification("  please continue\n", " ou_7 "));
  ASSERT_TRUE(logs.WaitFor("agent restart context follow-up submitted session=" + s.id + " agent=codex prompt_len=15"));
  ASSERT_TRUE(s.renderer->WaitOutput("codex got: please continue"));
  const std::string out = s.rt->OutputSnapshot();
  EXPECT_EQ(Occurrences(out, "codex got:"), 1);
  // It was answered by the new agent: after that agent's own first line.
  const pid_t next = FakeAgents::LastPid(out, "codex");
  EXPECT_NE(next, s.pid);
  EXPECT_LT(out.find("codex fake pid=" + std::to_string(next)), out.find("codex got: please continue"));
  // The new composer was looked for with the restart's own requests.
  const auto purposes = s.renderer->Purposes();
  EXPECT_NE(std::find(purposes.begin(), purposes.end(), "agent_restart"), purposes.end());
}

TEST(AgentRestart, WithoutALaunchLineTheSessionIsLeftInItsShell) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  // The modes the session's record is stored with, in order.
  std::mutex modesMu;
  std::vector<SessionMode> storedModes;
  env.store->onUpdateSession = [&](const Session& rec) {
    std::lock_guard<std::mutex> lk(modesMu);
    if (storedModes.empty() || storedModes.back() != rec.LastMode) storedModes.push_back(rec.LastMode);
  };
  auto modes = [&] {
    std::lock_guard<std::mutex> lk(modesMu);
    return storedModes;
  };
  LogWatch logs;
  auto m = CodexManager(
      env, {.FastWaiting = std::chrono::milliseconds(50), .ConservativeWaiting = std::chrono::milliseconds(50)});
  AgentSession s = StartSession(*m, logs);
  ASSERT_GT(s.pid, 0);
  auto handle = env.launcher->HandleAt(0);
  const std::string typedBefore = handle->Written();
  {
    std::lock_guard<std::mutex> lk(env.tracking->mu_);
    env.tracking->launchFailure = "route file not writable";
  }

  const size_t modesBefore = modes().size();
  ASSERT_FALSE(s.rt->RestartAgentWithLarkNotification("", ""));
  ASSERT_TRUE(Eventually([&] { return ProcessGone(s.pid); }));
  // Left for the shell, recorded for the new agent, then back to the shell
  // when its launch line could not be made. The store writer may fold one
  // step into the next write: what must be stored last is the shell.
  ASSERT_TRUE(Eventually([&] {
    auto m = modes();
    return m.size() > modesBefore && m.back() == SessionMode::kShell;
  })) << ::testing::PrintToString(modes());
  // The shell's prompt after the agent left may still be arriving: it makes
  // the round run again for a moment before the silence ends it.
  EXPECT_TRUE(Eventually([&] { return s.rt->Snapshot().Status == SessionStatus::kWaiting; })) << s.rt->Snapshot().Status;
  EXPECT_EQ(s.rt->Snapshot().LastMode, SessionMode::kShell);
  EXPECT_EQ(handle->Written(), typedBefore);
  EXPECT_EQ(NextPid(s, "codex"), 0);

  // The record still names the agent, and the switch goes by the record: it
  // is typed although no agent runs.
  std::filesystem::create_directories(env.work() + "/workspace");
  // Output that the old agent left on its way out may still arrive and count
  // as a running round for a moment; the switch is refused meanwhile and
  // types nothing, and once the round is quiet again it is taken.
  SessionOutcome moved;
  EXPECT_TRUE(Eventually([&] {
    moved = m->SwitchWorkspace(Context::Background(), s.id, env.work() + "/workspace");
    return !moved.err;
  })) << moved.err.message();
  EXPECT_EQ(handle->Written(), typedBefore + "/cd " + env.work() + "/workspace\r");
  // And the restart is over: the next one is accepted.
  {
    std::lock_guard<std::mutex> lk(env.tracking->mu_);
    env.tracking->launchFailure.clear();
  }
  Error again = s.rt->RestartAgentWithLarkNotification("", "");
  ASSERT_FALSE(again) << again.message();
  EXPECT_TRUE(Eventually([&] { return NextPid(s, "codex") != 0; }));
}

TEST(AgentRestart, AQuestionOnScreenExtendsTheWaitButNotForEver) {
  struct Case {
    const char* name;
    FakeBehaviour next;  // what the restarted agent shows
    std::chrono::milliseconds wait;
    std::chrono::milliseconds limit;
    bool submitted;
  };
  const std::vector<Case> cases = {
      // The plain wait ends long before the question is answered.
      {"question answered later", FakeBehaviour::MenuThenComposer, std::chrono::milliseconds(300),
       std::chrono::minutes(5), true},
      {"question never answered", FakeBehaviour::Menu, std::chrono::milliseconds(300), std::chrono::milliseconds(1500),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv env;
    env.agents.Write("codex", FakeBehaviour::Obeys);
    LogWatch logs;
    AgentStartTiming timing = ShortAgentTiming();
    timing.restartComposerWait = c.wait;
    timing.restartComposerLimit = c.limit;
    auto m = env.MakeWithTiming(timing);
    m->SetAgentConfig(AgentConfig{"codex", "", "codex", ""}, {});
    AgentSession s = StartSession(*m, logs);
    ASSERT_GT(s.pid, 0);
    env.agents.Write("codex", c.next, 3);

    ASSERT_FALSE(s.rt->RestartAgentWithLarkNotification("go on", ""));
    if (c.submitted) {
      ASSERT_TRUE(logs.WaitFor("agent restart context follow-up submitted session=" + s.id + " agent=codex"));
      EXPECT_TRUE(s.renderer->WaitOutput("codex got: go on"));
    } else {
      ASSERT_TRUE(logs.WaitFor("agent restart context follow-up timed out session=" + s.id + " agent=codex"));
      EXPECT_EQ(Occurrences(s.rt->OutputSnapshot(), "codex got:"), 0);
      EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kWaiting);
      // The restart is over: another one is accepted.
      EXPECT_FALSE(s.rt->RestartAgentWithLarkNotification("", ""));
    }
  }
}

}  // namespace
}  // namespace kivo::session
