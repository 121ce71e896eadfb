// Reading typed command lines: shell words, agent recognition and the
// commands that resume an agent after a revival.

#include <gtest/gtest.h>

#include "session/agent_config.h"
#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/agent_recovery.h"
#include "session/recovery_key.h"
#include "session/shell_words.h"
#include "manager_test_support.h"

namespace kivo::session {
namespace {

using Words = std::vector<std::string>;
// Well formed, in groups of 8-4-4-4-12 hexadecimal digits, as pinning and the id readers require.
const std::string kUUID = "123e4567-e89b-12d3-a456-426614174000";

// Fields lose their quotes, while segments keep them so that they can still be split into words
// afterwards.
TEST(ShellWords, FieldsSegmentsAndAssignments) {
  struct FieldCase {
    std::string line;
    Words words;
  };
  // Adjoining quoted and bare parts form one word: x'y z' followed by "q\"" gives xy zq". An empty
  // quoted word is dropped, an unclosed quote runs to the end, and a final backslash stays.
  const std::vector<FieldCase> fields = {
      {"a '' b", {"a", "b"}},
      {"a\\ b", {"a b"}},
      {"end\\", {"end\\"}},
      {"x'y z'\"q\\\"\"", {"xy zq\""}},
      {"'it'\\''s' \"a'b\"", {"it's", "a'b"}},
      {"  tab\there\r\nnext ", {"tab", "here", "next"}},
      {"'open quote", {"open quote"}},
      {"bad\xff", {"bad\xEF\xBF\xBD"}},
  };
  for (const auto& c : fields) EXPECT_EQ(ShellFields(c.line), c.words) << c.line;

  struct SegCase {
    std::string line;
    Words segments;
  };
  // Splits at ;, && and ||, but not at a single | or &, nor at a separator that is quoted or
  // escaped. Empty segments vanish, so ";;" yields none.
  const std::vector<SegCase> segs = {
      {"cd /x && codex; echo 'a;b'", {"cd /x", "codex", "echo 'a;b'"}},
      {"a & b", {"a & b"}},
      {"a | b || c", {"a | b", "c"}},
      {";;", {}},
      {"echo a\\;b", {"echo a\\;b"}},
  };
  for (const auto& c : segs) EXPECT_EQ(SplitShellSegments(c.line), c.segments) << c.line;

  // The name must start with a letter or underscore and ends at the first equals sign, so a_B9=x=y
  // is valid with the value x=y.
  for (const char* yes : {"A=1", "_x2=", "a_B9=x=y"}) EXPECT_TRUE(IsShellEnvAssignment(yes)) << yes;
  for (const char* no : {"2A=1", "=1", "-A=1", "A-B=1", "A", ""}) EXPECT_FALSE(IsShellEnvAssignment(no)) << no;

  // A quote inside a word closes the quoting, adds an escaped quote and opens it again. The blank
  // word is left out.
  EXPECT_EQ(JoinShellCommand({"it's", " ", "codex"}), "'it'\\''s' 'codex'");
  // Only the value is quoted, because the shell would not take a quoted name as an assignment.
  // Words without an equals sign are dropped.
  EXPECT_EQ(JoinEnvAssignments({"A=", "B=x y", "plain"}), "A='' B='x y'");
  EXPECT_EQ(ShellCommandBase(" /usr/local/bin/codex "), "codex");
  EXPECT_EQ(ShellCommandBase("  "), "");
}

// Resuming keeps options but drops the prompt: "FOO=1 codex -m o3 fix it" becomes FOO='1' 'codex'
// 'resume' '--last' '-m' 'o3'. A command that already resumes is only requoted, and a Claude
// --session-id turns into --resume with the same id. Behind "aiden x" or "viruz x" the inner agent
// decides the kind if it is codex or claude; with gemini the kind is viruz.
TEST(AgentLaunch, RecognitionAndResumeCommands) {
  struct Case {
    std::string line;
    bool recognized;
    std::string kind;
    std::string resume;
  };
  const std::vector<Case> cases = {
      {"codex", true, "codex", "'codex' 'resume' '--last'"},
      {"FOO=1 codex -m o3 fix it", true, "codex", "FOO='1' 'codex' 'resume' '--last' '-m' 'o3'"},
      {"codex -c model=o3 resume", true, "codex", "'codex' '-c' 'model=o3' 'resume'"},
      {"/opt/bin/codex --full-auto", true, "codex", "'/opt/bin/codex' 'resume' '--last' '--full-auto'"},
      {"codex exec ls", false, "", ""},
      {"codex --help", false, "", ""},
      {"traecli --acp", false, "", ""},
      {"traex models", false, "", ""},
      {"traecli --yolo", true, "traecli", "'traecli' 'resume' '--last' '--yolo'"},
      {"gemini -v", false, "", ""},
      {"sudo codex", false, "", ""},
      {"FOO=1", false, "", ""},
      {"claude", true, "claude", "'claude' '--continue'"},
      {"claude --session-id " + kUUID, true, "claude", "'claude' '--resume' '" + kUUID + "'"},
      {"claude -r", true, "claude", "'claude' '-r'"},
      {"claude --model opus hello", true, "claude", "'claude' '--continue' '--model' 'opus'"},
      {"viruz --permission-mode agentFull", true, "viruz", "'viruz' '--permission-mode' 'agentFull'"},
      {"aiden --permission-mode agentFull", true, "viruz", "'aiden' '--permission-mode' 'agentFull'"},
      {"aiden x codex", true, "codex", "'aiden' 'x' 'codex' 'resume' '--last'"},
      {"viruz x claude --dangerously-skip-permissions", true, "claude",
       "'viruz' 'x' 'claude' '--continue' '--dangerously-skip-permissions'"},
      {"aiden x gemini", true, "viruz", "'aiden' 'x' 'gemini'"},
      {"viruz --version", false, "", ""},
      {"opencode run", true, "opencode", "'opencode' 'run'"},
      {"ls -la", false, "", ""},
  };
  for (const auto& c : cases) {
    AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(c.line));
    EXPECT_EQ(info.recognized, c.recognized) << c.line;
    // Rows that are not recognised leave kind and resume blank as filler, so these are not
    // compared.
    if (!c.recognized) continue;
    EXPECT_EQ(info.kind, c.kind) << c.line;
    EXPECT_EQ(info.resume_command, c.resume) << c.line;
  }
}

// Pinning replaces whatever chose the conversation with one exact id: "claude -c --resume abc
// --model x" loses both -c and abc but keeps --model x. If the command's agent does not match the
// given kind, as with "aiden x claude" and viruz, the command comes back unchanged, without
// requoting.
TEST(AgentLaunch, PinningAndConversationIds) {
  struct Case {
    std::string command;
    std::string kind;
    bool pinned;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"claude -c --resume abc --model x", "claude", true, "'claude' '--resume' '" + kUUID + "' '--model' 'x'"},
      {"claude --model x", "claude", true, "'claude' '--resume' '" + kUUID + "' '--model' 'x'"},
      {"A=1 claude --session-id=old", "claude", true, "A='1' 'claude' '--resume' '" + kUUID + "'"},
      {"viruz x claude", "claude", true, "'viruz' 'x' 'claude' '--resume' '" + kUUID + "'"},
      {"aiden x claude", "viruz", false, "aiden x claude"},
      {"viruz --continue", "viruz", true, "'viruz' '--resume' '" + kUUID + "'"},
      {"codex", "codex", false, "codex"},
  };
  for (const auto& c : cases) {
    PinnedCommand p = PinResumableAgentCommand(c.command, kUUID, c.kind);
    EXPECT_EQ(p.pinned, c.pinned) << c.command;
    EXPECT_EQ(p.command, c.want) << c.command;
  }
  EXPECT_FALSE(PinResumableAgentCommand("claude", "not-a-uuid", "claude").pinned);

