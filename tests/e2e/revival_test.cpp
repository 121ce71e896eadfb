// A session comes back after a restart of the service where it was: the real
// executable, fake agents first on PATH, lines typed over the WebSocket, the
// service stopped and started again, and each session revived by a chat
// message that names it (an event frame from the fake platform) into its last
// directory with its agent's exact resume command typed.

#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/json.h"
#include "e2e/lark_events.h"
#include "e2e/lark_service_fixture.h"

namespace kivo::e2e {
namespace {

const char kConversation[] = "5d1e7c3a-9b2f-4e6d-8a01-23456789abcd";

class RevivalTest : public LarkServiceTest {
 protected:
  void SetUp() override {
    AddEnv(WithFakeAgent(box_, "kivo-fake-codex-resume.sh", "codex"));
    AddEnv(WithFakeAgent(box_, "kivo-fake-claude-resume.sh", "claude"));
  }

  std::string CreateSession(const std::string& name) {
    Reply created = Call("POST", "/api/sessions", JsonDump(Json{{"name", name}}));
    EXPECT_EQ(created.status, 201) << created.body;
    return ParseJson(created.body)["id"].get<std::string>();
  }

  std::unique_ptr<WebSocket> View(const std::string& id) {
    auto ws = std::make_unique<WebSocket>(port_, "/api/sessions/" + id + "/ws", cookie_);
    EXPECT_TRUE(ws->ok()) << ws->error();
    return ws;
  }

  static void Type(WebSocket& ws, const std::string& text) {
    ASSERT_TRUE(ws.SendText(JsonDump(Json{{"type", "input"}, {"data", text + "\r"}})));
  }

  Json Listed(const std::string& id) {
    for (const auto& s : Sessions()) {
      if (s["id"] == id) return s;
    }
    return Json();
  }

  // Leaves the agent the session started with and starts another one by hand
  // after a cd, as a user at the console would.
  void RestartByHand(WebSocket& ws, std::string& output, const std::string& dir, const std::string& command,
                     const std::string& started) {
    ASSERT_TRUE(ws.ReadOutputUntil("-resume pwd=", output)) << output;
    Type(ws, "exit");
    ASSERT_TRUE(ws.ReadOutputUntil("fake-agent-left", output)) << output;  // the shell has the terminal again
    Type(ws, "cd '" + dir + "'");
    Type(ws, command);
    ASSERT_TRUE(ws.ReadOutputUntil(started, output)) << output;
  }
};

TEST_F(RevivalTest, TypedCodexAndHookPinnedClaudeSessionsResumeInTheirDirectoriesAfterARestart) {
  const std::string codexDir = box_.root() + "/proj-codex";
  const std::string claudeDir = box_.root() + "/proj-claude";
  std::filesystem::create_directories(codexDir);
  std::filesystem::create_directories(claudeDir);

  StartService();
  const std::string codexID = CreateSession("typed-codex");
  const std::string claudeID = CreateSession("hooked-claude");
  {
    auto ws = View(codexID);
    std::string output;
    RestartByHand(*ws, output, codexDir, "codex -m o3", "fake-codex-resume pwd=" + codexDir + " argv=-m o3");
  }
  {
    auto ws = View(claudeID);
    std::string output;
    RestartByHand(*ws, output, claudeDir, "claude", "fake-claude-resume pwd=" + claudeDir + " argv=");
    Type(*ws, "hello");
    ASSERT_TRUE(ws->ReadOutputUntil("claude reply to hello", output)) << output;
  }
  const std::string pinnedClaude = std::string("'claude' '--resume' '") + kConversation + "'";
  ASSERT_TRUE(WaitUntil([&] { return Listed(claudeID)["last_agent_resume_command"] == pinnedClaude; }))
      << Listed(claudeID).dump();

  // What the records hold for the revival.
  Json codex = Listed(codexID);
  EXPECT_EQ(codex["last_mode"], "agent");
  EXPECT_EQ(codex["last_cwd"], codexDir);
  EXPECT_EQ(codex["last_agent_kind"], "codex");
  EXPECT_EQ(codex["last_agent_start_command"], "codex -m o3");
  EXPECT_EQ(codex["last_agent_resume_command"], "'codex' 'resume' '--last' '-m' 'o3'");
  EXPECT_EQ(codex["last_agent_home"], box_.home() + "/.codex");
  Json claude = Listed(claudeID);
  EXPECT_EQ(claude["last_mode"], "agent");
  EXPECT_EQ(claude["last_cwd"], claudeDir);
  EXPECT_EQ(claude["last_agent_kind"], "claude");
  EXPECT_EQ(claude["last_agent_start_command"], "claude");
  const std::string agentID = codex["last_agent_id"].get<std::string>();

  StopService();
  StartService();

  // A built-in Codex agent resumes in inline mode.
  std::string codexResume = "'codex' 'resume' '--last' '-m' 'o3'";
  if (agentID == "codex" || agentID == "viruz-codex") codexResume += " --no-alt-screen";
  // typed: the resume command, then what the launch line adds (Codex's
  // notify route) or the line's end.
  struct Case {
    std::string id, dir, typed, started;
  };
  const std::vector<Case> cases = {
      {codexID, codexDir, codexResume + " -c 'notify=",
       "fake-codex-resume pwd=" + codexDir + " argv=resume --last -m o3"},
      {claudeID, claudeDir, pinnedClaude + "\r",
       "fake-claude-resume pwd=" + claudeDir + " argv=--resume " + kConversation + "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // A chat that no session is bound to names the session: the message
    // revives it (and waits for the resumed agent's start-up to end).
    ASSERT_TRUE(fake_.WaitForConnections(2, std::chrono::seconds(20))) << kivo_->Stderr();  // the restarted service
    EventFrame frame = ChatMessageFrame({"om_" + c.id, "oc_chat_" + c.id, "group", "ou_dev", "hello " + c.id});
    ASSERT_TRUE(fake_.SendBinary(frame.Bytes));
    ASSERT_TRUE(WaitForFrameReply(fake_, frame.Seq)) << kivo_->Stderr();
    auto ws = View(c.id);
    std::string output;
    EXPECT_TRUE(ws->ReadOutputUntil(c.started, output)) << output;
    EXPECT_NE(output.find("cd '" + c.dir + "'"), std::string::npos) << output;
    EXPECT_NE(output.find(c.typed), std::string::npos) << "the resume command is typed as recorded\n" << output;
  }
  // Before Claude Code was resumed, its folder was trusted in the session's own configuration.
  bool trusted = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(box_.root())) {
    if (e.path().filename() != ".claude.json") continue;
    Json config = ParseJson(ReadText(e.path().string()));
    trusted = trusted || (config.contains("projects") && config["projects"].contains(claudeDir) &&
                          config["projects"][claudeDir]["hasTrustDialogAccepted"] == true);
  }
  EXPECT_TRUE(trusted);
  StopService();
}

}  // namespace
}  // namespace kivo::e2e
