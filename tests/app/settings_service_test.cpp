/*
 * Drives the settings service over a real configuration file, a real Manager and a recording
 * bridge, all set up by SettingsFixture. A test edits the view the service gives out, sends it
 * back through Update, then compares the file, the record from Current() and what the runtime
 * reports. A refused or failed update must leave these as they were; an error from the bots'
 * reapply is different, because it comes after the new record is stored. The last tests cover the
 * settings password, including several set-ups racing each other.
 */
#include "app/settings_service.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/config_agents.h"
#include "app/config_file.h"
#include "app/settings_service_cards.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using std::chrono::milliseconds;
using testing::EnvMap;
using testing::FixedEnv;
using testing::Slurp;
using testing::SlurpJson;
using testing::TempDir;

// Codex and Claude Code are "installed"; nothing else is.
std::vector<AgentOption> DetectCodexAndClaude(const std::vector<AgentConfig>& agents) {
  std::vector<AgentOption> out;
  for (const AgentConfig& a : agents) {
    // Only agents in the given list are looked at, so an agent taken out of the configuration is
    // not detected either. The ids decide, not names or commands.
    if (a.ID == "codex" || a.ID == "claude") out.push_back({a.ID, a.Name, a.Kind, a.Command});
  }
  return out;
}

std::vector<NetworkInterface> OneLanInterface() { return {{"eth0", true, false, {"10.1.2.3/24"}}}; }

// Records what the settings service asks of the reply bridge.
class FakeBridge : public ReplyBridge {
 public:
  bool Available() override { return true; }
  // Leaves no event, so a restart of the connection shows in Events() as "stop" followed by
  // "credentials ..." and nothing else.
  Error Start(const Context&) override { return Error(); }
  void Stop() override {
    std::lock_guard lk(mu);
    events.push_back("stop");
  }
  void SetAppCredentials(const std::string& id, const std::string& secret) override {
    std::lock_guard lk(mu);
    // Id and secret are joined by blanks, so a blank secret leaves a trailing blank: "credentials
    // cli_b ".
    events.push_back("credentials " + id + " " + secret);
  }
  void SetDefaultStartSessionName(const std::string& name) override {
    std::lock_guard lk(mu);
    // Kept apart from events, so a test can see the name change and still expect an empty event
    // list, which means the connection was left alone.
    session_name = name;
  }
  void SetSessionChatPrefix(const std::string&) override {}
  void SetIgnoreMessagePrefix(const std::string&) override {}
  void SetAutoSummaryPrompt(const std::string&) override {}
  void SetStartPresets(const std::map<std::string, SessionStartPreset>&) override {}
  void SetNamePresets(const std::map<std::string, SessionStartPreset>&) override {}
  void SetDeveloperOpenID(const std::string&) override {}

  // Returns a copy made under the lock, so the caller can compare it without holding mu.
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }

  // Guards events and session_name against calls from other threads.
  std::mutex mu;
  std::vector<std::string> events;
  std::string session_name;
};

class CountingBots : public BotReapplier {
 public:
  Error ApplyGlobal(const Config& cfg) override {
    // Recorded before fail is returned, so a call that fails is counted too. The record is copied
    // and stays as it was at the time of the call.
    applied.push_back(cfg);
    return fail;
  }
  std::vector<Config> applied;
  // A default Error counts as success; a test assigns one here to make the next reapply fail.
  Error fail;
};

// What the main runtime runs with, as far as the Manager tells.
struct RuntimeState {
  std::pair<session::Duration, session::Duration> delays;
  session::Duration snapshot;
  std::string agent_id;
  std::string agent_command;
  // The number of workspace options, not their contents.
  size_t workspaces;
  std::string dashboard;
  // Read from CurrentCardTextSettings(), not from the Manager: these rules are not tied to one
  // fixture, so an undo has to restore them as well.
  std::vector<LarkNotifyDropLineRule> rules;
  // The defaulted comparison takes in each member, so a value added to this struct is compared by
  // the rollback tests without further work.
  bool operator==(const RuntimeState&) const = default;
};

