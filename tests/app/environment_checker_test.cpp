// The environment check's probes on this machine, with fake programs in
// temporary folders, temporary homes and the fake Feishu platform.

#include <gtest/gtest.h>

#include <fstream>

#include "app/environment_checker.h"
#include "common/strings.h"
#include "fakes/lark/fake_lark_platform.h"
#include "feishu_browser_support.h"

namespace kivo::app::testing {
namespace {

using httpapi::EnvironmentCheckResult;
using httpapi::EnvironmentCheckStep;
using httpapi::RuntimeConfig;

// A home, an empty search path and a fake platform; programs are added per case.
struct CheckEnv {
  // Holds the home, the programs and the data folder of one case, so cases share no files.
  TempDir dir;
  fakes::FakeLarkPlatform platform;
  EnvMap vars;
  // Folders searched ahead of those in PATH; empty unless a case fills it.
  std::vector<std::string> entries;

  CheckEnv() {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "bin");
    // PATH names just the temporary bin folder, so a program installed on the machine is not found
    // by accident.
    vars = {{"HOME", dir / "home"}, {"PATH", dir / "bin"}};
  }

  // Relies on the bin folder made in the constructor. A case that adds no program tests the
  // not-installed outcome.
  void Program(const std::string& name, const std::string& body) { WriteScript(dir / ("bin/" + name), body); }

