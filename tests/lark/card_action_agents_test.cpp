// The agent buttons of a card, pressed through the long connection as
// "card.action.trigger" event frames, on a session whose agents are fake CLIs
// first on PATH and whose screen an in-process renderer reads (no browser):
// the workspace switch, the agent restart and the switch to another agent.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lark/card_actions_support.h"
#include "session/agent_start_support.h"

namespace kivo::lark::testing {
namespace {

using namespace std::chrono_literals;
using session::testing::AgentEnv;
using session::testing::FakeAgents;
using session::testing::FakeBehaviour;
using session::testing::FakeRenderer;
using session::testing::roundkit::LogCapture;

const session::AgentOption kCodex{"codex", "Codex", "codex", "codex --no-alt-screen"};
const session::AgentOption kClaude{"claude", "Claude Code", "claude", "claude --dangerously-skip-permissions"};

// The bridge, router and card actions over a Manager whose shells can stop
// their foreground job, with Codex as the bot's agent.
class AgentCardsEnv {
 public:
  AgentCardsEnv() {
    agentEnv.agents.Write("codex", FakeBehaviour::Obeys);
    agentEnv.agents.Write("claude", FakeBehaviour::Obeys);
    workspace = agentEnv.work() + "/other";
    std::filesystem::create_directories(workspace);
    session::ManagerOptions o;
    o.IsolatedMessageRegistry = registry = std::make_shared<LarkMessageRegistry>();
    o.SubmitEnterDelay = 20ms;
    o.FastWaiting = 1h;
    o.ConservativeWaiting = 1h;
    manager = agentEnv.Make(o);
    manager->SetAgentConfig(session::AgentConfig{"codex", "", "codex", kCodex.Command},
                            {{"工作区", workspace, false}});
    manager->SetAvailableAgentOptions({kCodex, kClaude});

    LarkReplyBridgeOptions bo;
    bo.BaseURL = fake.BaseURL();
    bo.Schedule.Sleep = [](std::chrono::milliseconds) {};
    bo.RetryEvery = 200ms;
    bridge = std::make_shared<LarkReplyBridge>("cli_test", "secret", manager, agentEnv.root() + "/uploads", bo);
    bridge->Settings().SetDeveloperOpenID("ou_dev");
    router = std::make_shared<LarkMessageRouter>(bridge, manager);
    router->InstallManagerHooks();
    cards = std::make_shared<LarkCardActions>(bridge, manager, registry);
    bridge->Connection().SetEventHandlers(cards->EventHandlers(router->EventHandlers()));
    connection = std::thread([this] { (void)bridge->Start(Context::Background()); });
    EXPECT_TRUE(fake.WaitForConnections(1, std::chrono::seconds(10)));
  }
  ~AgentCardsEnv() {
    bridge->Connection().Stop();
    if (connection.joinable()) connection.join();
  }

  // The press as a "card.action.trigger" event frame; the answer's response.
  Json Press(const Json& action, const std::string& op = "ou_dev") {
    auto frame = e2e::CardActionEventFrame(e2e::CardActionCallback(op, "", "oc_group", action, "cli_test"));
    EXPECT_TRUE(fake.SendBinary(frame.Bytes));
    auto answer = e2e::WaitForFrameAnswer(fake, frame.Seq);
    EXPECT_TRUE(answer.has_value()) << "no answer to the event frame";
    return answer ? answer->Data : Json();
  }
  // The pid the fake agent of that name printed last.
  pid_t LastPid(const std::string& name) { return FakeAgents::LastPid(rt->OutputSnapshot(), name); }

  fakes::FakeLarkPlatform fake;
  AgentEnv agentEnv;
  std::string workspace;
  std::shared_ptr<LarkMessageRegistry> registry;
  std::shared_ptr<session::Manager> manager;
  std::shared_ptr<LarkReplyBridge> bridge;
  std::shared_ptr<LarkMessageRouter> router;
  std::shared_ptr<LarkCardActions> cards;
  std::thread connection;
  std::shared_ptr<session::RuntimeSession> rt;
};

TEST(LarkCardAgentButtons, WorkspaceRestartAndAgentSwitchReachTheAgent) {
  LogCapture logs;
  AgentCardsEnv env;
  auto made = env.manager->CreateSession(Context::Background(), "agent");
  ASSERT_FALSE(made.err) << made.err.message();
  const std::string sid = made.session.ID;
  env.rt = env.manager->GetRuntime(sid);
  FakeRenderer renderer(env.rt);
  ASSERT_TRUE(logs.WaitFor("startup composer ready session=" + sid + " agent=codex")) << logs.Text();
  ASSERT_FALSE(env.manager->UpdateDeveloperMode(Context::Background(), sid, true).err);
  const pid_t first = env.LastPid("codex");
  ASSERT_GT(first, 0);
  const Json buttons = Json(LarkShortcutActionElements(sid, 3, false, false, true, ""));
  const auto restart = CardValue(buttons, "restart_agent");
  ASSERT_TRUE(restart.has_value());

  // The workspace select: the agent is told to move, and the answer names
  // the directory the session is in now.
  const Json workspaceValue = {{"kivo_action", "workspace_select"}, {"session_id", sid}, {"update_no", 1}};
  EXPECT_EQ(env.Press({{"value", workspaceValue}, {"option", env.workspace}}, "ou_other"),
            Toast("warning", "只有开发者可以执行此操作"));
  EXPECT_EQ(env.Press({{"value", workspaceValue}, {"option", env.workspace}}),
            Toast("info", "已成功切换目录：" + env.workspace));
  EXPECT_TRUE(renderer.WaitOutput("codex got: /cd " + env.workspace)) << renderer.Output();

  // The restart button stops the agent and starts it again.
  EXPECT_EQ(env.Press({{"value", *restart}}), Toast("info", "正在重启 Agent"));
  ASSERT_TRUE(Eventually([&] { return env.LastPid("codex") != first; })) << renderer.Output();
  const pid_t second = env.LastPid("codex");
  EXPECT_TRUE(Eventually([&] { return ::kill(first, 0) != 0; })) << "the old agent is gone";

  // The agent select switches to Claude Code once the restart is over.
  const Json agentValue = {{"kivo_action", "agent_select"}, {"session_id", sid}};
  Json switched;
  ASSERT_TRUE(Eventually([&] {
    switched = env.Press({{"value", agentValue}, {"option", "claude"}});
    return switched != Toast("warning", "Agent 正在重启");
  }));
  EXPECT_EQ(switched, Toast("info", "正在切换至 Claude Code"));
  EXPECT_TRUE(renderer.WaitOutput("claude fake pid=")) << renderer.Output();
  EXPECT_TRUE(Eventually([&] { return ::kill(second, 0) != 0; })) << "Codex is gone";
  EXPECT_TRUE(Eventually([&] { return env.rt->Snapshot().LastAgentID == "claude"; }));
}

}  // namespace
}  // namespace kivo::lark::testing