// A settings service over a real file, a real Manager and a recording bridge,
// started the way the service starts it: the loaded record applied first.
class SettingsFixture {
 public:
  // edit changes the record before it is written, so its values are in the file. env is used only
  // when the file is loaded, so its values reach the effective record but not the file.
  explicit SettingsFixture(const std::function<void(Config&)>& edit = nullptr, EnvMap env = {}) {
    // The file lies in a subfolder, so a test can replace conf by a regular file and make saving
    // impossible while the temporary folder stays.
    path = dir / "conf/config.local.json";
    Config c = DefaultConfig();
    MigrateAgentDefinitions(c);
    if (edit) edit(c);
    // Written directly and not through the save callback below, so saves still stands at 0 when a
    // test begins.
    EXPECT_TRUE(WriteConfigFile(path, c).ok());
    auto loaded = LoadConfig(path, FixedEnv(std::move(env)));
    // EXPECT and not ASSERT, because the fatal assertions return from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    deps.detect_agents = DetectCodexAndClaude;
    deps.interfaces = OneLanInterface;
    manager = session::NewManager(nullptr, nullptr);
    bridge = std::make_shared<FakeBridge>();
    // Takes the effective record, environment included. The tests compare Events() with the calls
    // of their own updates alone, so this first apply must leave no event on the bridge.
    Error applied = ApplyRuntimeConfig(*manager, bridge, false, loaded->Effective, deps);
    EXPECT_TRUE(applied.ok()) << applied.message();
    service = std::make_shared<AppConfigService>(
        path, *loaded, manager, bridge, deps,
        [this](const std::string& p, const Config& cfg, ConfigOverrides& o) {
          // Counts attempts, including those refused on the next line.
          ++saves;
          // Returns before the file is touched, as if the disk were full. The flag is read at each
          // save, so a test can set it after the fixture is built.
          if (fail_saves) return Error::New("no space left on device");
          return SaveConfigFile(p, cfg, o);
        });
  }

  // Takes a snapshot by value. Tests take one before and one after an update and compare the two
  // as a whole.
  RuntimeState Runtime() {
    auto [agent, workspaces] = manager->GetAgentConfig();
    return {manager->WaitingTransitionDelays(), manager->HeadlessSnapshotTimeout(), agent.ID,
            agent.Command, workspaces.size(), manager->DashboardURL(),
            CurrentCardTextSettings().DropLineRules};
  }

  httpapi::RuntimeConfig View() { return service->GetRuntimeConfig(); }

  // Starts from the current view, so a request differs from the stored settings only in what edit
  // changes. Everything else goes back to the service just as it was shown.
  Result<httpapi::RuntimeConfig> Update(const std::function<void(httpapi::RuntimeConfig&)>& edit) {
    httpapi::RuntimeConfig req = View();
    edit(req);
    return service->UpdateRuntimeConfig(req);
  }

  // Declared first and so destroyed last: the folder outlasts the service and the Manager that
  // work with it.
  TempDir dir;
  std::string path;
  RuntimeApplyDeps deps;
  std::shared_ptr<session::Manager> manager;
  std::shared_ptr<FakeBridge> bridge;
  std::shared_ptr<AppConfigService> service;
  bool fail_saves = false;
  int saves = 0;
};

session::WorkspaceOption Workspace(std::string label, std::string value, bool is_default = false) {
  return {std::move(label), std::move(value), is_default};
}

// ---- refused and failed updates ---------------------------------------------------

struct RefusedCase {
  const char* name;
  // tmp is passed in because the list of cases is built before the fixture, and with it the
  // temporary folder, exists.
  std::function<void(httpapi::RuntimeConfig&, const std::string& tmp)> edit;
  std::string error;  // the whole message, or its beginning when prefix is set
  // Set where the message ends in something not fixed here, such as a temporary path or the regex
  // library's own words.
  bool prefix = false;
};

