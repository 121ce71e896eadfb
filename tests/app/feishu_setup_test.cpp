// The developer-console run end to end: Debian Chromium with a login profile,
// driven over DevTools against the stand-in console on loopback.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <mutex>

#include "app/feishu_setup_run.h"
#include "fakes/devconsole/dev_console_stand_in.h"
#include "feishu_browser_support.h"

namespace kivo::app::testing {
namespace {

using fakes::DevConsoleStandIn;
using nlohmann::json;

struct Stage {
  std::string Name, Message, AppID;
  bool operator==(const Stage&) const = default;
};

void PrintTo(const Stage& s, std::ostream* os) { *os << s.Name << "|" << s.Message << "|" << s.AppID; }

// A run's surroundings: the stand-in console, a data folder, and a browser
// wrapper that records each start's arguments. The wrapper always runs
// Chromium headless, since no screen is at hand: a visible start is seen in
// its recorded arguments.
struct SetupRun {
  DevConsoleStandIn console;
  TempDir dir;
  std::mutex mu;
  std::vector<Stage> stages;
  std::function<void(const Stage&)> onStage;
  FeishuSetupOptions options;

  SetupRun() {
    std::string wrapper = dir / "chrome";
    WriteScript(wrapper, "echo \"$*\" >> '" + (dir / "starts") + "'\n"
                         "echo $$ > '" + (dir / "browser.pid") + "'\n"
                         "case \"$1\" in --headless=new) ;; *) set -- --headless=new \"$@\";; esac\n"
                         "exec " + TestChromePath() + " " + kQuietBrowserArgs + " '--host-resolver-rules=MAP " +
                         DevConsoleStandIn::kSecurityHost + " 127.0.0.1' \"$@\"\n");
    options.Env = FixedEnv({{"CHROME_BIN", wrapper}});
    options.Console.BaseURL = console.BaseURL();
    options.Console.Origins = {console.BaseURL()};
    options.Console.LoginHosts = {"localhost"};
    options.Console.SecurityHosts = {DevConsoleStandIn::kSecurityHost};
  }

  httpapi::BotCreationContext Context() {
    httpapi::BotCreationContext ctx;
    ctx.Progress = [this](std::string_view s, std::string_view m, std::string_view a) {
      Stage st{std::string(s), std::string(m), std::string(a)};
      std::function<void(const Stage&)> hook;
      {
        std::lock_guard lk(mu);
        stages.push_back(st);
        hook = onStage;
      }
      if (hook) hook(st);
    };
    return ctx;
  }

  std::vector<std::string> Starts() {
    std::vector<std::string> out;
    std::ifstream in(dir / "starts");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::vector<std::string> StageNames() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : stages) out.push_back(s.Name);
    return out;
  }

  // The stages of a visible run that logged in. Leaving the login or security
  // page, the console may still be loading when it is next looked at, which is
  // reported as one more "checking_login" (the stage changed); whether a look
  // falls into that moment depends on the machine's pace, so it is dropped here.
  std::vector<Stage> StagesAfterLogin() {
    std::lock_guard lk(mu);
    std::vector<Stage> out;
    for (size_t i = 0; i < stages.size(); ++i) {
      const bool returning = stages[i].Name == "checking_login" && i > 0 && i + 1 < stages.size() &&
                             (stages[i - 1].Name == "login" || stages[i - 1].Name == "device_auth") &&
                             stages[i + 1].Name == "listing";
      if (!returning) out.push_back(stages[i]);
    }
    return out;
  }

