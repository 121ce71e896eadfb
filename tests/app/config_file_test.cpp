/*
 * Checks the life of the configuration file: creating it with defaults, loading it, overriding it
 * from the environment and writing it back. Each test works in its own temporary directory and
 * hands LoadConfig a made-up environment. A load yields two parts, the effective record and the
 * set of overrides, and a save needs both to keep values from variables out of the file. Stored
 * results are mostly checked on the raw JSON, because loading replaces some values and would hide
 * what was written.
 */
#include "app/config_file.h"

#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/config_agents.h"
#include "app/config_drop_rules.h"
#include "app/config_json.h"
#include "common/log.h"
#include "test_support.h"

namespace kivo::app {
namespace {

using testing::EnvMap;
using testing::FixedEnv;
using testing::ModeOf;
using testing::Slurp;
using testing::SlurpJson;
using testing::Spit;
using testing::TempDir;

// Lookups go to this empty set, so variables of the shell that runs the tests do not change the
// results.
const EnvLookup kNoEnv = FixedEnv({});

// Reports a failed load without ending the test, because the ASSERT macros of GoogleTest cannot be
// used in a function that returns a value. After a failure the caller goes on with a
// default-constructed Config, so later mismatches may only be consequences of it. The overrides
// are discarded, so tests of saving call LoadConfig themselves.
Config MustLoad(const std::string& path, const EnvLookup& env = kNoEnv) {
  auto loaded = LoadConfig(path, env);
  EXPECT_TRUE(loaded.ok()) << loaded.error().message();
  return loaded.ok() ? loaded->Effective : Config{};
}

// Returns the keys in the order the object yields them. The caller expects an order that is not
// alphabetical, so Json has to keep the order of the file.
std::vector<std::string> KeysOf(const Json& j) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

TEST(ConfigFileTest, CreatedFileHoldsTheDefaults) {
  TempDir dir;
  // The conf directory is not there yet, so creating the file includes creating its parent.
  const std::string path = dir / "conf/config.local.json";
  ASSERT_TRUE(EnsureConfigFile(path).ok());

  // Only the owner may read or write the file, as it can hold the app secret.
  EXPECT_EQ(ModeOf(path), 0600);
  const std::string text = Slurp(path);
  // The prefix is 18 bytes long: two for the brace and its line break, two of indent, six for the
  // quoted key, two for colon and blank, four for null, and two for the comma and line break.
  EXPECT_EQ(text.substr(0, 18), "{\n  \"bots\": null,\n");
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");

  Json j = SlurpJson(path);
  // The comparison covers the exact set of keys and their order. A default file has no "agents",
  // "default_agent_id" or "settings_auth_version", so a new key that is written by default has to
  // be added here.
  EXPECT_EQ(KeysOf(j), (std::vector<std::string>{
                           "bots",
                           "port",
                           "auto_start_enabled",
                           "lark_app_id",
                           "lark_app_secret",
                           "lark_notify_receive_id",
                           "lark_mention_enabled",
                           "lark_default_session_name",
                           "lark_session_chat_prefix",
                           "lark_ignore_message_prefix",
                           "lark_auto_summary_prompt",
                           "fast_waiting_transition_ms",
                           "conservative_waiting_transition_ms",
                           "lark_auto_refresh_interval_ms",
                           "headless_snapshot_timeout_ms",
                           "lark_notify_max_lines",
                           "lark_notify_fallback_tail_lines",
                           "lark_notify_merge_wrapped_lines",
                           "lark_notify_drop_line_patterns",
                           "session_pre_start_command",
                           "session_start_presets",
                           "session_name_presets",
                           "lark_custom_shortcuts",
                           "onboarding_completed",
                           "agent_name",
                           "agent_kind",
                           "agent_command",
                           "default_workspace_dir",
                           "workspace_options",
                       }));
  // Null stands for a list that was not set, which differs from an empty one: an empty "bots"
  // array clears the credentials at loading, while null does not.
  for (const char* null_key :
       {"bots", "session_start_presets", "session_name_presets", "lark_custom_shortcuts", "workspace_options"}) {
    EXPECT_TRUE(j[null_key].is_null()) << null_key;
  }
  EXPECT_EQ(j["port"], "8080");
  EXPECT_EQ(j["auto_start_enabled"], true);
  EXPECT_EQ(j["lark_mention_enabled"], true);
  EXPECT_EQ(j["lark_default_session_name"], "默认会话");
  EXPECT_EQ(j["lark_session_chat_prefix"], "Kivo · ");
  EXPECT_EQ(j["lark_ignore_message_prefix"], "/i");
  // size() counts bytes of UTF-8, not characters.
  EXPECT_EQ(j["lark_auto_summary_prompt"].get<std::string>().size(), 189u);
  EXPECT_EQ(j["fast_waiting_transition_ms"], 5000);
  EXPECT_EQ(j["conservative_waiting_transition_ms"], 5000);
  EXPECT_EQ(j["lark_auto_refresh_interval_ms"], 5000);
  EXPECT_EQ(j["headless_snapshot_timeout_ms"], 10000);
  EXPECT_EQ(j["lark_notify_max_lines"], 200);
  EXPECT_EQ(j["lark_notify_fallback_tail_lines"], 100);
  EXPECT_EQ(j["lark_notify_merge_wrapped_lines"], true);
  EXPECT_EQ(j["onboarding_completed"], false);
  ASSERT_EQ(j["lark_notify_drop_line_patterns"].size(), 12u);
  // Empty kind and action are left out of the entry, and so is an empty group list.
  EXPECT_EQ(j["lark_notify_drop_line_patterns"][0], (Json{{"title", "空行"}, {"pattern", "^\\s*$"}}));
  // An empty title is written all the same, unlike an empty kind or action.
  EXPECT_EQ(j["lark_notify_drop_line_patterns"][5],
            (Json{{"title", ""},
                  {"pattern", "^\\s*✶\\s+Generating\\b.*"},
                  {"kind", "block_head"},
                  {"action", "drop_block"}}));

  // Loading the fresh file gives the default record, with the auth generation
  // raised; the chat prefix keeps the blank that separates it from the name.
  Config expected = DefaultConfig();
  expected.SettingsAuthVersion = 1;
  EXPECT_EQ(MustLoad(path), expected);
}

// An existing file is enough for success. Its content is not parsed here; a broken one is reported
// by LoadConfig.
TEST(ConfigFileTest, EnsureLeavesAnExistingFileAlone) {
  TempDir dir;
  const std::string path = dir / "config.local.json";
  Spit(path, "not even json");
  ASSERT_TRUE(EnsureConfigFile(path).ok());
  EXPECT_EQ(Slurp(path), "not even json");
}

TEST(ConfigFileTest, EnsureReportsAPathThatCannotBeChecked) {
  TempDir dir;
  // A regular file stands where a directory is needed, so looking up the path fails with something
  // other than "does not exist". That must come back as an error and not be taken for a missing
  // file.
  Spit(dir / "file", "x");
  Error e = EnsureConfigFile(dir / "file/config.local.json");
  ASSERT_FALSE(e.ok());
  // The message has to name the path, so that the user can tell which file is meant.
  EXPECT_NE(e.message().find(dir / "file/config.local.json"), std::string::npos) << e.message();
}

TEST(ConfigFileTest, EveryKeySurvivesAWriteAndALoad) {
  TempDir dir;
  const std::string path = dir / "config.local.json";
  // The fields set below differ from the defaults. If the writer or the reader forgot one of them,
  // the default would come back and the comparison of the whole record would fail.
  Config c = DefaultConfig();
  c.DashboardURL = "http://dev.example:8080";
  // The first bot is complete, while the second has several empty fields, which shows what the
  // writer leaves out.
  c.Bots = std::vector<BotConfig>{
      {"default", "主机器人", "App <One>", "cli_a", "secret-a", "ou_a", "codex", dir.path(), "be brief"},
      {"bot-0123456789abcdef01234567", "Two", "", "cli_b", "", "", "claude", "", ""}};
  c.Port = "9191";
  c.AutoStartEnabled = false;
  // The three credentials repeat those of the bot "default". Loading copies that bot's values into
  // these fields, so different values here would not survive the round trip.
  c.LarkAppID = "cli_a";
  c.LarkAppSecret = "secret-a";
  c.LarkNotifyReceiveID = "ou_a";
  c.LarkMentionEnabled = false;
  c.LarkDefaultSessionName = "会话";
  c.LarkSessionChatPrefix = "K & K ·";
  // An empty ignore prefix has to come back empty instead of turning into the default "/i".
  c.LarkIgnoreMessagePrefix = "";
  c.LarkAutoSummaryPrompt = "summarise";
  c.FastWaitingTransitionMs = 1200;
  c.ConservativeWaitingTransitionMs = 3400;
  c.LarkAutoRefreshIntervalMs = 7000;
  c.HeadlessSnapshotTimeoutMs = 15000;
  c.LarkNotifyMaxLines = 50;
  c.LarkNotifyFallbackTailLines = 20;
  c.LarkNotifyMergeWrappedLines = false;
  // The rules are merged before writing because loading would put the missing required ones in
  // front anyway. Without this step the loaded list would be three rules longer than the expected
  // one. The groups stay in the order 2, 1.
  c.LarkNotifyDropLineRules = MergeRequiredLarkNotifyDropLineRules(
      {{"mine", "^x$", "line_group", "", {2, 1}}, {"", "<tag>", "", "", {}}});
  c.SessionPreStartCommand = "source ~/.profile";
  c.SessionStartPresets = std::map<std::string, SessionStartPreset>{{"b", {{"two"}}}, {"a", {{"one", "1b"}}}};
  // This is set but empty, in contrast to an unset optional, which is written as null.
  c.SessionNamePresets = std::map<std::string, SessionStartPreset>{};
  c.LarkCustomShortcuts = std::vector<LarkCustomShortcut>{{"Build", "make"}};
  c.OnboardingCompleted = true;
  c.Agents = BuiltinAgents();
  c.Agents.push_back({"mine", "Mine", "custom", "run-mine"});
  c.DefaultAgentID = "mine";
  // The call gets nothing but the record, so the agent list and the default id have to be in place
  // before it.
  SyncLegacyDefaultAgent(c);
  // The path has to be absolute, since a relative one is emptied at loading.
  c.DefaultWorkspaceDir = dir.path();
  c.WorkspaceOptions = std::vector<WorkspaceOption>{{"Home", "/home/u", true}, {"Tmp", "/tmp", false}};
  c.SettingsPasswordHash = "pbkdf2$abc";
  c.SettingsPasswordSkipped = true;
  c.SettingsAuthVersion = 7;
  // This field belongs to the running program and has no key in the file. It is filled to show
  // that the writer skips it.
  c.BotSystemPrompt = "never stored";

  ASSERT_TRUE(WriteConfigFile(path, c).ok());
  const std::string first = Slurp(path);
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(first.find("never stored"), std::string::npos);
  // The characters <, > and & are written as Unicode escapes. A JSON reader turns them back, so
  // the loaded text equals the original.
  EXPECT_NE(first.find("App \\u003cOne\\u003e"), std::string::npos);
  EXPECT_NE(first.find("K \\u0026 K"), std::string::npos);
  // Maps are written with their keys sorted; an empty map stays an empty map.
  EXPECT_LT(first.find("\"a\": {"), first.find("\"b\": {"));
  // An empty map must not become null, or it would load as an unset optional.
  EXPECT_NE(first.find("\"session_name_presets\": {}"), std::string::npos);
  // The second bot's empty secret and receive id are left out.
  Json j = SlurpJson(path);
  EXPECT_FALSE(j["bots"][1].contains("app_secret"));
  EXPECT_FALSE(j["bots"][1].contains("receive_id"));
  // The false flag of the second option is left out and is read back as false.
  EXPECT_EQ(j["workspace_options"][1], (Json{{"label", "Tmp"}, {"value", "/tmp"}}));

  // The prompt is the one field that may differ after the round trip.
  Config expected = c;
  expected.BotSystemPrompt.clear();
  Config loaded = MustLoad(path);
  EXPECT_EQ(loaded, expected);

  // Writing what was just loaded must give the same bytes, so a save without changes leaves no
  // difference in the file.
  ASSERT_TRUE(WriteConfigFile(path, loaded).ok());
  EXPECT_EQ(Slurp(path), first);
}

TEST(ConfigFileTest, WriteFollowsALinkedFile) {
  TempDir dir;
  const std::string real = dir / "dotfiles/kivo.json";
  // The real file is created in a directory of its own, apart from the link.
  ASSERT_TRUE(EnsureConfigFile(real).ok());
  ASSERT_EQ(::symlink(real.c_str(), (dir / "config.local.json").c_str()), 0);
  Config c = MustLoad(dir / "config.local.json");
  // The change goes through the link, so it can be looked for in the real file afterwards.
  c.LarkDefaultSessionName = "linked";
  ASSERT_TRUE(WriteConfigFile(dir / "config.local.json", c).ok());
  struct stat st{};
  // lstat describes the link itself, whereas stat would follow it and report a regular file. A
  // writer that renames a temporary file onto the given path would replace the link and fail here.
  ASSERT_EQ(::lstat((dir / "config.local.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(SlurpJson(real)["lark_default_session_name"], "linked");
}

TEST(ConfigFileTest, LoadingAppliesFloorsAndNormalForms) {
  TempDir dir;
  const std::string path = dir / "config.local.json";
  // Zero and negative numbers, blank texts and a path with detours go in together. The checks
  // below compare the loaded record and say nothing about the file, which keeps its values until
  // something writes it.
  Spit(path, Json{{"fast_waiting_transition_ms", 0},
                  {"conservative_waiting_transition_ms", -3},
                  {"lark_auto_refresh_interval_ms", 0},
                  {"headless_snapshot_timeout_ms", 0},
                  {"lark_notify_max_lines", 0},
                  {"lark_notify_fallback_tail_lines", -1},
                  {"lark_auto_summary_prompt", "  "},
                  {"lark_session_chat_prefix", "   "},
                  {"settings_auth_version", -4},
                  {"default_workspace_dir", dir.path() + "/work/../ws//a"},
                  {"agent_kind", " Claude "},
                  {"agent_name", "whatever"}}
                 .dump());
  Config c = MustLoad(path);
  // The numbers at or below zero are replaced by the defaults instead of being raised to the
  // nearest valid value: 0 and -3 both give 5000.
  EXPECT_EQ(c.FastWaitingTransitionMs, 5000);
  EXPECT_EQ(c.ConservativeWaitingTransitionMs, 5000);
  EXPECT_EQ(c.LarkAutoRefreshIntervalMs, 5000);
  EXPECT_EQ(c.HeadlessSnapshotTimeoutMs, 10000);
  EXPECT_EQ(c.LarkNotifyMaxLines, 200);
  EXPECT_EQ(c.LarkNotifyFallbackTailLines, 100);
  // A text of blanks counts as missing, so the built-in prompt takes its place.
  EXPECT_EQ(c.LarkAutoSummaryPrompt, kDefaultAutoSummaryPrompt);
  EXPECT_EQ(c.LarkSessionChatPrefix, "Kivo · ");
  // The floor of the generation is 1, so -4 becomes 1.
  EXPECT_EQ(c.SettingsAuthVersion, 1);
  // The part "work/.." cancels out and the double slash becomes one. No directory "work" was made
  // by the test, so the path is simplified as text.
  EXPECT_EQ(c.DefaultWorkspaceDir, dir.path() + "/ws/a");
  // Loading also creates the default workspace directory if it is not there.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() + "/ws/a"));
  // The kind is matched trimmed and in any case, and the name that belongs to it wins over the
  // stored "whatever".
  EXPECT_EQ(c.AgentName, "Claude Code");
}

TEST(ConfigFileTest, ARelativeWorkspaceIsDroppedAtLoading) {
  TempDir dir;
  const std::string path = dir / "config.local.json";
  Spit(path, R"({"default_workspace_dir": "relative/dir"})");
  // Capturing is a global switch of the logger. It has to be on before the load and off again
  // afterwards, so that later tests log normally.
  log::SetCaptureForTesting(true);
  Config c = MustLoad(path);
  std::string logged = log::TakeCapturedForTesting();
  log::SetCaptureForTesting(false);
  // A relative path does not fail the load. The field is emptied and the reason goes to the log.
  EXPECT_EQ(c.DefaultWorkspaceDir, "");
  EXPECT_NE(logged.find("invalid default_workspace_dir: 默认目录必须使用绝对路径"), std::string::npos) << logged;
}

// Files that cannot be used stop the start; they must come out byte for byte as they were.
TEST(ConfigFileTest, BadFilesAreReportedAndLeftUntouched) {
  // The error names the exact place, such as bots[1].id for the second bot. The number
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold, so it counts as
  // out of range and not as a wrong type. A rule list may hold bare strings only if it holds
  // nothing else: in the mixed list the entries are read as objects, so the string at index 0 is
  // the one reported.
  const struct {
    const char* name;
    std::string content;
    std::string expect;  // part of the error after the file's name
  } cases[] = {
      {"not json", "{\"port\": \"8080\",", "invalid JSON"},
      {"empty file", "", "invalid JSON"},
      {"array at top", "[1, 2]", "expected an object, got array"},
      {"number for a text", R"({"port": 8080})", "port: expected a string, got number"},
      {"text for a boolean", R"({"lark_mention_enabled": "yes"})", "lark_mention_enabled: expected a boolean"},
      {"fraction for an integer", R"({"fast_waiting_transition_ms": 1.5})",
       "fast_waiting_transition_ms: expected an integer"},
      {"integer out of range", R"({"settings_auth_version": 9223372036854775808})",
       "settings_auth_version: number out of range"},
      {"bad bot field", R"({"bots": [{"id": "default"}, {"id": 5}]})", "bots[1].id: expected a string"},
      {"object for a list", R"({"agents": {"id": "codex"}})", "agents: expected an array"},
      {"bad preset commands", R"({"session_start_presets": {"go": {"commands": "run"}}})",
       "session_start_presets[\"go\"].commands: expected an array"},
      {"mixed rule list", R"({"lark_notify_drop_line_patterns": ["^a$", {"pattern": "^b$"}]})",
       "lark_notify_drop_line_patterns[0]: expected an object, got string"},
      {"text for rules", R"({"lark_notify_drop_line_patterns": "^a$"})",
       "lark_notify_drop_line_patterns: expected an array"},
      {"bad rule group", R"({"lark_notify_drop_line_patterns": [{"pattern": "x", "groups": ["1"]}]})",
       "lark_notify_drop_line_patterns[0].groups[0]: expected an integer"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir / "config.local.json";
    Spit(path, tc.content);
    // Creating is tried first, as at a start, and must accept the broken file without replacing it
    // by defaults.
    ASSERT_TRUE(EnsureConfigFile(path).ok());
    auto loaded = LoadConfig(path, kNoEnv);
    ASSERT_FALSE(loaded.ok());
    const std::string msg = loaded.error().message();
    EXPECT_NE(msg.find(path), std::string::npos) << msg;
    // Only a part of the message is compared, so the wording around path and reason may change.
    EXPECT_NE(msg.find(tc.expect), std::string::npos) << msg;
    // A user's damaged file must stay available for repair by hand.
    EXPECT_EQ(Slurp(path), tc.content);
  }
}

TEST(ConfigFileTest, UnreadableAndMissingFilesAreErrors) {
  TempDir dir;
  // A directory under the file's name exists but cannot be read as a file.
  std::filesystem::create_directories(dir / "config.local.json");
  auto as_dir = LoadConfig(dir / "config.local.json", kNoEnv);
  ASSERT_FALSE(as_dir.ok());
  EXPECT_NE(as_dir.error().message().find("cannot read configuration file " + (dir / "config.local.json")),
            std::string::npos)
      << as_dir.error().message();
  // Such a failure must not look like a missing file, because callers use IsNotFound to tell the
  // two apart.
  EXPECT_FALSE(IsNotFound(as_dir.error()));

  auto missing = LoadConfig(dir / "none.json", kNoEnv);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(ConfigFileTest, NullAndUnknownKeysAreTolerated) {
  TempDir dir;
  const std::string path = dir / "config.local.json";
  Spit(path, R"({"port": null, "lark_mention_enabled": null, "agents": null, "bots": null,
                 "lark_notify_drop_line_patterns": null, "something_new": {"x": 1}})");
  Config c = MustLoad(path);
  // A null scalar leaves the default in place, just as if the key were absent.
  EXPECT_EQ(c.Port, "8080");
  EXPECT_TRUE(c.LarkMentionEnabled);
  // For an optional list null means unset, so the value stays empty instead of becoming an empty
  // list.
  EXPECT_FALSE(c.Bots.has_value());
  // A null rule list is an empty one, to which the required rules come back.
  EXPECT_EQ(c.LarkNotifyDropLineRules.size(), 3u);
}

// ---- environment overrides ----

struct EnvCase {
  const char* name;
  Json file;  // keys over the defaults
  EnvMap env;
  Json expect;  // keys of the loaded record, in the file's JSON form
};

// Loads each file with its variables and compares only the keys named in expect, so a case lists
// just what matters to it. The ASSERT leaves this helper at once, so a load that fails also skips
// the cases behind it. The trace names the case in a failure message.
void RunEnvCases(const std::vector<EnvCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir / "config.local.json";
    Spit(path, tc.file.dump());
    auto loaded = LoadConfig(path, FixedEnv(tc.env));
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // The effective record is turned into the file's JSON form, so that the expectations can use
    // the same key names as the input.
    Json got = ConfigToJson(loaded->Effective);
    for (const auto& [key, want] : tc.expect.items()) {
      EXPECT_EQ(got[key], want) << key;
    }
  }
}

TEST(ConfigEnvTest, VariablesOverrideTheFile) {
  // Blank summary prompts and chat prefixes from a variable still count as given. They displace
  // the text of the file and then fall back to the built-in default, not to the file's value. An
  // empty variable, in contrast, changes nothing.
  const std::string prompt = kDefaultAutoSummaryPrompt;
  // The app id decides about the credentials as a group. With an id in the file, LARK_APP_SECRET
  // is ignored too, and the secret stays empty instead of being paired with a foreign id. A bot
  // list, even an empty one, rules the variables out: the fields then come from the bot "default"
  // or are cleared. A snapshot timeout must be a whole positive number. "0", "-5" and "3s" leave
  // the value that was there, which is 4000 from the file or the default 10000.
  RunEnvCases({
      {"port as given", Json::object(), {{"PORT", " 9090 "}}, {{"port", " 9090 "}}},
      {"empty port keeps the file's", {{"port", "7070"}}, {{"PORT", ""}}, {{"port", "7070"}}},
      {"credentials without bots",
       Json::object(),
       {{"LARK_APP_ID", "cli_env"}, {"LARK_APP_SECRET", "sec_env"}, {"LARK_NOTIFY_RECEIVE_ID", "ou_env"}},
       {{"lark_app_id", "cli_env"}, {"lark_app_secret", "sec_env"}, {"lark_notify_receive_id", "ou_env"}}},
      {"credentials in the file win",
       {{"lark_app_id", "cli_file"}, {"lark_notify_receive_id", "ou_file"}},
       {{"LARK_APP_ID", "cli_env"}, {"LARK_APP_SECRET", "sec_env"}, {"LARK_NOTIFY_RECEIVE_ID", "ou_env"}},
       {{"lark_app_id", "cli_file"}, {"lark_app_secret", ""}, {"lark_notify_receive_id", "ou_file"}}},
      {"empty receive id variable keeps the file's",
       {{"lark_notify_receive_id", "ou_file"}},
       {{"LARK_APP_ID", "cli_env"}, {"LARK_APP_SECRET", "sec_env"}},
       {{"lark_app_id", "cli_env"}, {"lark_notify_receive_id", "ou_file"}}},
      {"an empty bot list clears the credentials and ignores the variables",
       {{"bots", Json::array()}, {"lark_app_id", "cli_file"}, {"lark_app_secret", "s"}, {"lark_notify_receive_id", "r"}},
       {{"LARK_APP_ID", "cli_env"}, {"LARK_APP_SECRET", "sec_env"}},
       {{"lark_app_id", ""}, {"lark_app_secret", ""}, {"lark_notify_receive_id", ""}}},
      {"the default bot's credentials",
       {{"bots",
         {{{"id", "bot-1"}, {"app_id", "cli_1"}, {"app_secret", "s1"}},
          {{"id", "default"}, {"app_id", "cli_d"}, {"app_secret", "sd"}, {"receive_id", "ou_d"}}}},
        {"lark_app_id", "stale"}},
       {{"LARK_APP_ID", "cli_env"}},
       {{"lark_app_id", "cli_d"}, {"lark_app_secret", "sd"}, {"lark_notify_receive_id", "ou_d"}}},
      {"texts",
       Json::object(),
       {{"LARK_DEFAULT_SESSION_NAME", "环境会话"},
        {"LARK_SESSION_CHAT_PREFIX", "  Env · "},
        {"LARK_IGNORE_MESSAGE_PREFIX", "//"},
        {"LARK_AUTO_SUMMARY_PROMPT", "sum up"},
        {"SESSION_PRE_START_COMMAND", "nvm use"}},
       {{"lark_default_session_name", "环境会话"},
        {"lark_session_chat_prefix", "  Env · "},
        {"lark_ignore_message_prefix", "//"},
        {"lark_auto_summary_prompt", "sum up"},
        {"session_pre_start_command", "nvm use"}}},
      {"blank chat prefix falls back",
       {{"lark_session_chat_prefix", "Mine · "}},
       {{"LARK_SESSION_CHAT_PREFIX", "   "}},
       {{"lark_session_chat_prefix", "Kivo · "}}},
      {"blank summary prompt falls back",
       {{"lark_auto_summary_prompt", "file prompt"}},
       {{"LARK_AUTO_SUMMARY_PROMPT", "   "}},
       {{"lark_auto_summary_prompt", prompt}}},
      {"empty texts change nothing",
       {{"lark_default_session_name", "文件会话"}, {"lark_ignore_message_prefix", "#"}},
       {{"LARK_DEFAULT_SESSION_NAME", ""}, {"LARK_IGNORE_MESSAGE_PREFIX", ""}},
       {{"lark_default_session_name", "文件会话"}, {"lark_ignore_message_prefix", "#"}}},
      {"snapshot timeout", Json::object(), {{"HEADLESS_SNAPSHOT_TIMEOUT_MS", "2500"}},
       {{"headless_snapshot_timeout_ms", 2500}}},
      {"snapshot timeout of zero", {{"headless_snapshot_timeout_ms", 4000}}, {{"HEADLESS_SNAPSHOT_TIMEOUT_MS", "0"}},
       {{"headless_snapshot_timeout_ms", 4000}}},
      {"negative snapshot timeout", Json::object(), {{"HEADLESS_SNAPSHOT_TIMEOUT_MS", "-5"}},
       {{"headless_snapshot_timeout_ms", 10000}}},
      {"snapshot timeout that is no number", Json::object(), {{"HEADLESS_SNAPSHOT_TIMEOUT_MS", "3s"}},
       {{"headless_snapshot_timeout_ms", 10000}}},
  });
}

TEST(ConfigEnvTest, BooleanVariablesTakeOnlyExactWords) {
  std::vector<EnvCase> cases;
  struct Word {
    const char* text;
    // No value means that the word is not recognised and the file's setting stays.
    std::optional<bool> value;
  };
  // Only these exact spellings count, so " true " with blanks and "tRUE" are refused. EnvBool,
  // tested below, trims first and accepts the padded word.
  const Word words[] = {{"1", true},      {"t", true},     {"T", true},       {"TRUE", true},  {"true", true},
                        {"True", true},   {"0", false},    {"f", false},      {"F", false},    {"FALSE", false},
                        {"false", false}, {"False", false}, {" true ", std::nullopt}, {"yes", std::nullopt},
                        {"tRUE", std::nullopt}, {"", std::nullopt}};
  for (const auto& w : words) {
    // Each word runs against both file values, which makes 32 cases from 16 words. With one value
    // alone, a refused word could not be told from an accepted one that happens to agree with the
    // file.
    for (bool file_value : {true, false}) {
      bool want = w.value.value_or(file_value);
      // The name is kept as a bare pointer, which works because the words are string literals. Two
      // boolean keys are tested at once with the same word.
      cases.push_back({w.text,
                       {{"lark_mention_enabled", file_value}, {"lark_notify_merge_wrapped_lines", file_value}},
                       {{"LARK_MENTION_ENABLED", w.text}, {"LARK_NOTIFY_MERGE_WRAPPED_LINES", w.text}},
                       {{"lark_mention_enabled", want}, {"lark_notify_merge_wrapped_lines", want}}});
    }
  }
  RunEnvCases(cases);
}

// A recognised word wins over the fallback, as "\t0\n" with fallback true gives false. Empty,
// blank or unknown text gives the fallback back.
TEST(ConfigEnvTest, EnvBoolTrimsAndFallsBack) {
  const struct {
    const char* value;
    bool fallback;
    bool want;
  } cases[] = {
      {" true ", false, true}, {"\t0\n", true, false}, {"FALSE", true, false}, {"", true, true},
      {"   ", false, false},   {"yes", true, true},    {"no", false, false},   {"2", false, false},
  };
  for (const auto& tc : cases) {
    // The brackets in the message make blanks around a value visible.
    EXPECT_EQ(EnvBool("KIVO_NO_OPEN", tc.fallback, FixedEnv({{"KIVO_NO_OPEN", tc.value}})), tc.want)
        << "value=[" << tc.value << "]";
  }
}

// ---- overrides and saving ----

TEST(ConfigSaveTest, OverriddenValuesStayOutOfTheFile) {
  // One file goes through a load with variables, the migrations, a change of the port and two
  // saves. After each write the raw JSON shows which values belong to the file and which came from
  // outside.
  TempDir dir;
  const std::string path = dir / "config.local.json";
  // The empty agent list gives the migrations something to do, so that they really write the file.
  Spit(path, Json{{"port", "8080"},
                  {"lark_default_session_name", "文件会话"},
                  {"lark_mention_enabled", true},
                  {"session_pre_start_command", "file cmd"},
                  {"agents", Json::array()}}
                 .dump());
  auto loaded = LoadConfig(path, FixedEnv({{"PORT", "9999"},
                                           {"LARK_APP_ID", "cli_env"},
                                           {"LARK_APP_SECRET", "sec_env"},
                                           {"LARK_DEFAULT_SESSION_NAME", "环境会话"},
                                           {"LARK_MENTION_ENABLED", "0"},
                                           {"SESSION_PRE_START_COMMAND", "env cmd"},
                                           {"HEADLESS_SNAPSHOT_TIMEOUT_MS", "1234"}}));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  // The comparison includes the order, which is not the order of the variables above.
  EXPECT_EQ(loaded->Overrides.Keys(),
            (std::vector<std::string>{"port", "lark_app_id", "lark_app_secret", "lark_mention_enabled",
                                      "lark_default_session_name", "headless_snapshot_timeout_ms",
                                      "session_pre_start_command"}));

  // The start's migrations write the file: the environment's values must not go with them.
  auto migrated = ApplyStartupMigrations(path, *loaded, [](const std::vector<AgentConfig>&) {
    // No agent is detected, so no default is chosen. The built-in agents are added to the list
    // regardless.
    return std::vector<AgentOption>{};
  });
  ASSERT_TRUE(migrated.ok()) << migrated.error().message();
  // If nothing had been written, the checks of the file below would prove nothing.
  ASSERT_TRUE(*migrated);
  // The port is overridden a second time, after PORT already gave 9999. The effective value moves
  // on to 7777, while the file keeps its own 8080 through this and the later save.
  loaded->Overrides.OverridePort(loaded->Effective, "7777");
  EXPECT_EQ(loaded->Effective.Port, "7777");
  EXPECT_EQ(loaded->Effective.LarkAppSecret, "sec_env");

  Json j = SlurpJson(path);
  EXPECT_EQ(j["port"], "8080");
  // The file had no app id, so the key is stored empty and not with the variable's value.
  EXPECT_EQ(j["lark_app_id"], "");
  EXPECT_EQ(j["lark_app_secret"], "");
  EXPECT_EQ(j["lark_default_session_name"], "文件会话");
  EXPECT_EQ(j["lark_mention_enabled"], true);
  // For a key that was absent from the file the default is stored, not the 1234 of the variable.
  EXPECT_EQ(j["headless_snapshot_timeout_ms"], 10000);
  EXPECT_EQ(j["session_pre_start_command"], "file cmd");
  // The list now holds the six built-in agents, which confirms that the migration reached the
  // file.
  EXPECT_EQ(j["agents"].size(), 6u);

  // A settings change: one overridden key changed by the owner, one untouched, and a
  // key no variable touches.
  Config changed = loaded->Effective;
  changed.LarkDefaultSessionName = "新名字";
  changed.LarkNotifyMaxLines = 42;
  ASSERT_TRUE(SaveConfigFile(path, changed, loaded->Overrides).ok());
  j = SlurpJson(path);
  // The new name differs from the variable's, so it counts as a change by the owner and is stored.
  EXPECT_EQ(j["lark_default_session_name"], "新名字");
  EXPECT_EQ(j["lark_notify_max_lines"], 42);
  // The record says 7777 here, but nobody edited the port, so the file's value stays.
  EXPECT_EQ(j["port"], "8080");
  EXPECT_EQ(j["lark_app_secret"], "");
  EXPECT_EQ(j["session_pre_start_command"], "file cmd");
  EXPECT_EQ(ModeOf(path), 0600);

  // The owner's name is the file's now, even set back to the variable's value.
  changed.LarkDefaultSessionName = "环境会话";
  // The name now equals the variable's value and must still be written. Equality with the variable
  // is therefore not enough to treat a key as overridden; the earlier change has to count.
  ASSERT_TRUE(SaveConfigFile(path, changed, loaded->Overrides).ok());
  EXPECT_EQ(SlurpJson(path)["lark_default_session_name"], "环境会话");
  // The mention setting was not edited in either save, so the variable's "0" stays out of the
  // file.
  EXPECT_EQ(SlurpJson(path)["lark_mention_enabled"], true);
}

TEST(ConfigSaveTest, WithoutOverridesASaveWritesTheRecord) {
  TempDir dir;
  const std::string path = dir / "config.local.json";
  ASSERT_TRUE(EnsureConfigFile(path).ok());
  auto loaded = LoadConfig(path, kNoEnv);
  ASSERT_TRUE(loaded.ok());
  // Without variables no key is marked, so the save below has nothing to hold back.
  EXPECT_TRUE(loaded->Overrides.Keys().empty());
  loaded->Effective.LarkSessionChatPrefix = "Mine ·";
  ASSERT_TRUE(SaveConfigFile(path, loaded->Effective, loaded->Overrides).ok());
  // A second load must give the very record that was saved, including the prefix without a blank
  // at its end.
  EXPECT_EQ(MustLoad(path), loaded->Effective);
}

}  // namespace
}  // namespace kivo::app