// The cases before the last two are refused for a bad value. The last two fail during the apply,
// so for them the unchanged runtime shows a real undo.
TEST(SettingsServiceUpdate, ARefusedOrFailedUpdateLeavesFileRecordAndRuntimeAsTheyWere) {
  const std::vector<RefusedCase> cases = {
      {"max lines zero", [](auto& r, auto&) { r.LarkNotifyMaxLines = 0; },
       "numeric settings must be greater than zero"},
      {"fast wait zero", [](auto& r, auto&) { r.FastWaitingTransitionMs = 0; },
       "numeric settings must be greater than zero"},
      {"refresh interval negative", [](auto& r, auto&) { r.LarkAutoRefreshIntervalMs = -5; },
       "numeric settings must be greater than zero"},
      {"workspace without label", [](auto& r, const std::string& tmp) {
         // The path is a real folder, so only the label, blank once trimmed, can be the reason for
         // the refusal.
         r.WorkspaceOptions = {Workspace("  ", tmp)};
       }, "工作目录名称和路径不能为空"},
      {"relative workspace", [](auto& r, auto&) { r.WorkspaceOptions = {Workspace("src", "src")}; },
       "工作目录必须使用绝对路径"},
      {"missing workspace", [](auto& r, const std::string& tmp) {
         // Absolute but never created, so it passes the check for absolute paths and fails the one
         // for existence.
         r.WorkspaceOptions = {Workspace("gone", tmp + "/gone")};
       }, "工作目录不存在或不可访问：", true},
      {"workspace twice", [](auto& r, const std::string& tmp) {
         // The labels differ and the paths are equal only after trimming, so duplicates have to be
         // looked for among the cleaned paths.
         r.WorkspaceOptions = {Workspace("a", tmp), Workspace("b", " " + tmp + " ")};
       }, "工作目录名称和路径不能重复"},
      {"relative default directory", [](auto& r, auto&) { r.DefaultWorkspaceDir = "work/here"; },
       "默认目录必须使用绝对路径"},
      {"custom agent without command", [](auto& r, auto&) {
         // The name is given, so the command of two blanks is what is refused: it counts as
         // missing.
         r.Agents.push_back({"mine", "Mine", "custom", "  "});
       }, "Agent 名称和启动命令不能为空"},
      {"agent of unknown kind", [](auto& r, auto&) { r.Agents.push_back({"x", "X", "robot", "x"}); },
       "自定义 Agent 类型无效"},
      // The two failures of the apply: the runtime has taken some values by then.
      {"dashboard address", [](auto& r, auto&) { r.DashboardURL = "ftp://files.example"; },
       "控制面板访问地址须为 http 或 https 地址，不能包含账号、查询参数或片段"},
      {"drop-line rule that does not compile", [](auto& r, auto&) {
         // Appended to the rules already there, so the list is refused for its last entry. The
         // title 坏规则 must appear in the message.
         r.LarkNotifyDropLineRules.push_back({"坏规则", "(unclosed", "", "", {}});
       }, "invalid lark notify drop line pattern \"(unclosed\" (坏规则): ", true},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that no case starts from what an earlier one left in the
    // file, the Manager or the card text settings.
    SettingsFixture f;
    const std::string file_before = Slurp(f.path);
    const Config record_before = f.service->Current();
    const RuntimeState runtime_before = f.Runtime();

    auto result = f.Update([&](httpapi::RuntimeConfig& r) {
      // Values the runtime would take early in an apply, to see them undone.
      r.FastWaitingTransitionMs = 1234;
      r.ConservativeWaitingTransitionMs = 4321;
      r.HeadlessSnapshotTimeoutMs = 777;
      r.DefaultAgentID = "claude";
      // Runs last, so the case's own value wins over the common ones: "fast wait zero" replaces
      // the 1234 set above by 0.
      c.edit(r, f.dir.path());
    });

    ASSERT_FALSE(result.ok());
    if (c.prefix) {
      // A message shorter than the expected beginning gives a shorter substring and fails the
      // comparison; substr from 0 cannot throw.
      EXPECT_EQ(result.error().message().substr(0, c.error.size()), c.error);
    } else {
      EXPECT_EQ(result.error().message(), c.error);
    }
    // Compared as raw text, so even a rewrite with the same values in another layout would be
    // noticed.
    EXPECT_EQ(Slurp(f.path), file_before);
    EXPECT_EQ(f.service->Current(), record_before);
    EXPECT_EQ(f.Runtime(), runtime_before);
  }
}

// Saving comes after the autostart switch and the apply, so a failed save has both to undo. The
// switch, the runtime and the bridge are each checked for the way back.
TEST(SettingsServiceUpdate, AFailedWriteUndoesTheAutostartSwitchAndTheRuntime) {
  // Both values are stored beforehand, so the bridge has old credentials to return to and the undo
  // shows in its events.
  SettingsFixture f([](Config& c) {
    c.LarkAppID = "cli_old";
    c.LarkAppSecret = "old-secret";
  });
  std::vector<bool> switched;
  f.service->SetAutoStart([&](bool on) {
    // Notes each call and reports success, so the only failure in this test is the save.
    switched.push_back(on);
    return Error();
  });
  const std::string file_before = Slurp(f.path);
  const Config record_before = f.service->Current();
  const RuntimeState runtime_before = f.Runtime();
  // Set only now, with the snapshots already taken; the update still gets through validation,
  // switch and apply before it meets the failure.
  f.fail_saves = true;

  auto result = f.Update([](httpapi::RuntimeConfig& r) {
    // Inverted, not set to a fixed value, so the switch is called whatever the default is.
    r.AutoStartEnabled = !r.AutoStartEnabled;
    r.LarkAppSecret = "new-secret";
    r.FastWaitingTransitionMs = 1111;
    r.DefaultAgentID = "claude";
  });

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "no space left on device");
  // Two calls, the wanted value and then the stored one: if autostart was off, the list is {true,
  // false}.
  EXPECT_EQ(switched, (std::vector<bool>{!record_before.AutoStartEnabled, record_before.AutoStartEnabled}));
  EXPECT_EQ(Slurp(f.path), file_before);
  EXPECT_EQ(f.service->Current(), record_before);
  EXPECT_EQ(f.Runtime(), runtime_before);
  // The bridge was moved to the new credentials by the apply and back again.
  EXPECT_EQ(f.bridge->Events(), (std::vector<std::string>{"stop", "credentials cli_old new-secret", "stop",
                                                          "credentials cli_old old-secret"}));
}