  EXPECT_EQ(ClaudeResumeSessionID("claude --resume=" + kUUID), kUUID);
  EXPECT_EQ(ClaudeResumeSessionID("claude --resume nope"), "");
  // The id is found behind other options, but only after the word resume; the next check shows
  // that a bare UUID is not taken as a thread.
  EXPECT_EQ(CodexResumeThreadID("codex resume -m x " + kUUID), kUUID);
  EXPECT_EQ(CodexResumeThreadID("codex " + kUUID), "");
  EXPECT_TRUE(IsUUID("123E4567-E89B-12D3-A456-426614174000"));
  // One hyphen is missing and an x is added, so the length is still 36 and a check of length alone
  // would accept it.
  EXPECT_FALSE(IsUUID("123e4567e89b-12d3-a456-426614174000x"));

  Session codex;
  codex.LastAgentKind = "codex";
  codex.LastAgentResumeCommand = "'codex' 'resume' '--last'";
  // "--last" names no particular conversation, so it is not exact; the same command with a UUID
  // is, and comes back trimmed.
  EXPECT_EQ(ExactAgentResumeCommand(codex), "");
  codex.LastAgentResumeCommand = " 'codex' 'resume' '" + kUUID + "' ";
  EXPECT_EQ(ExactAgentResumeCommand(codex), "'codex' 'resume' '" + kUUID + "'");
  Session gemini;
  gemini.LastAgentKind = "gemini";
  gemini.LastAgentResumeCommand = "gemini --resume " + kUUID;
  // A UUID is not enough: for the gemini kind the result stays empty.
  EXPECT_EQ(ExactAgentResumeCommand(gemini), "");
}

