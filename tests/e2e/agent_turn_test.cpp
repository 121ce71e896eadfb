// An agent's turn ends through its completion hook: the real service, a fake
// agent first on PATH that runs the hook the agent's configuration names, and
// the session going "waiting" with the agent's last message as the round's
// reply.

#include <signal.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/shell_quote.h"
#include "e2e_client.h"
#include "kivo_process.h"

namespace kivo::e2e {
namespace {

const char kPassword[] = "correct horse 42";

// The fake as the agent's program, and the service's debug routes on: the
// round's reply is read from the current-round view.
EnvMap WithDebugFakeAgent(const Sandbox& box, const std::string& fake, const std::string& program) {
  EnvMap env = WithFakeAgent(box, fake, program);
  env["KIVO_E2E_DEBUG"] = "1";
  return env;
}

std::string LogText(const Sandbox& box) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(box.kivo_home())) {
    if (e.is_regular_file() && e.path().filename() == "kivo.log") all += ReadText(e.path().string());
  }
  return all;
}

class AgentTurnTest : public ::testing::Test {
 protected:
  // Starts the service and a session with its default agent; waits for the agent's composer.
  void Start(const EnvMap& env, const std::string& ready) {
    port_ = FreePort();
    kivo_ = std::make_unique<KivoProcess>(box_, std::vector<std::string>{"--port", std::to_string(port_), "--no-open"},
                                          env);
    ASSERT_TRUE(kivo_->WaitUntilAnswers(port_)) << kivo_->Stderr();
    Reply setup = Http(port_, "POST", "/api/settings/security/setup",
                       JsonDump(Json{{"password", kPassword}, {"confirm_password", kPassword}}));
    ASSERT_EQ(setup.status, 200) << setup.body;
    cookie_ = CookieOf(setup);
    Reply created = Http(port_, "POST", "/api/sessions", JsonDump(Json{{"name", "turns"}}), {{"Cookie", cookie_}});
    ASSERT_EQ(created.status, 201) << created.body;
    id_ = ParseJson(created.body)["id"].get<std::string>();
    ws_ = std::make_unique<WebSocket>(port_, "/api/sessions/" + id_ + "/ws", cookie_);
    ASSERT_TRUE(ws_->ok()) << ws_->error();
    ASSERT_TRUE(ws_->ReadOutputUntil(ready, output_)) << output_;
  }

  void Type(const std::string& text) {
    ASSERT_TRUE(ws_->SendText(JsonDump(Json{{"type", "input"}, {"data", text + "\r"}})));
  }

  Json Listed() {
    Json list = ParseJson(Http(port_, "GET", "/api/sessions", "", {{"Cookie", cookie_}}).body);
    for (const auto& s : list) {
      if (s["id"] == id_) return s;
    }
    return Json();
  }

  std::string RoundReply() {
    Json j = ParseJson(Http(port_, "GET", "/api/sessions/" + id_ + "/current-round?debug=1", "",
                            {{"Cookie", cookie_}}).body);
    return JsonText(j, "content");
  }

  // The turn was closed by the hook: the session waits and the round's reply is the agent's message.
  void ExpectHookClosedTheTurn(const std::string& reply) {
    EXPECT_TRUE(WaitUntil([&] {
      return LogText(box_).find("source=agent_turn_hook session=" + id_) != std::string::npos;
    })) << LogText(box_);
    EXPECT_TRUE(WaitUntil([&] { return Listed()["status"] == "waiting"; })) << Listed().dump();
    EXPECT_EQ(RoundReply(), reply);
  }

  void TearDown() override {
    if (kivo_) {
      kivo_->Signal(SIGTERM);
      EXPECT_EQ(kivo_->Wait(), 0) << kivo_->Stderr();
    }
  }

  Sandbox box_;
  uint16_t port_ = 0;
  std::unique_ptr<KivoProcess> kivo_;
  std::unique_ptr<WebSocket> ws_;
  std::string cookie_, id_, output_;
};

TEST_F(AgentTurnTest, AClaudeTurnEndsThroughItsStopHookWithItsLastMessageAsTheReply) {
  const EnvMap env = WithDebugFakeAgent(box_, "kivo-fake-claude-turn.sh", "claude");
  // The fake runs whatever Stop hook it finds in its settings: the one the
  // service installed at start.
  Start(env, "fake-claude-turn-ready");
  EXPECT_NE(ReadText(box_.home() + "/.claude/settings.json").find("--claude-stop"), std::string::npos);
  EXPECT_EQ(Listed()["last_mode"], "agent") << "a built-in agent's session is in agent mode from the start";
  EXPECT_EQ(Listed()["last_agent_kind"], "claude");
  Type("hello");
  ASSERT_TRUE(ws_->ReadOutputUntil("claude reply to hello", output_)) << output_;
  ExpectHookClosedTheTurn("claude reply to hello");
}

TEST_F(AgentTurnTest, ACodexReportIsAcceptedOnlyWhenTheRolloutHoldsItsTurn) {
  const EnvMap env = WithDebugFakeAgent(box_, "kivo-fake-codex-turn.sh", "codex");
  Start(env, "fake-codex-turn-ready");
  EXPECT_NE(ReadText(box_.home() + "/.codex/config.toml").find("--codex-notify"), std::string::npos)
      << "the service installed its notify line at start";
  Type("first");
  ASSERT_TRUE(ws_->ReadOutputUntil("codex reply to first", output_)) << output_;
  ExpectHookClosedTheTurn("codex reply to first");

  Type("foreign second");
  ASSERT_TRUE(ws_->ReadOutputUntil("codex reply to foreign second", output_)) << output_;
  EXPECT_TRUE(WaitUntil([&] {
    return LogText(box_).find("agent completion ignored session=" + id_ + " reason=unverified_turn") !=
           std::string::npos;
  })) << LogText(box_);
  EXPECT_EQ(Listed()["status"], "running") << "the unconfirmed report does not end the round";

  // The route file holds the session's token: it goes with the session.
  auto routes = [&] {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(box_.kivo_home())) {
      if (e.path().parent_path().filename() == "notify-routes") found.push_back(e.path().string());
    }
    return found;
  };
  ASSERT_EQ(routes().size(), 1u);
  EXPECT_NE(ReadText(routes()[0]).find("\"session_id\":\"" + id_ + "\""), std::string::npos);
  Reply deleted = Http(port_, "DELETE", "/api/sessions/" + id_, "", {{"Cookie", cookie_}});
  EXPECT_LT(deleted.status, 300) << deleted.body;
  EXPECT_TRUE(routes().empty());
}

}  // namespace
}  // namespace kivo::e2e