// Here the real SaveConfigFile runs and fails by itself, unlike the tests that set fail_saves.
TEST(SettingsServiceUpdate, AnUnwritableConfigurationFolderIsAnErrorAndChangesNothing) {
  SettingsFixture f;
  const Config record_before = f.service->Current();
  const RuntimeState runtime_before = f.Runtime();
  // Root ignores file modes, so the folder is made impossible instead: the
  // configuration's folder becomes a regular file.
  std::filesystem::remove_all(f.dir / "conf");
  testing::Spit(f.dir / "conf", "not a folder");

  auto result = f.Update([](httpapi::RuntimeConfig& r) { r.FastWaitingTransitionMs = 2222; });

  ASSERT_FALSE(result.ok());
  // Only a part is checked, since the rest of the message depends on the system and the temporary
  // path. The user must at least learn which place could not be written.
  EXPECT_NE(result.error().message().find("conf"), std::string::npos) << result.error().message();
  // The failed save must not clear the obstacle away by replacing the file with a folder.
  EXPECT_EQ(Slurp(f.dir / "conf"), "not a folder");
  EXPECT_EQ(f.service->Current(), record_before);
  EXPECT_EQ(f.Runtime(), runtime_before);
}

// The switch is the first step with an outside effect. When it fails, neither the apply nor the
// save may have begun, so there is nothing to undo.
TEST(SettingsServiceUpdate, AnAutostartSwitchThatFailsStopsTheUpdateBeforeTheRuntime) {
  SettingsFixture f;
  f.service->SetAutoStart([](bool) { return Error::New("systemctl --user failed"); });
  const RuntimeState runtime_before = f.Runtime();
  auto result = f.Update([](httpapi::RuntimeConfig& r) {
    r.AutoStartEnabled = !r.AutoStartEnabled;
    r.FastWaitingTransitionMs = 3333;
  });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "systemctl --user failed");
  EXPECT_EQ(f.Runtime(), runtime_before);
  // The callback counts attempts, so 0 shows that no save was even tried.
  EXPECT_EQ(f.saves, 0);
}

// ---- accepted updates -------------------------------------------------------------

TEST(SettingsServiceUpdate, WhatTheViewShowsIsAcceptedBackUnchanged) {
  SettingsFixture f;
  const httpapi::RuntimeConfig before = f.View();
  EXPECT_EQ(before.DetectedDashboardURL, "http://10.1.2.3:8080");
  // The configured agents cut down to the two that DetectCodexAndClaude reports.
  ASSERT_EQ(before.AvailableAgents.size(), 2u);

  httpapi::RuntimeConfig req = before;
  // This address and the agent list below are worked out by the service. Whatever a request says
  // about them must be ignored, neither stored nor refused.
  req.DetectedDashboardURL = "http://elsewhere:1";
  req.AvailableAgents.clear();
  auto result = f.service->UpdateRuntimeConfig(req);
  ASSERT_TRUE(result.ok()) << result.error().message();
  // Compared in JSON form, so a difference in any field written there fails the test, both in the
  // answer and in a view fetched afterwards.
  EXPECT_EQ(RuntimeConfigToJson(*result), RuntimeConfigToJson(before));
  EXPECT_EQ(RuntimeConfigToJson(f.View()), RuntimeConfigToJson(before));
}

