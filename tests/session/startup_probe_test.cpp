// The start-up composer probe: while an agent starts, the screen is looked at
// until the agent's composer shows; then the session waits for input.

#include <gtest/gtest.h>

#include "agent_start_support.h"
#include "common/log.h"

namespace kivo::session {
namespace {

using testing::AgentEnv;
using testing::Eventually;
using testing::FakeBehaviour;
using testing::FakeRenderer;

class LogWatch {
 public:
  LogWatch() {
    log::SetCaptureForTesting(true);
    (void)log::TakeCapturedForTesting();
  }
  ~LogWatch() { log::SetCaptureForTesting(false); }
  int Count(const std::string& needle) {
    std::lock_guard<std::mutex> lk(mu_);
    all_ += log::TakeCapturedForTesting();
    int n = 0;
    for (size_t at = all_.find(needle); at != std::string::npos; at = all_.find(needle, at + 1)) ++n;
    return n;
  }
  bool Seen(const std::string& needle) { return Count(needle) > 0; }
  // Everything logged so far, to explain a failure.
  std::string All() {
    std::lock_guard<std::mutex> lk(mu_);
    all_ += log::TakeCapturedForTesting();
    return all_;
  }
  bool WaitFor(const std::string& needle, int times = 1) {
    return Eventually([&] { return Count(needle) >= times; });
  }

 private:
  std::mutex mu_;
  std::string all_;
};

// Ids the notification-sent hook was called with.
class SentHook {
 public:
  SessionHook Hook() {
    return [this](const std::string& id) {
      std::lock_guard<std::mutex> lk(mu_);
      ids_.push_back(id);
    };
  }
  int Count(const std::string& id) {
    std::lock_guard<std::mutex> lk(mu_);
    return static_cast<int>(std::count(ids_.begin(), ids_.end(), id));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
};

struct Started {
  std::string id;
  std::shared_ptr<RuntimeSession> rt;
};

Started StartAgent(Manager& m, const std::string& agentID) {
  m.SetAgentConfig(AgentConfig{agentID, "", agentID, ""}, {});
  auto created = m.CreateSession(Context::Background(), "starting");
  EXPECT_TRUE(created.found) << created.err.message();
  if (!created.found) return {};
  return Started{created.session.ID, m.GetRuntime(created.session.ID)};
}

TEST(StartupProbe, TheStartEndsWhenEachAgentsComposerShows) {
  for (const std::string agent : {"codex", "claude"}) {
    SCOPED_TRACE(agent);
    AgentEnv env;
    env.agents.Write(agent, FakeBehaviour::Obeys);
    LogWatch logs;
    SentHook sent;
    auto m = env.Make();
    m->SetNotificationSentHook(sent.Hook());
    Started s = StartAgent(*m, agent);
    ASSERT_TRUE(s.rt);
    FakeRenderer renderer(s.rt);

    ASSERT_TRUE(logs.WaitFor("startup composer ready session=" + s.id + " agent=" + agent));
    EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kWaiting);
    EXPECT_TRUE(Eventually([&] { return sent.Count(s.id) == 1; }));
    auto stored = env.store->GetSession(Context::Background(), s.id);
    ASSERT_TRUE(stored.ok() && stored->found);
    EXPECT_EQ(stored->value.Status, SessionStatus::kWaiting);

    // The start is over: the probe looks no more.
    const int looks = renderer.Requests();
    ASSERT_TRUE(Eventually([&] { return sent.Count(s.id) == 1; }));
    EXPECT_LE(renderer.Requests(), looks + 1);  // at most one look was on its way
  }
}

TEST(StartupProbe, KeepsLookingUntilARendererAnswers) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  LogWatch logs;
  auto m = env.Make();
  Started s = StartAgent(*m, "codex");
  ASSERT_TRUE(s.rt);
  FakeRenderer renderer(s.rt);
  renderer.Mute(true);
  ASSERT_TRUE(renderer.WaitOutput("codex fake pid="));
  // Unanswered looks are taken again and again.
  ASSERT_TRUE(Eventually([&] { return renderer.Requests() >= 3; }));
  EXPECT_FALSE(logs.Seen("startup composer ready session=" + s.id));
  EXPECT_NE(s.rt->Snapshot().Status, SessionStatus::kWaiting);
  renderer.Mute(false);
  EXPECT_TRUE(logs.WaitFor("startup composer ready session=" + s.id + " agent=codex"));
}

// A prompt typed into the agent before the probe saw its composer started a
// round: the agent is answering it, so the start ends with the session still
// running (in memory and in the store), not waiting.
TEST(StartupProbe, APromptTypedDuringTheStartKeepsItsRoundRunning) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Obeys);
  LogWatch logs;
  auto m = env.Make();
  Started s = StartAgent(*m, "codex");
  ASSERT_TRUE(s.rt);
  FakeRenderer renderer(s.rt);
  renderer.Mute(true);
  ASSERT_TRUE(renderer.WaitOutput("codex fake pid="));
  ASSERT_FALSE(s.rt->WriteInput("hello\r"));
  ASSERT_TRUE(renderer.WaitOutput("codex got: hello"));
  ASSERT_EQ(s.rt->Snapshot().Status, SessionStatus::kRunning);

  // The screen now shows the composer again, under the answer.
  renderer.Mute(false);
  ASSERT_TRUE(logs.WaitFor("startup composer ready session=" + s.id + " agent=codex"));
  EXPECT_FALSE(s.rt->DiscardingStartupNotifications()) << "the start is over";
  EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kRunning);
  EXPECT_FALSE(logs.Seen("source=startup_composer session=" + s.id));
  auto listed = m->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok() && listed->size() == 1u);
  EXPECT_EQ((*listed)[0].Status, SessionStatus::kRunning);
}

