// The DevTools client against a scripted endpoint (events between replies,
// thrown errors, failed commands, a failed navigation) and against the real
// Chromium.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include "app/cdp_client.h"
#include "app/cdp_connection.h"
#include "app/feishu_setup_run.h"
#include "feishu_fake_cdp_server.h"
#include "feishu_browser_support.h"

namespace kivo::app::testing {
namespace {

using nlohmann::json;

json Reply(const json& cmd, json result) { return {{"id", cmd["id"]}, {"result", std::move(result)}}; }

json Binding(const std::string& payload) {
  return {{"method", "Runtime.bindingCalled"}, {"params", {{"name", "kivoSetupProgress"}, {"payload", payload}}}};
}

TEST(CdpClientTest, EvaluationOutcomes) {
  struct Case {
    std::string name;
    std::vector<json> before;  // messages sent ahead of the reply
    json reply;                // the reply without its id
    std::string error;         // empty: success
    json value;
  };
  const std::vector<Case> cases = {
      {"plain value", {}, {{"result", {{"result", {{"type", "object"}, {"value", {{"a", 1}}}}}}}}, "", {{"a", 1}}},
      {"events and other replies in between",
       {Binding(R"({"stage":"verifying"})"), {{"id", 77}, {"result", json::object()}}, {{"method", "Page.loadEventFired"}}},
       {{"result", {{"result", {{"value", "done"}}}}}}, "", "done"},
      {"thrown error, first line without its prefix", {},
       {{"result", {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: 无效的 App ID\n    at kivoCreateFeishuApp (<anonymous>:1:1)"}}}}}}}},
       "无效的 App ID", nullptr},
      {"thrown text without a description", {}, {{"result", {{"exceptionDetails", {{"text", "Uncaught boom"}}}}}},
       "Uncaught boom", nullptr},
      {"failed command", {}, {{"error", {{"code", -32000}, {"message", "Cannot find context"}}}}, "浏览器执行失败", nullptr},
      {"undefined value", {}, {{"result", {{"result", {{"type", "undefined"}}}}}}, "", nullptr},
  };
  for (const auto& c : cases) {
    FakeCdpServer server([&](const json& cmd) {
      std::vector<json> out = c.before;
      json r = c.reply;
      r["id"] = cmd["id"];
      out.push_back(r);
      return out;
    });
    auto conn = DialCdp(server.PageURL(), std::chrono::seconds(5));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    CdpClient client(**conn);
    std::vector<json> passed;
    auto got = client.Evaluate("1+1", [&](const json& m) { passed.push_back(m); });
    EXPECT_EQ(passed, c.before) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.value) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
    // Ids count from 1 per client; the command carries what the run asks for.
    auto commands = server.Commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], json::parse(R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1","awaitPromise":true,"returnByValue":true}})"));
    (*conn)->Close();
  }
}

TEST(CdpClientTest, CloseEndsABlockedRead) {
  FakeCdpServer server([](const json&) { return std::vector<json>{}; });  // never answers
  auto conn = DialCdp(server.PageURL(), std::chrono::seconds(5));
  ASSERT_TRUE(conn.ok());
  CdpClient client(**conn);
  std::thread closer([&] {
    // Closed once the command is on its way, as the run's time limit would.
    while (server.Commands().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    (*conn)->Close();
  });
  auto got = client.Evaluate("new Promise(() => {})");
  closer.join();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("devtools read"), std::string::npos) << got.error().message();
}

TEST(CdpClientTest, RealChromiumEvaluatesAndThrows) {
  TestChromium chrome;
  ASSERT_TRUE(chrome.ok()) << chrome.error();
  auto value = chrome.client().Evaluate("Promise.resolve({sum: 1 + 2, text: '飞书'})");
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(*value, json({{"sum", 3}, {"text", "飞书"}}));
  auto thrown = chrome.client().Evaluate("(async () => { throw new Error('该应用尚未上线\\nsecond line'); })()");
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error().message(), "该应用尚未上线");
  // A binding's calls arrive as events while the evaluation is awaited.
  ASSERT_TRUE(chrome.client().Send(-1, "Runtime.addBinding", json{{"name", "kivoSetupProgress"}}).ok());
  std::vector<std::string> payloads;
  auto done = chrome.client().Evaluate(
      "kivoSetupProgress('one'); kivoSetupProgress('two'); new Promise(r => setTimeout(() => r(7), 10))",
      [&](const json& m) {
        if (m.value("method", "") == "Runtime.bindingCalled") payloads.push_back(m["params"]["payload"]);
      });
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(*done, 7);
  EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two"}));
}

// A "browser" that only writes the DevTools port of the scripted endpoint into
// its profile and waits; the endpoint's navigation fails.
TEST(CdpClientTest, FailedNavigationEndsTheRunAndClosesTheBrowser) {
  TempDir dir;
  std::mutex mu;
  std::string pidFile = dir / "browser.pid";
  FakeCdpServer server([&](const json& cmd) -> std::vector<json> {
    std::string method = cmd.value("method", "");
    if (method == "Page.navigate") return {Reply(cmd, {{"frameId", "F"}, {"errorText", "net::ERR_CONNECTION_REFUSED"}})};
    if (method == "Browser.close") {
      std::ifstream in(pidFile);
      int pid = 0;
      if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
      return {};
    }
    return {Reply(cmd, json::object())};
  });
  std::string fake = dir / "fake-chrome";
  WriteScript(fake, "echo $$ > '" + pidFile + "'\n"
                    "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n"
                    "printf '%s\\n/devtools/browser/B1' " + std::to_string(server.Port()) + " > \"$d/DevToolsActivePort\"\n"
                    "exec sleep 60\n");
  FeishuSetupOptions options;
  options.Env = FixedEnv({{"CHROME_BIN", fake}});
  options.Console.BaseURL = "http://127.0.0.1:9/console";
  std::vector<std::string> stages;
  httpapi::BotCreationContext ctx;
  ctx.Progress = [&](std::string_view stage, std::string_view, std::string_view) {
    std::lock_guard lk(mu);
    stages.emplace_back(stage);
  };
  auto got = RunFeishuBrowser(options, ctx, "Kivo", dir / "data", "create", true, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "飞书开放平台加载失败，请检查网络后重试");
  EXPECT_EQ(stages, (std::vector<std::string>{"checking_login"}));
  // The restored extra page was closed, the navigation asked for the console,
  // and the browser was asked to close on its own endpoint.
  auto commands = server.Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], json::parse(R"({"id":-2,"method":"Target.closeTarget","params":{"targetId":"P2"}})"));
  EXPECT_EQ(commands[1], json::parse(R"({"id":-3,"method":"Page.navigate","params":{"url":"http://127.0.0.1:9/console/app"}})"));
  EXPECT_EQ(commands[2], json::parse(R"({"id":1,"method":"Browser.close"})"));
  EXPECT_EQ(server.Connections(), (std::vector<std::string>{"/devtools/page/P1", "/devtools/browser/B1"}));
}

}  // namespace
}  // namespace kivo::app::testing