TEST(SettingsServiceUpdate, TextsAndDirectoriesAreCleanedBeforeTheyAreStored) {
  SettingsFixture f;
  const std::string ws = f.dir / "ws";
  // A workspace has to exist before it is accepted. The default directory below is left out on
  // purpose, because the update creates it.
  std::filesystem::create_directory(ws);
  auto result = f.Update([&](httpapi::RuntimeConfig& r) {
    r.DashboardURL = "  http://dev.example:8080//  ";
    // A blank session prefix falls back to its default, while the blank ignore prefix on the next
    // line is stored as empty: the two fields are cleaned by different rules.
    r.LarkSessionChatPrefix = "   ";
    r.LarkIgnoreMessagePrefix = "   ";
    r.LarkAutoSummaryPrompt = " \t ";
    // Zero means the default here. It is not refused like a zero in the line limit or the waiting
    // times.
    r.HeadlessSnapshotTimeoutMs = 0;
    r.WorkspaceOptions = {Workspace("  工作区  ", ws, true)};
    // Resolved as text: /made/../default becomes /default although made was never created.
    r.DefaultWorkspaceDir = f.dir.path() + "/made/../default";
    r.SessionStartPresets.clear();
  });
  ASSERT_TRUE(result.ok()) << result.error().message();

  const Config c = f.service->Current();
  EXPECT_EQ(c.DashboardURL, "http://dev.example:8080");
  EXPECT_EQ(c.LarkSessionChatPrefix, "Kivo · ");
  EXPECT_EQ(c.LarkIgnoreMessagePrefix, "");
  EXPECT_EQ(c.LarkAutoSummaryPrompt, kDefaultAutoSummaryPrompt);
  EXPECT_EQ(c.HeadlessSnapshotTimeoutMs, kDefaultHeadlessSnapshotTimeoutMs);
  ASSERT_TRUE(c.WorkspaceOptions.has_value());
  // The label lost its blanks, and the default flag sent as true is stored as false.
  EXPECT_EQ(*c.WorkspaceOptions, (std::vector<WorkspaceOption>{{"工作区", ws, false}}));
  EXPECT_EQ(c.DefaultWorkspaceDir, f.dir.path() + "/default");
  // Accepting the update also created the folder, at the cleaned path.
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "default"));

  // The file holds the same record; absent presets are written as {}.
  const Json file = SlurpJson(f.path);
  EXPECT_EQ(file["dashboard_url"], "http://dev.example:8080");
  EXPECT_EQ(file["session_start_presets"], Json::object());
  EXPECT_EQ(file["default_workspace_dir"], f.dir.path() + "/default");
  // And the runtime runs with it.
  EXPECT_EQ(f.manager->DashboardURL(), "http://dev.example:8080");
  // The Manager has taken over the one workspace of the request.
  EXPECT_EQ(f.manager->GetAgentConfig().second.size(), 1u);
}

TEST(SettingsServiceUpdate, TheChatPrefixKeepsItsBlanksInMemoryAndInTheFile) {
  // Trimmed only to see whether it is empty: the blank after the dot is what
  // separates the prefix from the session's name in "Kivo · build".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Kivo · ", "Kivo · "},
      {"  Team ·  ", "  Team ·  "},
      {" \t ", "Kivo · "},
      {"", "Kivo · "},
  };
  // Each spelling gets its own fixture and is followed through the record, the view, the file and
  // a new load, since trimming at any of these places would lose the blank.
  for (const auto& [given, kept] : cases) {
    SCOPED_TRACE("prefix \"" + given + "\"");
    SettingsFixture f;
    // The init-capture gives the lambda a plain variable of its own, because not every compiler
    // lets a lambda capture a structured binding directly.
    auto result = f.Update([&, given = given](httpapi::RuntimeConfig& r) { r.LarkSessionChatPrefix = given; });
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(f.service->Current().LarkSessionChatPrefix, kept);
    EXPECT_EQ(f.View().LarkSessionChatPrefix, kept);
    EXPECT_EQ(SlurpJson(f.path)["lark_session_chat_prefix"], kept);
    // Loading has to keep the blanks too, or the prefix would change at the next start. The empty
    // environment makes sure the value comes from the file.
    auto reloaded = LoadConfig(f.path, FixedEnv({}));
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().message();
    EXPECT_EQ(reloaded->Effective.LarkSessionChatPrefix, kept);
  }
}

TEST(SettingsServiceUpdate, ACustomAgentGivenByTheLegacyKeysJoinsTheBuiltInAgents) {
  SettingsFixture f;
  auto result = f.Update([](httpapi::RuntimeConfig& r) {
    // With the list emptied, the agent is described by the three single fields below alone.
    r.Agents.clear();
    // Trimmed and lowered to "custom", which then serves as the agent's id as well as its kind.
    r.AgentKind = "  CUSTOM ";
    r.AgentName = "My Agent";
    r.AgentCommand = "my-agent --fast";
  });
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Config c = f.service->Current();
  // The order matters in this comparison: the built-in agents first, the custom one after them.
  std::vector<AgentConfig> want = BuiltinAgents();
  want.push_back({"custom", "My Agent", "custom", "my-agent --fast"});
  EXPECT_EQ(c.Agents, want);
  EXPECT_EQ(c.DefaultAgentID, "custom");
  EXPECT_EQ(c.AgentCommand, "my-agent --fast");
  // The new agent is also the one the Manager now starts from, not just an entry in the record.
  EXPECT_EQ(f.manager->GetAgentConfig().first.Command, "my-agent --fast");
}

