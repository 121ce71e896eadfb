/*
 * Loads, repairs, migrates and saves the configuration file. LoadConfig decodes the file over the
 * defaults, normalises the result, then applies environment variables to a copy, and builds the
 * overrides from the two records. SaveConfigFile asks those overrides for the record to write, so
 * callers holding an effective configuration save through it and not through WriteConfigFile.
 * ApplyStartupMigrations works on the loaded result and saves only when something changed.
 */
#include "app/config_file.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "app/config_drop_rules.h"
#include "app/config_json.h"
#include "app/config_workspace_dir.h"
#include "app/paths.h"
#include "common/agent_kind.h"
#include "common/atomic_file.h"
#include "common/json.h"
#include "common/lexical_path.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace kivo::app {
namespace {

// A decimal integer: an optional sign, then digits.
std::optional<int64_t> ParseDecimal(const std::string& s) {
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Rejects an empty string and a lone sign. At most 18 digits are accepted, which keeps n below
  // 10^18 and so within int64_t without an overflow check in the loop.
  if (i == s.size() || s.size() - i > 18) return std::nullopt;
  int64_t n = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    n = n * 10 + (s[k] - '0');
  }
  return s[0] == '-' ? -n : n;
}

// Falls back to the default instead of clamping: 0 and -3 become the fallback, while 1 stays 1.
void FloorAt(int64_t& value, int64_t fallback) {
  if (value < 1) value = fallback;
}

// The values the file itself leads to, before any environment variable.
void NormalizeFileValues(Config& c) {
  if (c.Bots) {
    // With a bot list the main bot's credentials live in its record only.
    c.LarkAppID.clear();
    c.LarkAppSecret.clear();
    c.LarkNotifyReceiveID.clear();
    for (const auto& bot : *c.Bots) {
      // The first bot with this id supplies the credentials. Without one they stay empty, and
      // ApplyEnvironment does not fill them either while a bot list is present.
      if (bot.ID == "default") {
        c.LarkAppID = bot.AppID;
        c.LarkAppSecret = bot.AppSecret;
        c.LarkNotifyReceiveID = bot.ReceiveID;
        break;
      }
    }
  }

  FloorAt(c.FastWaitingTransitionMs, kDefaultWaitingTransitionMs);
  FloorAt(c.ConservativeWaitingTransitionMs, kDefaultWaitingTransitionMs);
  FloorAt(c.LarkAutoRefreshIntervalMs, kDefaultAutoRefreshIntervalMs);
  FloorAt(c.HeadlessSnapshotTimeoutMs, kDefaultHeadlessSnapshotTimeoutMs);
  FloorAt(c.LarkNotifyMaxLines, kDefaultNotifyMaxLines);
  FloorAt(c.LarkNotifyFallbackTailLines, kDefaultNotifyFallbackTailLines);
  if (TrimUnicodeSpace(c.LarkAutoSummaryPrompt).empty()) c.LarkAutoSummaryPrompt = kDefaultAutoSummaryPrompt;

  // Files from before the agent settings kept the agent's command as the last
  // command of the preset "999999".
  if (TrimUnicodeSpace(c.AgentKind).empty() || TrimUnicodeSpace(c.AgentCommand).empty()) {
    if (c.SessionStartPresets) {
      auto it = c.SessionStartPresets->find("999999");
      if (it != c.SessionStartPresets->end() && !it->second.Commands.empty()) {
        // Only the last command counts: with "cd /srv" and "Codex resume" the agent command
        // becomes "Codex resume" and the kind codex, because the search ignores case. Other
        // non-blank text makes a custom agent; a blank command leaves the kind as it was.
        c.AgentCommand = TrimUnicodeSpace(it->second.Commands.back());
        if (ToLowerASCII(c.AgentCommand).find("codex") != std::string::npos) {
          c.AgentKind = kAgentKindCodex;
        } else if (!c.AgentCommand.empty()) {
          c.AgentKind = kAgentKindCustom;
        }
      }
    }
  }

  // Has to follow the recovery above, which may have just set the kind. A custom agent keeps its
  // own name unless that is blank, while a built-in one takes the catalogue's name.
  // MigrateAgentDefinitions later relies on a custom agent having a name.
  const std::string kind = CanonicalAgentID(c.AgentKind);
  if (ParseAgentKind(kind) == AgentKind::Custom) {
    if (TrimUnicodeSpace(c.AgentName).empty()) c.AgentName = kCustomAgentDefaultName;
  } else if (auto builtin = BuiltinAgent(kind)) {
    c.AgentName = builtin->Name;
  }

  if (c.SettingsAuthVersion < 1) c.SettingsAuthVersion = 1;

  // An unusable directory is logged and cleared, so it does not stop the start.
  auto workspace = ValidateDefaultWorkspaceDir(c.DefaultWorkspaceDir);
  if (workspace) {
    c.DefaultWorkspaceDir = *workspace;
  } else {
    log::Printf("invalid default_workspace_dir: {}", workspace.error().message());
    c.DefaultWorkspaceDir.clear();
  }

  c.LarkNotifyDropLineRules = MergeRequiredLarkNotifyDropLineRules(c.LarkNotifyDropLineRules);

  // The prefix keeps its blanks ("Kivo · build"): only a blank one falls back.
  if (TrimUnicodeSpace(c.LarkSessionChatPrefix).empty()) c.LarkSessionChatPrefix = kDefaultSessionChatPrefix;
}