TEST(StartupProbe, AQuestionOnScreenIsNoComposer) {
  AgentEnv env;
  env.agents.Write("codex", FakeBehaviour::Menu);
  LogWatch logs;
  auto m = env.Make();
  Started s = StartAgent(*m, "codex");
  ASSERT_TRUE(s.rt);
  FakeRenderer renderer(s.rt);
  renderer.CursorOn("\xE2\x9D\xAF Yes");
  ASSERT_TRUE(renderer.WaitOutput("Esc to cancel"));
  // Every look from here on sees the question with the cursor on its marked
  // row, which would pass for a prompt line.
  const int before = renderer.Answered();
  ASSERT_TRUE(Eventually([&] { return renderer.Answered() >= before + 3; }));
  EXPECT_FALSE(logs.Seen("startup composer ready session=" + s.id));
}

TEST(StartupProbe, AfterARestartTheOldAgentsComposerIsNotTheNewOne) {
  AgentEnv env;
  // No shell prompt, and an agent that quits cleanly: once it is gone its
  // composer stays the screen's last row until the next output arrives.
  env.launcher->prompt = "";
  env.agents.Write("codex", FakeBehaviour::QuitsCleanly);
  LogWatch logs;
  auto m = env.Make();
  Started s = StartAgent(*m, "codex");
  ASSERT_TRUE(s.rt);
  FakeRenderer renderer(s.rt);
  const std::string ready = "startup composer ready session=" + s.id + " agent=codex";
  ASSERT_TRUE(logs.WaitFor(ready));
  auto terminal = env.launcher->HandleAt(0)->controlled();
  ASSERT_TRUE(terminal);

  const pid_t old = testing::FakeAgents::LastPid(s.rt->OutputSnapshot(), "codex");
  terminal->HoldOutputAfterWriting("codex --dangerously-bypass-approvals-and-sandbox");
  ASSERT_FALSE(s.rt->RestartAgentWithLarkNotification("", ""));
  ASSERT_TRUE(terminal->WaitHolding());
  // The launch line is typed, nothing of the new agent has arrived: every
  // look sees the old agent's composer and none ends the new start.
  const int before = renderer.Answered();
  ASSERT_TRUE(Eventually([&] { return renderer.Answered() >= before + 3 || logs.Count(ready) > 1; }));
  EXPECT_NE(renderer.Screen().find("\xE2\x80\xBA"), std::string::npos) << renderer.Screen();
  EXPECT_EQ(logs.Count(ready), 1) << logs.All();

  terminal->Release();
  ASSERT_TRUE(Eventually([&] { return testing::FakeAgents::LastPid(s.rt->OutputSnapshot(), "codex") != old; }));
  EXPECT_TRUE(logs.WaitFor(ready, 2)) << logs.All();
}

}  // namespace
}  // namespace kivo::session