// A recognised command wins over the fallback kind. Otherwise the fallback is trimmed and
// lowercased, and an empty one becomes "custom".
TEST(AgentLaunch, KindOfACommandAndWorkspaceSwitchSupport) {
  EXPECT_EQ(AgentKindForCommand("FOO=1 viruz x codex", "custom"), "codex");
  EXPECT_EQ(AgentKindForCommand("./run.sh", " MyKind "), "mykind");
  EXPECT_EQ(AgentKindForCommand("./run.sh", ""), "custom");

  struct Case {
    std::string kind;
    std::string start;
    bool supported;
  };
  // The kind is compared trimmed and without regard to case. For "custom" the start command
  // decides, so "X=1 claude --model y" is supported and "./agent" is not.
  const std::vector<Case> cases = {
      {" Codex ", "", true},           {"custom", "X=1 claude --model y", true}, {"custom", "./agent", false},
      {"", "", false},                 {"custom", "gemini", false},              {"viruz", "", true},
      {"custom", "aiden x codex", true},
  };
  for (const auto& c : cases) {
    Session s;
    s.LastAgentKind = c.kind;
    s.LastAgentStartCommand = c.start;
    EXPECT_EQ(SessionSupportsWorkspaceSwitch(s), c.supported) << c.kind << " / " << c.start;
  }
}

// For viruz the start command decides: without VIRUZ_USE_1X_AGENT=1 both commands are reset, with
// it a pinned resume command survives. For Trae only a resume command that names no conversation
// is replaced, by the start command.
TEST(AgentRecovery, ViruzAndTraeRecordsAreNormalisedForRevival) {
  Session plain;
  plain.LastAgentKind = "viruz";
  plain.LastAgentStartCommand = "aiden --permission-mode agentFull";
  plain.LastAgentResumeCommand = "'aiden' '--resume' '" + kUUID + "'";
  Session v = NormalizeViruzRecoveryCommands(plain);
  EXPECT_EQ(v.LastAgentStartCommand, BuiltInViruzCommand()) << "started without 1X: reset even when pinned";
  EXPECT_EQ(v.LastAgentResumeCommand, BuiltInViruzCommand());

  Session pinned;
  // Only the id is set here, in mixed case, and the kind is left empty.
  pinned.LastAgentID = "Viruz";
  pinned.LastAgentStartCommand = "VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull";
  pinned.LastAgentResumeCommand = "VIRUZ_USE_1X_AGENT='1' 'viruz' '--resume' '" + kUUID + "'";
  EXPECT_EQ(NormalizeViruzRecoveryCommands(pinned).LastAgentResumeCommand, pinned.LastAgentResumeCommand);

  Session other;
  other.LastAgentKind = "claude";
  other.LastAgentStartCommand = "claude";
  EXPECT_EQ(NormalizeViruzRecoveryCommands(other).LastAgentStartCommand, "claude");

  testing::ScopedEnv trae("TRAE_HOME", "  /srv/trae  ");
  Session t;
  t.LastMode = SessionMode::kAgent;
  t.LastAgentKind = "custom";
  t.LastAgentStartCommand = "traecli --yolo";
  t.LastAgentResumeCommand = "'traecli' 'resume' '--last'";
  Session nt = NormalizeTraeRecovery(t);
  EXPECT_EQ(nt.LastAgentKind, "traecli");
  // The surrounding spaces of TRAE_HOME are trimmed before it is recorded.
  EXPECT_EQ(nt.LastAgentHome, "/srv/trae");
  EXPECT_EQ(nt.LastAgentResumeCommand, "traecli --yolo");
  t.LastAgentResumeCommand = "'traecli' 'resume' '" + kUUID + "'";
  EXPECT_EQ(NormalizeTraeRecovery(t).LastAgentResumeCommand, t.LastAgentResumeCommand);
  t.LastMode = SessionMode::kShell;
  // Also shows that the earlier calls returned a changed copy, since t still has its first kind.
  EXPECT_EQ(NormalizeTraeRecovery(t).LastAgentKind, "custom") << "shell mode: untouched";
}