TEST(SettingsServiceUpdate, TheStoredAgentListSentBackIsNotJudgedAgain) {
  // One character over the limit of 40. It goes straight into the file through the fixture, so no
  // update has judged it.
  const std::string long_name(41, 'n');
  SettingsFixture f([&](Config& c) { c.Agents.push_back({"mine", long_name, "custom", "mine"}); });

  // The list goes back exactly as shown, so an old entry that breaks today's limit does not block
  // a change to another setting.
  auto unchanged = f.Update([](httpapi::RuntimeConfig& r) { r.FastWaitingTransitionMs = 4444; });
  ASSERT_TRUE(unchanged.ok()) << unchanged.error().message();
  EXPECT_EQ(f.service->Current().FastWaitingTransitionMs, 4444);

  // "Codex!" is short enough. Changing any entry has the whole list judged again, and the refusal
  // is about the 41 characters of the other agent.
  auto changed = f.Update([](httpapi::RuntimeConfig& r) { r.Agents.front().Name = "Codex!"; });
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "Agent 名称不能超过 40 个字符");
}

TEST(SettingsServiceUpdate, AnUnknownDefaultAgentEmptiesTheDefaultAgentFields) {
  SettingsFixture f([](Config& c) {
    c.DefaultAgentID = "codex";
    // Copies the default agent into the older single fields, so they hold something that the
    // update can be seen to empty.
    SyncLegacyDefaultAgent(c);
  });
  // An id that matches no agent is accepted and leaves no default; it is not an error.
  auto result = f.Update([](httpapi::RuntimeConfig& r) { r.DefaultAgentID = "nobody"; });
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Config c = f.service->Current();
  EXPECT_EQ(c.DefaultAgentID, "");
  // Joined so that one comparison covers all three: the sum is empty only if each part is.
  EXPECT_EQ(c.AgentName + c.AgentKind + c.AgentCommand, "");
  // The runtime is left without a command as well, so it does not go on with codex.
  EXPECT_EQ(f.manager->GetAgentConfig().first.Command, "");
}

// Takes and returns the record by value, so an edit can write c = WithMainBot(c). The single
// fields repeat the bot's id, secret and receiver, which keeps the record consistent.
Config WithMainBot(Config c) {
  c.Bots = std::vector<BotConfig>{{"default", "主机器人", "Kivo App", "cli_bot", "bot-secret", "ou_dev",
                                   "claude", "", ""}};
  c.LarkAppID = "cli_bot";
  c.LarkAppSecret = "bot-secret";
  c.LarkNotifyReceiveID = "ou_dev";
  return c;
}

TEST(SettingsServiceUpdate, WithBotsTheFirstBotDecidesTheDefaultAgentAndCredentialsStay) {
  SettingsFixture f([](Config& c) { c = WithMainBot(c); });
  // All four values differ from the stored ones and would change the connection or the agent. They
  // are dropped without an error, because the first bot is the source for them.
  auto result = f.Update([](httpapi::RuntimeConfig& r) {
    r.DefaultAgentID = "codex";
    r.LarkAppID = "cli_other";
    r.LarkAppSecret = "other-secret";
    r.LarkNotifyReceiveID = "ou_other";
  });
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Config c = f.service->Current();
  // The bot's own agent, not the codex asked for.
  EXPECT_EQ(c.DefaultAgentID, "claude");
  EXPECT_EQ(c.LarkAppID, "cli_bot");
  EXPECT_EQ(c.LarkAppSecret, "bot-secret");
  EXPECT_EQ(c.LarkNotifyReceiveID, "ou_dev");
  EXPECT_TRUE(f.bridge->Events().empty());  // credentials unchanged: the connection stays

  auto removed = f.Update([](httpapi::RuntimeConfig& r) {
    // The bot still uses claude, so taking it out of the list is refused, and the message names
    // the bot to be changed first.
    std::erase_if(r.Agents, [](const session::AgentConfig& a) { return a.ID == "claude"; });
  });
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(),
            "不能删除机器人「主机器人」正在使用的 Agent，请先到该机器人的设置中切换默认 Agent");
}

TEST(SettingsServiceUpdate, ABotWhoseAgentIsNotInstalledStopsTheUpdate) {
  // The agent traecli is not among those DetectCodexAndClaude reports. The fixture's own apply
  // accepts such a record; only the update checks the bot's agent.
  SettingsFixture f([](Config& c) {
    c = WithMainBot(c);
    (*c.Bots)[0].DefaultAgentID = "traecli";
  });
  // The change has nothing to do with bots or agents, so the bot's agent is checked on every kind
  // of update.
  auto result = f.Update([](httpapi::RuntimeConfig& r) { r.FastWaitingTransitionMs = 999; });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "机器人「主机器人」的 Agent 不可用，请到该机器人的设置中切换：默认 Agent 当前不可用");
}