  // Builds a new checker from the current vars and entries on each call, so a test can change
  // them, or add files, and run again on the same folders.
  EnvironmentCheckResult Run(const RuntimeConfig& cfg, const std::string& dataDir = "",
                             const Context& ctx = Context::Background()) {
    EnvironmentCheckOptions o;
    o.Env = FixedEnv(vars);
    // This is the environment that child processes inherit, kept apart from the variables the
    // checker looks up. The /nowhere path must be replaced by the computed search path, while KEEP
    // must reach the child; the Node.js search path case shows both.
    o.Environ = {"HOME=" + vars["HOME"], "PATH=/nowhere", "KEEP=1"};
    o.OpenBase = platform.BaseURL();
    o.PathEntries = entries;
    // Only an empty string selects the default folder. A string of blanks is passed on as it is,
    // which the unconfigured data directory case needs.
    return NewEnvironmentChecker(o)->Check(ctx, cfg, dataDir.empty() ? dir / "data" : dataDir);
  }
};

// The pointer refers into r.Steps, so the result must be kept in a variable for as long as the
// step is used.
const EnvironmentCheckStep* StepOf(const EnvironmentCheckResult& r, const std::string& id) {
  for (const auto& s : r.Steps) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// Joins status and message so that one comparison covers both. A missing step gives "(none)",
// which fails the comparison with a readable text instead of dereferencing null.
std::string StatusOf(const EnvironmentCheckResult& r, const std::string& id) {
  auto s = StepOf(r, id);
  return s ? s->Status + " " + s->Message : "(none)";
}

TEST(EnvironmentCheckerTest, EmptyMachineStillListsEveryStep) {
  CheckEnv env;
  RuntimeConfig cfg;
  // A recognised agent is needed here, since the hook step is listed only for one.
  cfg.AgentCommand = "claude";
  auto r = env.Run(cfg);
  std::vector<std::string> ids, names;
  for (const auto& s : r.Steps) ids.push_back(s.ID), names.push_back(s.Name);
  // The order is part of the expectation, for the ids here and for the display names below.
  EXPECT_EQ(ids, (std::vector<std::string>{"service", "node", "headless_browser", "data_directory", "feishu_network",
                                           "feishu_app", "agent_command", "agent_hook"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Kivo 服务", "Node.js", "Headless 浏览器", "数据目录", "飞书网络", "飞书应用",
                                             "Agent 启动命令", "Agent 完成通知"}));
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(StatusOf(r, "service"), "ok 服务运行正常");
  EXPECT_EQ(StatusOf(r, "node"), "error 未找到 Node.js，请先安装 Node.js 18 或更高版本");
  EXPECT_EQ(StatusOf(r, "headless_browser"), "error 未找到 Chrome、Chromium 或 Edge");
  EXPECT_EQ(StatusOf(r, "data_directory"), "ok 读写正常");
  EXPECT_EQ(StatusOf(r, "feishu_network"), "ok 连接正常");
  EXPECT_EQ(StatusOf(r, "feishu_app"), "warning 尚未完成飞书应用配置");
  EXPECT_EQ(StatusOf(r, "agent_command"), "error 找不到已配置的 Agent 启动命令");
  EXPECT_EQ(StatusOf(r, "agent_hook"), "error 完成通知未正确安装，重新启动 Kivo 可自动修复");
  // Twenty characters ending in Z is the length of an RFC 3339 UTC time in whole seconds.
  EXPECT_EQ(r.Checked.size(), 20u);
  EXPECT_EQ(r.Checked.back(), 'Z');
  // An unrecognised agent leaves the hook step out.
  cfg.AgentCommand = "bash";
  // The eight steps above less agent_hook make seven.
  EXPECT_EQ(env.Run(cfg).Steps.size(), 7u);
}

TEST(EnvironmentCheckerTest, NodeProbe) {
  struct Case {
    std::string name, script, want;
  };
  // An empty want marks the search path case, whose expected text contains temporary folders and
  // is put together in the loop. The version case also shows that blanks around the program's
  // output are trimmed.
  const std::vector<Case> cases = {
      {"version", "echo '  v20.11.1 '\n", "ok 运行正常（v20.11.1）"},
      {"fails", "exit 3\n", "error Node.js 无法正常运行"},
      // The child's PATH: the fixed entries first, then the service's, once each.
      {"search path", "echo \"$PATH|$KEEP\"\n", ""},
  };
  for (const auto& c : cases) {
    CheckEnv env;
    env.Program("node", c.script);
    env.entries = {env.dir / "fixed", env.dir / "bin"};
    // PATH here holds bin, an empty piece, other with a leading blank, and bin again. After the
    // fixed entries the child must see fixed:bin:other, so the empty piece is dropped, the blank
    // trimmed and both repeats of bin removed.
    env.vars["PATH"] = env.dir / "bin" + ":: " + env.dir / "other" + ":" + env.dir / "bin";
    auto r = env.Run({});
    // The fake node prints its PATH and KEEP where a version would be, so the step's message
    // reveals the child's environment. The closing |1 is KEEP passed through.
    std::string want = c.want.empty() ? "ok 运行正常（" + env.dir / "fixed" + ":" + env.dir / "bin" + ":" +
                                            env.dir / "other" + "|1）"
                                      : c.want;
    EXPECT_EQ(StatusOf(r, "node"), want) << c.name;
  }
}

TEST(EnvironmentCheckerTest, BrowserProbe) {
  struct Case {
    std::string name, script;
    bool executable;
    std::string want;
  };
  // Staying up counts as a good start just as a clean exit does. The exec makes sleep take over
  // the shell's process, so stopping that process leaves no sleep behind, and its full path avoids
  // any need for PATH.
  const std::vector<Case> cases = {
      {"exits at once, cleanly", "exit 0\n", true, "ok 浏览器能够正常启动"},
      {"exits with an error", "exit 1\n", true, "error 浏览器已安装，但 Headless 模式启动失败"},
      {"stays up and is stopped", "exec /bin/sleep 30\n", true, "ok 浏览器能够正常启动"},
      {"cannot be started", "exit 0\n", false, "error 浏览器已安装，但 Headless 模式启动失败"},
  };
  for (const auto& c : cases) {
    CheckEnv env;
    std::string bin = env.dir / "browser";
    // The arguments are saved before the case's own action, so they can be read even when the
    // script fails or is stopped.
    WriteScript(bin, "echo \"$@\" > '" + (env.dir / "args") + "'\n" + c.script);
    // Without the execute bit the file exists but cannot be launched, which must read as installed
    // but failing, not as missing.
    if (!c.executable) ::chmod(bin.c_str(), 0644);
    env.vars["CHROME_BIN"] = bin;
    auto r = env.Run({});
    EXPECT_EQ(StatusOf(r, "headless_browser"), c.want) << c.name;
    // A browser that was not launched wrote no arguments, so there is nothing more to compare.
    if (!c.executable) continue;
    std::string args = Slurp(env.dir / "args");
    // A search that may match only at position 0 is a prefix test. The profile folder's name
    // changes from run to run, so the comparison stops just before it.
    EXPECT_EQ(args.rfind("--headless=new --disable-gpu --no-sandbox --no-first-run --no-default-browser-check "
                         "--disable-dev-shm-usage --user-data-dir=", 0),
              0u)
        << args;
    EXPECT_TRUE(args.ends_with(" about:blank\n")) << args;
    // The temporary profile is gone afterwards.
    std::string profile = args.substr(args.find("--user-data-dir=") + 16);
    // The 16 characters of --user-data-dir= were skipped above; cutting at the next blank leaves
    // the bare path. This works as long as the temporary path contains no blank itself.
    profile = profile.substr(0, profile.find(' '));
    EXPECT_NE(profile.find("kivo-environment-check-"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
  }
  {
    // The browser's request was cancelled: the browser that is still starting
    // is stopped at once and the step reports the time-out.
    CheckEnv env;
    std::string bin = env.dir / "browser";
    WriteScript(bin, "exec /bin/sleep 30\n");
    env.vars["CHROME_BIN"] = bin;
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // Cancelled before the check begins, so the outcome does not depend on timing.
    cancel();
    auto r = env.Run({}, "", ctx);
    EXPECT_EQ(StatusOf(r, "headless_browser"), "error 浏览器已安装，但 Headless 模式启动超时");
  }
  // CHROME_BIN naming a folder does not count; the names are searched instead.
  CheckEnv env;
  env.vars["CHROME_BIN"] = env.dir.path();
  env.Program("chromium", "exit 0\n");
  EXPECT_EQ(StatusOf(env.Run({}), "headless_browser"), "ok 浏览器能够正常启动");
}

TEST(EnvironmentCheckerTest, DataDirectoryProbe) {
  CheckEnv env;
  // A plain file where a parent folder is needed makes file/sub impossible to create, whatever
  // rights the test runs with.
  Spit(env.dir / "file", "x");
  struct Case {
    std::string dir, want;
  };
  const std::vector<Case> cases = {
      {"   ", "error 数据目录未配置"},
      {env.dir / "new/nested", "ok 读写正常"},
      {env.dir / "file/sub", "error 数据目录无法创建或写入"},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOf(env.Run({}, c.dir), "data_directory"), c.want) << c.dir;
  // The probe creates missing folders, parents included, and keeps them.
  EXPECT_TRUE(std::filesystem::is_directory(env.dir / "new/nested"));
  // Whatever the probe writes as a trial must be removed again.
  EXPECT_TRUE(std::filesystem::is_empty(env.dir / "new/nested"));
}

TEST(EnvironmentCheckerTest, FeishuProbe) {
  struct Case {
    std::string name, id, secret, receiveID;
    // No reply means that nothing is scripted for the token request: the case either has a blank
    // secret or does not reach the platform.
    std::optional<fakes::FakeReply> reply;
    bool unreachable;
    std::string network, app;
  };
  const std::vector<Case> cases = {
      {"valid with developer", " cli_a ", " s ", "ou_1", fakes::FakeReply(200, R"({"code":0,"msg":"ok"})"), false,
       "ok 连接正常", "ok 应用凭证有效"},
      {"valid without developer", "cli_a", "s", "  ", fakes::FakeReply(200, R"({"code":0})"), false, "ok 连接正常",
       "warning 应用凭证有效，但缺少开发者 Open ID"},
      {"invalid credentials, error status", "cli_a", "s", "ou_1",
       fakes::FakeReply(400, R"({"code":10014,"msg":"app secret invalid"})"), false, "ok 连接正常",
       "error 应用凭证无效，请重新扫码配置或检查手动填写内容"},
      {"unreadable reply", "cli_a", "s", "", fakes::FakeReply(200, "<html>"), false, "ok 连接正常",
       "error 飞书返回内容无法识别"},
      {"unreachable", "cli_a", "s", "", std::nullopt, true, "error 无法连接飞书开放平台",
       "warning 网络异常，暂时无法验证应用配置"},
      {"blank secret", "cli_a", " ", "", std::nullopt, false, "ok 连接正常", "warning 尚未完成飞书应用配置"},
      {"blank secret, unreachable", "cli_a", "", "", std::nullopt, true, "error 无法连接飞书开放平台",
       "warning 尚未完成飞书应用配置"},
  };
  for (const auto& c : cases) {
    CheckEnv env;
    // Scripted before the check runs, as the fake must have its answer ready when the request
    // arrives.
    if (c.reply) env.platform.Script("POST /open-apis/auth/v3/tenant_access_token/internal", {*c.reply});
    RuntimeConfig cfg;
    cfg.LarkAppID = c.id;
    cfg.LarkAppSecret = c.secret;
    cfg.LarkNotifyReceiveID = c.receiveID;
    // The options are built here and not through Run, because the platform address changes from
    // case to case.
    EnvironmentCheckOptions o;
    o.Env = FixedEnv(env.vars);
    o.PathEntries = std::vector<std::string>{};
    // Nothing is expected to listen on loopback port 9, so the connection is refused quickly and
    // without leaving the machine.
    o.OpenBase = c.unreachable ? "http://127.0.0.1:9" : env.platform.BaseURL();
    auto r = NewEnvironmentChecker(o)->Check(Context::Background(), cfg, env.dir / "data");
    EXPECT_EQ(StatusOf(r, "feishu_network"), c.network) << c.name;
    EXPECT_EQ(StatusOf(r, "feishu_app"), c.app) << c.name;
    if (c.unreachable) continue;
    auto reqs = env.platform.Requests();
    // One request has to serve both steps: the credential reply also proves that the network
    // works. That is why a 400 reply, or one that is not JSON, still leaves feishu_network ok and
    // only feishu_app in error.
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    if (c.reply) {
      EXPECT_EQ(reqs[0].Method, "POST") << c.name;
      EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
      // The first case has blanks around id and secret, as in " cli_a ", and they must be trimmed
      // before sending.
      EXPECT_EQ(JsonParse(reqs[0].Body).value(), Json::parse(R"({"app_id":"cli_a","app_secret":"s"})"));
    } else {
      // With no usable credentials there is no token to ask for, so a bare HEAD is enough to test
      // the connection.
      EXPECT_EQ(reqs[0].Method, "HEAD") << c.name;
      EXPECT_EQ(reqs[0].Path, "/") << c.name;
    }
  }
}

TEST(EnvironmentCheckerTest, AgentCommandProbe) {
  struct Case {
    std::string name, command, kind;
    std::vector<std::string> programs;  // installed on the search path
    std::string want;
  };
  // With a blank command the kind names the program, ignoring case and outer blanks: " CODEX "
  // looks for codex. Commands that start with source or a dot, or hold only assignments, name no
  // program to look up and so give a warning, not an error. The x forms need two programs, so
  // finding aiden alone is not enough for aiden x claude.
  const std::vector<Case> cases = {
      {"nothing configured", "  ", "", {}, "error 尚未配置 Agent 启动命令"},
      {"codex kind in capitals", "", " CODEX ", {"codex"}, "ok 启动命令可用"},
      {"codex kind, not installed", "", "Codex", {}, "error 找不到已配置的 Agent 启动命令"},
      {"source begins a compound", "source ~/.profile && claude", "", {}, "warning 命令已配置，但组合命令需要启动会话后验证"},
      {"dot begins a compound", ". ./env.sh; claude", "", {}, "warning 命令已配置，但组合命令需要启动会话后验证"},
      {"only assignments", "A=1 B=2", "", {}, "warning 命令已配置，但组合命令需要启动会话后验证"},
      {"quoted program on the path", "'claude' --resume", "", {"claude"}, "ok 启动命令可用"},
      {"viruz x claude without claude", "aiden x claude", "", {"aiden"},
       "error Viruz X Claude Code 还需要安装 Claude Code"},
      {"viruz x codex without codex", "viruz x codex", "", {"viruz"}, "error Viruz X Codex 还需要安装 Codex"},
      {"viruz x codex with codex", "viruz x codex", "", {"viruz", "codex"}, "ok 启动命令可用"},
  };
  for (const auto& c : cases) {
    CheckEnv env;
    for (const auto& p : c.programs) env.Program(p, "exit 0\n");
    RuntimeConfig cfg;
    cfg.AgentCommand = c.command;
    cfg.AgentKind = c.kind;
    EXPECT_EQ(StatusOf(env.Run(cfg), "agent_command"), c.want) << c.name;
  }
  // An absolute program after assignments and env: that path is checked.
  CheckEnv env;
  std::string claude = env.dir / "tools/claude";
  std::filesystem::create_directories(env.dir / "tools");
  RuntimeConfig cfg;
  // FOO=1, env and BAR=2 are skipped, which leaves the absolute path as the program; the text
  // after it does not matter.
  cfg.AgentCommand = "FOO=1 env BAR=2 " + claude + " --verbose; echo done";
  // Run before the script exists and again afterwards, so the changed result can come only from
  // that file.
  EXPECT_EQ(StatusOf(env.Run(cfg), "agent_command"), "error 找不到已配置的 Agent 启动命令");
  WriteScript(claude, "exit 0\n");
  EXPECT_EQ(StatusOf(env.Run(cfg), "agent_command"), "ok 启动命令可用");
  std::filesystem::create_directories(env.dir / "home/.claude");
  // The hook step knows the agent by the last part of the absolute path, claude, and so reads
  // .claude under the temporary home.
  Spit(env.dir / "home/.claude/settings.json", R"({"hooks":{"Stop":[{"command":"kivo hook --claude-stop"}]}})");
  EXPECT_EQ(StatusOf(env.Run(cfg), "agent_hook"), "ok 通知配置正常");
}

TEST(EnvironmentCheckerTest, CompletionHookProbe) {
  struct Case {
    std::string name, command, kind;
    // Variables that move an agent's settings folder; the values are folder names that the loop
    // places under the home.
    EnvMap extra;
    std::string file, text, want;
  };
  const std::string ok = "ok 通知配置正常", bad = "error 完成通知未正确安装，重新启动 Kivo 可自动修复";
  // The case "viruz x codex" reads the codex file, so the agent after the x decides, not the
  // launcher. The bare text --claude-stop is not JSON and still passes, so the marker's presence
  // counts and not the file's structure; a file holding {} fails.
  const std::vector<Case> cases = {
      {"viruz", "viruz --permission-mode agentFull", "", {}, ".viruz/settings.json", "--claude-stop", ok},
      {"viruz without marker", "viruz", "", {}, ".viruz/settings.json", "{}", bad},
      {"viruz x codex is codex", "viruz x codex", "", {}, ".codex/config.toml", "notify = [\"k\", \"--codex-notify\"]", ok},
      {"claude config dir", "claude", "", {{"CLAUDE_CONFIG_DIR", " CLAUDEDIR "}}, "CLAUDEDIR/settings.json", "--claude-stop", ok},
      {"claude-code.exe", "/opt/claude-code.exe", "", {}, ".claude/settings.json", "--claude-stop", ok},
      {"codex kind", "", "codex", {}, ".codex/config.toml", "--codex-notify", ok},
      {"codex missing file", "codex", "", {}, "", "", bad},
      {"traex", "traex", "", {}, ".trae/traecli.toml", "--codex-notify", ok},
      {"traecli with TRAE_HOME", "traecli", "", {{"TRAE_HOME", "TRAEDIR"}}, "TRAEDIR/traecli.toml", "--codex-notify", ok},
  };
  for (const auto& c : cases) {
    CheckEnv env;
    // Gives the variable the full path of the folder in which the case's file is created below.
    for (auto [k, v] : c.extra) env.vars[k] = env.dir / "home/" + TrimUnicodeSpace(v);
    // An empty file name leaves the settings file absent, which must give the same error as a file
    // without the marker.
    if (!c.file.empty()) {
      std::string path = env.dir / ("home/" + c.file);
      // Opening a file for writing does not create its folders, so they have to come first.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      Spit(path, c.text);
    }
    RuntimeConfig cfg;
    cfg.AgentCommand = c.command;
    cfg.AgentKind = c.kind;
    EXPECT_EQ(StatusOf(env.Run(cfg), "agent_hook"), c.want) << c.name;
  }
}

TEST(EnvironmentCheckerTest, CommandWords) {
  struct Case {
    std::string command, first, viruzX;
  };
  // In the first case A=1, env and B=2 are passed over and /usr/bin/claude remains. "=x" has no
  // name before the sign, so it is a word and not an assignment, and env with nothing after it
  // yields no program. The agent after x is returned in lower case, so "viruz X Claude" gives
  // claude, and "viruz x" gives an empty string.
  const std::vector<Case> cases = {
      {"A=1 env B=2 /usr/bin/claude -c; ls", "/usr/bin/claude", ""},
      {"=x claude", "=x", ""},
      {"\"codex\" --full-auto", "codex", ""},
      {"/usr/bin/env", "", ""},
      {"VIRUZ_USE_1X_AGENT=1 viruz X Claude", "viruz", "claude"},
      {"aiden.exe x codex", "aiden.exe", "codex"},
      {"viruz x", "viruz", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirstEnvironmentCommand(c.command), c.first) << c.command;
    EXPECT_EQ(ViruzXAgent(c.command), c.viruzX) << c.command;
  }
  // Order matters, as the first folder holding a program wins: those under the home come before
  // the system's.
  EXPECT_EQ(EnvironmentPathEntries("/h"),
            (std::vector<std::string>{"/h/.viruz/global-install/bin", "/h/.local/bin", "/h/.node/bin", "/h/.npm-global/bin",
                                      "/h/bin", "/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin"}));
}

}  // namespace
}  // namespace kivo::app::testing