  std::string Profile() { return dir / "data/feishu-login"; }
};

std::string ExpectedArgs(SetupRun& run, bool headless) {
  std::string args = headless ? "--headless=new " : "";
  args += "--user-data-dir=" + run.Profile() +
          " --restore-last-session --remote-debugging-address=127.0.0.1 --remote-debugging-port=0 --no-first-run"
          " --no-default-browser-check";
  if (::geteuid() == 0) args += " --no-sandbox";
  return args + " " + run.console.BaseURL() + "/app";
}

TEST(FeishuSetupTest, ModesWithALoggedInProfile) {
  struct Case {
    std::string mode, name, existing;
    std::vector<std::string> stages;
    json want;
  };
  const std::vector<Case> cases = {
      {"list", "", "", {"checking_login", "listing"},
       json::parse(R"({"app_id":"","app_secret":"","app_name":"","owner_email":"","apps":[{"app_id":"cli_one1","name":"One"},{"app_id":"cli_two2","name":"cli_two2"}]})")},
      {"connect", "Kivo", "cli_one1", {"checking_login", "verifying", "verifying"},
       json::parse(R"({"app_id":"cli_one1","app_secret":"secret-cli_one1","app_name":"Kivo","owner_email":"owner@example.com"})")},
      {"create", "Kivo 新", "", {"checking_login", "creating", "configuring", "publishing", "publishing", "verifying"},
       json::parse(R"({"app_id":"cli_newapp01","app_secret":"secret-cli_newapp01","app_name":"Kivo 新","owner_email":"owner@example.com"})")},
  };
  for (const auto& c : cases) {
    SetupRun run;
    run.console.SetApps({{{"clientId", "cli_one1"}, {"name", "One"}}, {{"appId", "cli_two2"}}});
    run.console.SetReleased({"cli_one1"});
    auto got = RunFeishuSetup(run.options, run.Context(), c.name, run.dir / "data", c.mode, c.existing);
    ASSERT_TRUE(got.ok()) << c.mode << ": " << got.error().message();
    EXPECT_EQ(json::parse(CreatedFeishuAppToJson(*got).dump()), c.want) << c.mode;
    EXPECT_EQ(run.StageNames(), c.stages) << c.mode;
    // Headless only: no visible window was needed.
    EXPECT_EQ(run.Starts(), (std::vector<std::string>{ExpectedArgs(run, true)})) << c.mode;
    EXPECT_EQ(ModeOf(run.Profile()) & 0777, 0700u);
  }
}

TEST(FeishuSetupTest, CreateReportsTheScriptsStagesWithTheAppID) {
  SetupRun run;
  auto got = RunFeishuSetup(run.options, run.Context(), "Kivo", run.dir / "data", "create", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(run.StagesAfterLogin(), (std::vector<Stage>{
      {"checking_login", "正在检查登录状态…", ""},
      {"creating", "登录完成，正在创建应用…", ""},
      {"configuring", "应用已创建，正在配置权限与消息事件…", "cli_newapp01"},
      {"publishing", "权限配置完成，正在发布应用…", "cli_newapp01"},
      {"publishing", "已提交发布，正在确认上线状态…", "cli_newapp01"},
      {"verifying", "应用已上线，正在获取接入配置…", "cli_newapp01"},
  }));
}

TEST(FeishuSetupTest, ScriptFailureReachesTheCallerAsItsText) {
  SetupRun run;
  auto got = RunFeishuSetup(run.options, run.Context(), "Kivo", run.dir / "data", "connect", "not-an-id");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "无效的 App ID");
}

TEST(FeishuSetupTest, HeadlessRunOnALoginPageNeedsTheOwner) {
  SetupRun run;
  run.console.SetLoggedIn(false);
  auto got = RunFeishuBrowser(run.options, run.Context(), "", run.dir / "data", "list", true, "");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(ErrFeishuLoginNeeded())) << got.error().message();
  EXPECT_EQ(run.StageNames(), (std::vector<std::string>{"checking_login"}));
  EXPECT_TRUE(run.console.ConsoleCalls().empty());
  // The browser was closed and its port file is left behind for the next
  // profile preparation to remove.
  auto profile = FeishuLoginProfile(run.dir / "data");
  ASSERT_TRUE(profile.ok());
  EXPECT_FALSE(std::filesystem::exists(*profile + "/DevToolsActivePort"));
}

TEST(FeishuSetupTest, LoginNeededRepeatsTheRunVisibly) {
  SetupRun run;
  run.console.SetLoggedIn(false);
  // The owner logs in once the visible window shows the login page.
  run.onStage = [&](const Stage& s) {
    if (s.Name == "login") run.console.SetLoggedIn(true);
  };
  auto got = RunFeishuSetup(run.options, run.Context(), "", run.dir / "data", "list", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(run.Starts(), (std::vector<std::string>{ExpectedArgs(run, true), ExpectedArgs(run, false)}));
  std::vector<std::string> names;
  for (const Stage& st : run.StagesAfterLogin()) names.push_back(st.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"checking_login", "checking_login", "login", "listing"}));
}

TEST(FeishuSetupTest, VisibleRunReportsLoginThenDeviceConfirmationOnce) {
  SetupRun run;
  run.console.SetLoggedIn(false);
  run.console.SetDeviceCheck(true);
  run.onStage = [&](const Stage& s) {
    if (s.Name == "login") run.console.SetLoggedIn(true);
    if (s.Name == "device_auth") run.console.ConfirmDevice();
  };
  auto got = RunFeishuSetup(run.options, run.Context(), "", run.dir / "data", "list", "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(run.StagesAfterLogin(), (std::vector<Stage>{
      {"checking_login", "正在检查登录状态…", ""},
      {"checking_login", "正在检查登录状态…", ""},
      {"login", "等待登录，请在飞书窗口完成登录…", ""},
      {"device_auth", "等待设备授权，请在飞书客户端确认…", ""},
      {"listing", "登录完成，正在读取已有应用…", ""},
  }));
}