TEST(AgentHomes, DefaultHomesAndTheSessionClaudeHome) {
  testing::TempDir dir;
  testing::ScopedEnv home("HOME", dir.path());
  testing::ScopedEnv codexEnv("CODEX_HOME", "/elsewhere");
  // A value of spaces counts as unset, so the default below lies under HOME.
  testing::ScopedEnv traeEnv("TRAE_HOME", "   ");
  testing::ScopedEnv claudeEnv("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(DefaultCodexHome(), dir.path() + "/.codex") << "CODEX_HOME is never read";
  EXPECT_EQ(DefaultTraeHome(), dir.path() + "/.trae");
  // A trailing slash still names the default folder, and a blank path is not legacy either; any
  // real path elsewhere is.
  EXPECT_FALSE(CodexHomeIsLegacy(dir.path() + "/.codex/"));
  EXPECT_TRUE(CodexHomeIsLegacy("/srv/private-codex"));
  EXPECT_FALSE(CodexHomeIsLegacy("  "));

  // The user's Claude settings are linked; .claude.json comes from the home
  // when the Claude folder has none; an entry already there is left alone.
  std::filesystem::create_directories(dir.path() + "/.claude/commands");
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // session home is set up.
  std::ofstream(dir.path() + "/.claude/settings.json") << "{}";
  std::ofstream(dir.path() + "/.claude.json") << "{\"projects\":{}}";
  const std::string session = dir.path() + "/rec/abc/claude_home";
  std::filesystem::create_directories(session);
  // The link's target does not exist, so a check that follows links would report the entry as
  // missing and try to create it again.
  std::filesystem::create_symlink("/nowhere", session + "/hooks");
  ASSERT_FALSE(EnsureClaudeSessionHome(session));
  EXPECT_TRUE(std::filesystem::is_directory(session + "/sessions"));
  EXPECT_TRUE(std::filesystem::is_directory(session + "/projects"));
  // Conversation folders must be open to their owner alone, which is mode 0700.
  EXPECT_EQ(std::filesystem::status(session + "/sessions").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::read_symlink(session + "/settings.json"), dir.path() + "/.claude/settings.json");
  EXPECT_EQ(std::filesystem::read_symlink(session + "/.claude.json"), dir.path() + "/.claude.json");
  EXPECT_EQ(std::filesystem::read_symlink(session + "/commands"), dir.path() + "/.claude/commands");
  EXPECT_EQ(std::filesystem::read_symlink(session + "/hooks"), "/nowhere");
  // Looks at the entry itself without following it, so even a dangling link would fail here. The
  // user has no plugins folder, and none may be linked.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(session + "/plugins")));
  EXPECT_FALSE(EnsureClaudeSessionHome("  "));
}

// Both results are asserted before they are read, because a failed one holds no key. Thirty-two
// hexadecimal digits stand for 128 bits.
TEST(RecoveryKey, ThirtyTwoLowerHexDigitsEachTime) {
  auto a = NewRecoveryKey();
  auto b = NewRecoveryKey();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kivo::session