// An empty result from env is treated as a variable that is not set, so a variable cannot blank
// out a value from the file.
void ApplyEnvironment(Config& c, const EnvLookup& env) {
  if (std::string port = env("PORT"); !port.empty()) c.Port = port;

  // The id and the secret are taken together, and only when the file has neither; an id from the
  // file is therefore not paired with a secret from the environment. The receive id follows the
  // same condition but keeps the file's value when its variable is empty.
  if (!c.Bots && c.LarkAppID.empty() && c.LarkAppSecret.empty()) {
    c.LarkAppID = env("LARK_APP_ID");
    c.LarkAppSecret = env("LARK_APP_SECRET");
    if (std::string v = env("LARK_NOTIFY_RECEIVE_ID"); !v.empty()) c.LarkNotifyReceiveID = v;
  }

  auto text = [&](const char* var, std::string& field) {
    if (std::string v = env(var); !v.empty()) field = v;
  };
  text("LARK_DEFAULT_SESSION_NAME", c.LarkDefaultSessionName);
  // The prefix and the prompt pass the same floors as the file's own values.
  if (std::string v = env("LARK_SESSION_CHAT_PREFIX"); !v.empty()) {
    // The file's floors ran before the environment was applied, so a blank-only variable has to be
    // caught again here.
    c.LarkSessionChatPrefix = TrimUnicodeSpace(v).empty() ? std::string(kDefaultSessionChatPrefix) : v;
  }
  text("LARK_IGNORE_MESSAGE_PREFIX", c.LarkIgnoreMessagePrefix);
  if (std::string v = env("LARK_AUTO_SUMMARY_PROMPT"); !v.empty()) {
    c.LarkAutoSummaryPrompt = TrimUnicodeSpace(v).empty() ? std::string(kDefaultAutoSummaryPrompt) : v;
  }
  text("SESSION_PRE_START_COMMAND", c.SessionPreStartCommand);

  // Untrimmed on purpose: only an exact boolean word switches these.
  if (auto b = ParseBoolWord(env("LARK_MENTION_ENABLED"))) c.LarkMentionEnabled = *b;
  if (auto b = ParseBoolWord(env("LARK_NOTIFY_MERGE_WRAPPED_LINES"))) c.LarkNotifyMergeWrappedLines = *b;

  // "15000" replaces the file's timeout; "0", "-5" and "10s" leave it as it is.
  if (auto ms = ParseDecimal(env("HEADLESS_SNAPSHOT_TIMEOUT_MS")); ms && *ms > 0) {
    c.HeadlessSnapshotTimeoutMs = *ms;
  }
}

}  // namespace

Error EnsureConfigFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return Error();
  // Only a missing path leads to a new file. Any other failure, such as a directory that may not
  // be searched, is reported so that an existing configuration is not overwritten with defaults.
  if (errno != ENOENT) {
    return Error::New("check configuration file " + path + ": " + std::strerror(errno));
  }
  return WriteConfigFile(path, DefaultConfig());
}

Result<LoadedConfig> LoadConfig(const std::string& path, const EnvLookup& env) {
  auto text = ReadFile(path);
  if (!text) {
    return Error::WithCause("cannot read configuration file " + path + ": " + text.error().message(),
                            text.error());
  }
  // A stray byte that is not UTF-8 reads as a replacement character instead of
  // stopping the start.
  auto json = JsonParse(ValidUTF8(*text));
  if (!json) return Error::New("invalid configuration file " + path + ": " + json.error().message());

  // Decoding starts from the defaults, so fields the decoder does not touch keep them.
  Config file = DefaultConfig();
  if (Error e = DecodeConfigJson(*json, file)) {
    return Error::New("invalid configuration file " + path + ": " + e.message());
  }
  NormalizeFileValues(file);

  // The copy is taken after normalisation, so the repairs made there count as the file's values
  // and only the environment makes the two records differ.
  Config effective = file;
  ApplyEnvironment(effective, env);
  return LoadedConfig{effective, ConfigOverrides::Between(file, effective)};
}

Error WriteConfigFile(const std::string& path, const Config& cfg) {
  if (Error e = MakeDirectories(PathDir(path), 0755)) return Error::Wrap("write configuration file", e);
  const std::string text = JsonDumpIndented(ConfigToJson(cfg)) + "\n";
  // Mode 0600 limits the file to its owner, as the record carries app secrets and the settings
  // password hash.
  return WriteFileAtomic(path, text, 0600);
}

Error SaveConfigFile(const std::string& path, const Config& effective, ConfigOverrides& overrides) {
  if (Error e = WriteConfigFile(path, overrides.ForFile(effective))) return e;
  // Runs only after a successful write; when writing fails the overrides stay as they were, and a
  // later save can try again.
  overrides.Settle(effective);
  return Error();
}

Result<bool> ApplyStartupMigrations(const std::string& path, LoadedConfig& loaded,
                                    const AgentDetector& detect) {
  Config& cfg = loaded.Effective;
  bool changed = false;
  // Both waits at exactly 500 ms are the old defaults; they move to the current ones.
  if (cfg.FastWaitingTransitionMs == 500 && cfg.ConservativeWaitingTransitionMs == 500) {
    cfg.FastWaitingTransitionMs = kDefaultWaitingTransitionMs;
    cfg.ConservativeWaitingTransitionMs = kDefaultWaitingTransitionMs;
    changed = true;
  }
  // The migration comes first because detection needs the completed agent list, and the automatic
  // choice looks at the legacy fields the migration has just rewritten. Each step has its own test
  // so that an earlier change does not skip a later one.
  if (MigrateAgentDefinitions(cfg)) changed = true;
  if (AutoSelectFirstUseAgent(detect(cfg.Agents), cfg)) changed = true;
  if (!changed) return false;
  // cfg refers to the caller's record, so when saving fails the migrated values are already in
  // loaded although an error is returned.
  if (Error e = SaveConfigFile(path, cfg, loaded.Overrides)) return e;
  return true;
}

}  // namespace kivo::app