TEST(FeishuSetupTest, ClosedWindowEndsTheRun) {
  SetupRun run;
  run.console.SetLoggedIn(false);
  run.onStage = [&](const Stage& s) {
    if (s.Name != "login") return;
    std::ifstream in(run.dir / "browser.pid");
    int pid = 0;
    if (in >> pid && pid > 0) ::kill(pid, SIGKILL);
  };
  auto got = RunFeishuSetup(run.options, run.Context(), "", run.dir / "data", "list", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "飞书登录窗口已关闭或启动失败，请重新创建；已保存的登录状态会保留");
}

// Wherever the run's limit finds it (waiting for the page, or inside the
// console script, whose connection the limit closes), it ends as a timeout.
TEST(FeishuSetupTest, ARunThatOutlivesItsLimitEndsAsATimeout) {
  struct Case {
    std::string name;
    std::function<void(SetupRun&)> arrange;
    std::chrono::seconds limit;
    std::vector<std::string> stages;  // empty: only the first is checked
  };
  const std::vector<Case> cases = {
      // The page is served, but from an origin the run does not accept.
      {"the page never becomes ready",
       [](SetupRun& run) { run.options.Console.Origins = {"https://open.feishu.cn"}; }, std::chrono::seconds(10),
       {"checking_login"}},
      // The new version never goes online: the script polls for longer than the run may last.
      {"the console never reports the release", [](SetupRun& run) { run.console.SetPublishStatuses({1}); },
       std::chrono::seconds(12), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    c.arrange(run);
    // Long enough for Chromium to start and show the page on a loaded machine:
    // the run must reach its first stage before the limit ends it.
    run.options.RunLimit = c.limit;
    auto got = RunFeishuSetup(run.options, run.Context(), "Kivo", run.dir / "data", "create", "");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "飞书登录或创建超时/取消；如页面提示设备授权，请先在飞书客户端完成授权：context deadline exceeded");
    EXPECT_EQ(run.Starts().size(), 1u);  // no visible run follows
    const auto names = run.StageNames();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "checking_login");
    if (!c.stages.empty()) {
      EXPECT_EQ(names, c.stages);
    }
  }
}

TEST(FeishuSetupTest, NoBrowser) {
  SetupRun run;
  std::filesystem::create_directories(run.dir / "empty");
  run.options.Env = FixedEnv({{"CHROME_BIN", run.dir / "missing"}, {"PATH", run.dir / "empty"}});
  auto got = RunFeishuSetup(run.options, run.Context(), "", run.dir / "data", "list", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "自动创建需要本机安装 Chrome");
}

TEST(FeishuSetupTest, LoginProfile) {
  TempDir dir;
  EXPECT_EQ(FeishuLoginProfile("").error().message(), "缺少飞书登录数据目录");
  std::string profile = dir / "a/b/feishu-login";
  std::filesystem::create_directories(profile);
  ::chmod(profile.c_str(), 0755);
  Spit(profile + "/DevToolsActivePort", "9222\n/devtools/browser/old\n");
  Spit(profile + "/Cookies", "kept");
  auto got = FeishuLoginProfile(dir / "a/b");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, profile);
  EXPECT_EQ(ModeOf(profile) & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(profile + "/DevToolsActivePort"));
  EXPECT_EQ(Slurp(profile + "/Cookies"), "kept");
  // A fresh, relative one is made absolute with its parents.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto fresh = FeishuLoginProfile("x/y");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, dir / "x/y/feishu-login");
  EXPECT_EQ(ModeOf(*fresh) & 0777, 0700u);
}

TEST(FeishuSetupTest, ConsoleAddressesFromTheEnvironment) {
  auto defaults = FeishuConsoleAddresses::FromEnvironment(FixedEnv({}));
  EXPECT_EQ(defaults.BaseURL, "https://open.feishu.cn");
  EXPECT_EQ(defaults.Origins.size(), 2u);
  auto set = FeishuConsoleAddresses::FromEnvironment(FixedEnv({{"KIVO_LARK_CONSOLE_BASE_URL", "http://127.0.0.1:5/"},
                                                               {"KIVO_LARK_LOGIN_HOSTS", " a.test , b.test,"},
                                                               {"KIVO_LARK_SECURITY_HOSTS", "s.test"}}));
  EXPECT_EQ(set.BaseURL, "http://127.0.0.1:5");
  EXPECT_EQ(set.Origins, (std::vector<std::string>{"http://127.0.0.1:5"}));
  EXPECT_EQ(set.LoginHosts, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(set.SecurityHosts, (std::vector<std::string>{"s.test"}));
  EXPECT_NE(FeishuConsoleScript(set).find("var KIVO_CONSOLE_HOSTS = [\"127.0.0.1:5\"];"), std::string::npos);
}

}  // namespace
}  // namespace kivo::app::testing