TEST(SettingsServiceUpdate, AnEmptyBotListStillKeepsTheStoredAppID) {
  // A list that is present but has no entries, which is not the same as no list at all: even
  // without a bot to take the id from, the request's id is ignored.
  SettingsFixture f([](Config& c) { c.Bots = std::vector<BotConfig>{}; });
  auto result = f.Update([](httpapi::RuntimeConfig& r) { r.LarkAppID = "cli_new"; });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(f.service->Current().LarkAppID, "");
}

TEST(SettingsServiceUpdate, AnEmptySecretKeepsTheStoredOneAndANewOneRestartsTheBridge) {
  SettingsFixture f([](Config& c) {
    c.LarkAppID = "cli_a";
    c.LarkAppSecret = "first";
  });

  auto name_only = f.Update([](httpapi::RuntimeConfig& r) {
    r.LarkAppSecret = "";  // as the console sends it back
    r.LarkDefaultSessionName = "聊天会话";
  });
  ASSERT_TRUE(name_only.ok()) << name_only.error().message();
  EXPECT_EQ(f.service->Current().LarkAppSecret, "first");
  // A new session name reaches the bridge directly and needs no restart.
  EXPECT_TRUE(f.bridge->Events().empty());
  EXPECT_EQ(f.bridge->session_name, "聊天会话");

  auto new_secret = f.Update([](httpapi::RuntimeConfig& r) { r.LarkAppSecret = "second"; });
  ASSERT_TRUE(new_secret.ok()) << new_secret.error().message();
  EXPECT_EQ(f.service->Current().LarkAppSecret, "second");
  EXPECT_EQ(SlurpJson(f.path)["lark_app_secret"], "second");
  // One stop for the one real change, and always before the new credentials. The update that only
  // changed the name added nothing to this list.
  EXPECT_EQ(f.bridge->Events(), (std::vector<std::string>{"stop", "credentials cli_a second"}));
}

// The console sends the secret field back blank when it was not touched: that
// keeps the stored secret for the stored app only, never for another app.
TEST(SettingsServiceUpdate, ABlankSecretKeepsTheStoredOneOnlyForTheSameApp) {
  struct Case {
    const char* name;
    std::string app_id;
    std::string secret;
    std::string stored;                // the secret in memory and in the file afterwards
    std::vector<std::string> bridge;   // what the reply bridge was told
  };
  // The second case must not pair the new app with the old secret: the bridge gets cli_b with
  // nothing after the blank.
  const std::vector<Case> cases = {
      {"same app, blank", "cli_a", "", "first", {}},
      {"another app, blank", "cli_b", "", "", {"stop", "credentials cli_b "}},
      {"another app, its own secret", "cli_b", "second", "second", {"stop", "credentials cli_b second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFixture f([](Config& cfg) {
      cfg.LarkAppID = "cli_a";
      cfg.LarkAppSecret = "first";
    });
    auto result = f.Update([&](httpapi::RuntimeConfig& r) {
      r.LarkAppID = c.app_id;
      r.LarkAppSecret = c.secret;
    });
    ASSERT_TRUE(result.ok()) << result.error().message();
    // The answer, the record and the file have to agree; a secret dropped in one place only would
    // come back at the next load.
    EXPECT_EQ(result->LarkAppSecret, c.stored);
    EXPECT_EQ(f.service->Current().LarkAppID, c.app_id);
    EXPECT_EQ(f.service->Current().LarkAppSecret, c.stored);
    const Json file = SlurpJson(f.path);
    EXPECT_EQ(file["lark_app_id"], c.app_id);
    EXPECT_EQ(file["lark_app_secret"], c.stored);
    EXPECT_EQ(f.bridge->Events(), c.bridge);
  }
}

TEST(SettingsServiceUpdate, ValuesFromTheEnvironmentNeverReachTheFile) {
  // These values are given to the loader alone, so the effective record and the file differ from
  // the start.
  SettingsFixture f(nullptr, {{"LARK_APP_ID", "cli_env"}, {"LARK_APP_SECRET", "env-secret"},
                              {"SESSION_PRE_START_COMMAND", "source ~/.env-only"}});
  auto result = f.Update([](httpapi::RuntimeConfig& r) {
    // The app id in the request is still the one from the environment, so the blank keeps the
    // effective secret in memory.
    r.LarkAppSecret = "";
    // A value that does not come from the environment, so the file is really rewritten and the
    // checks below are not made on the old one.
    r.FastWaitingTransitionMs = 6000;
  });
  ASSERT_TRUE(result.ok()) << result.error().message();
  const Json file = SlurpJson(f.path);
  EXPECT_EQ(file["fast_waiting_transition_ms"], 6000);
  EXPECT_EQ(file["lark_app_id"], "");
  EXPECT_EQ(file["lark_app_secret"], "");
  EXPECT_EQ(file["session_pre_start_command"], "");
  // Saving leaves the environment's values out of the file without taking them from the running
  // record.
  EXPECT_EQ(f.service->Current().LarkAppSecret, "env-secret");
}

TEST(SettingsServiceUpdate, BotsAreReappliedWithTheNewRecordAndTheirErrorIsReturned) {
  SettingsFixture f;
  auto bots = std::make_shared<CountingBots>();
  f.service->SetBots(bots);
  ASSERT_TRUE(f.Update([](httpapi::RuntimeConfig& r) { r.FastWaitingTransitionMs = 7000; }).ok());
  // One reapply for one update; setting the bots did not cause one by itself.
  ASSERT_EQ(bots->applied.size(), 1u);
  // The bots get the record after the change, so their reapply has to follow the point where the
  // new values are fixed.
  EXPECT_EQ(bots->applied[0].FastWaitingTransitionMs, 7000);

  bots->fail = Error::New("bot b1: invalid dashboard");
  // An error here does not mean that nothing changed: the bots come last, and the main runtime and
  // the file are not taken back for them.
  auto failed = f.Update([](httpapi::RuntimeConfig& r) { r.FastWaitingTransitionMs = 8000; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "bot b1: invalid dashboard");
  // The main runtime and the file already hold the new record.
  EXPECT_EQ(f.service->Current().FastWaitingTransitionMs, 8000);
  EXPECT_EQ(SlurpJson(f.path)["fast_waiting_transition_ms"], 8000);
}

// ---- settings password ------------------------------------------------------------

TEST(SettingsServiceSecurity, AStoredPasswordIsTrimmedAndItsVersionAtLeastOne) {
  SettingsFixture f;
  // The blanks and the line break around the hash are removed and the version 0 is raised to 1;
  // the hash itself is stored as given.
  ASSERT_TRUE(f.service->UpdateSettingsSecurity({"  pbkdf2-sha256$1$c2FsdA$a2V5 \n", false, 0}).ok());
  const httpapi::SettingsSecurity sec = f.service->GetSettingsSecurity();
  EXPECT_EQ(sec.PasswordHash, "pbkdf2-sha256$1$c2FsdA$a2V5");
  EXPECT_EQ(sec.AuthVersion, 1);
  const Json file = SlurpJson(f.path);
  EXPECT_EQ(file["settings_password_hash"], "pbkdf2-sha256$1$c2FsdA$a2V5");
  EXPECT_EQ(file["settings_auth_version"], 1);
}

TEST(SettingsServiceSecurity, AFailedWriteKeepsThePasswordInMemoryAsItWas) {
  SettingsFixture f;
  f.fail_saves = true;
  // Both ways of storing a password go through the same save callback, so both must report the
  // failure and leave memory alone.
  EXPECT_FALSE(f.service->UpdateSettingsSecurity({"hash", false, 5}).ok());
  auto init = f.service->InitializeSettingsSecurity({"hash", false, 5});
  // An error is not the same as the answer false, which means that a password exists already.
  EXPECT_FALSE(init.ok());
  EXPECT_EQ(f.service->GetSettingsSecurity().PasswordHash, "");
}

// Looking for an existing password and storing the new one must be one step. If they were apart,
// two threads could both find none and both report success.
TEST(SettingsServiceSecurity, OfManyFirstPasswordsExactlyOneIsStored) {
  SettingsFixture f;
  constexpr int kSetups = 8;
  // Atomic because the threads add to it at the same time.
  std::atomic<int> won{0};
  std::vector<std::thread> setups;
  for (int i = 0; i < kSetups; ++i) {
    // i is captured by value, since the loop changes it while the threads already run.
    setups.emplace_back([&, i] {
      auto stored = f.service->InitializeSettingsSecurity({"hash-" + std::to_string(i), false, 2});
      // A fatal assertion ends only this thread's lambda, and the join below still takes place.
      // Losing the race is no error, so each call has to succeed.
      ASSERT_TRUE(stored.ok()) << stored.error().message();
      if (*stored) ++won;
    });
  }
  for (auto& t : setups) t.join();
  EXPECT_EQ(won.load(), 1);
  const std::string stored = f.service->GetSettingsSecurity().PasswordHash;
  // rfind with position 0 looks only at the beginning, so this tests for the prefix. Which of the
  // eight threads wins is left open.
  EXPECT_EQ(stored.rfind("hash-", 0), 0u);
  // Memory and file must hold the same winner, not one thread's password here and another's there.
  EXPECT_EQ(SlurpJson(f.path)["settings_password_hash"], stored);
  // Once one exists, a later set-up stores nothing.
  auto later = f.service->InitializeSettingsSecurity({"intruder", false, 9});
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(*later);
  EXPECT_EQ(f.service->GetSettingsSecurity().PasswordHash, stored);
}

}  // namespace
}  // namespace kivo::app
