// Directories a typed "cd" leads to, the Codex family of kinds, the thread
// pin of Codex-style resume commands and the agents' default homes.

#include <gtest/gtest.h>

#include <optional>

#include "common/scoped_env.h"
#include "session/agent_homes.h"
#include "session/agent_launch.h"
#include "session/shell_words.h"

namespace kivo::session {
namespace {

using kivo::testing::ScopedEnv;
// Has the 8-4-4-4-12 form of a UUID; the pin below refuses an id without it.
const std::string kUUID = "123e4567-e89b-12d3-a456-426614174000";

// The directory after a "cd" is computed from text alone, so none of the paths in the table needs
// to exist.
TEST(ShellCWD, TargetsResolveLikeTheShell) {
  ScopedEnv home("HOME", "/home/u");
  struct Case {
    std::string current, previous, target;
    // No value means the target cannot be worked out, which differs from falling back to some
    // directory.
    std::optional<std::string> want;
  };
  // For example "${HOME}/x/../y" becomes /home/u/x/../y and then /home/u/y. "-" takes the previous
  // directory and has no answer when that is blank. Variables other than HOME give none, and
  // $HOMEX is not read as $HOME followed by X. With no current directory a relative target starts
  // at home. "~user" and "-P" count as plain directory names.
  const std::vector<Case> cases = {
      {"/a", "/b", "-", "/b"},
      {"/a", "  ", "-", std::nullopt},
      {"/a", "", "$HOME/x", "/home/u/x"},
      {"/a", "", "${HOME}/x/../y", "/home/u/y"},
      {"/a", "", "$HOME", "/home/u"},
      {"/a", "", "$PWD", std::nullopt},
      {"/a", "", "$HOMEX", std::nullopt},
      {"/a", "", "../c", "/c"},
      {"/a", "", "", "/home/u"},
      {"/a", "", "  ~  ", "/home/u"},
      {"/a", "", "~/p//q/.", "/home/u/p/q"},
      {"", "", "x", "/home/u/x"},
      {"/a/b", "", "~user", "/a/b/~user"},
      {"/a", "", "-P", "/a/-P"},
      {"/a", "", "//srv/./w/", "/srv/w"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveShellCWD(c.current, c.previous, c.target), c.want)
        << c.current << " | " << c.previous << " | " << c.target;
  }
}

TEST(ShellCWD, UnknownHomeIsTheCurrentDirectoryName) {
  // No value unsets HOME, so the two fallbacks below cannot pick up the home of whoever runs the
  // tests.
  ScopedEnv home("HOME", std::nullopt);
  EXPECT_EQ(UserHomeDir(), ".");
  EXPECT_EQ(ResolveShellCWD("/a", "", ""), ".");
  // The relative target is joined to "." and the result cleaned, which leaves plain "x".
  EXPECT_EQ(ResolveShellCWD("", "", "x"), "x");
}

TEST(AgentKinds, CodexFamily) {
  // Blanks around the kind and its letter case are ignored.
  for (const char* yes : {"codex", " Codex ", "TRAECLI", "traecli"}) EXPECT_TRUE(IsCodexFamily(yes)) << yes;
  // The whole kind has to match: neither "codex2" nor "viruz-codex" belongs to the family for
  // containing the name.
  for (const char* no : {"claude", "viruz", "viruz-codex", "custom", "", "codex2"}) {
    EXPECT_FALSE(IsCodexFamily(no)) << no;
  }
}

TEST(AgentLaunch, CodexStyleThreadPin) {
  struct Case {
    std::string command;
    std::string thread;
    bool pinned;
    // The exact command expected back, also for the commands that stay unpinned.
    std::string want;
  };
  // A pin puts the thread id where "--last" stood and writes the command anew with its words
  // quoted, so FOO=1 comes back as FOO='1'. Without a pin the text returns unchanged, quoting
  // included. That happens when the thread is no UUID, when the command already names a thread,
  // when the program is not of the Codex style, and when there are just assignments and no
  // program.
  const std::vector<Case> cases = {
      {"'codex' 'resume' '--last' '-m' 'o3'", kUUID, true, "'codex' 'resume' '" + kUUID + "' '-m' 'o3'"},
      {"FOO=1 codex resume --last", kUUID, true, "FOO='1' 'codex' 'resume' '" + kUUID + "'"},
      {"traecli resume --last --yolo", kUUID, true, "'traecli' 'resume' '" + kUUID + "' '--yolo'"},
      {"/opt/traex resume --last", kUUID, true, "'/opt/traex' 'resume' '" + kUUID + "'"},
      {"aiden x codex resume --last", kUUID, true, "'aiden' 'x' 'codex' 'resume' '" + kUUID + "'"},
      {"viruz x codex resume --last", kUUID, true, "'viruz' 'x' 'codex' 'resume' '" + kUUID + "'"},
      {"codex resume " + kUUID, kUUID, false, "codex resume " + kUUID},
      {"codex resume --last", "not-a-uuid", false, "codex resume --last"},
      {"claude --last", kUUID, false, "claude --last"},
      {"viruz x claude --last", kUUID, false, "viruz x claude --last"},
      {"A=1 B=2", kUUID, false, "A=1 B=2"},
  };
  for (const auto& c : cases) {
    PinnedCommand p = PinCodexResumeCommand(c.command, c.thread);
    EXPECT_EQ(p.pinned, c.pinned) << c.command;
    EXPECT_EQ(p.command, c.want) << c.command;
  }
}

TEST(AgentLaunch, ResumeCommandsOfTheOtherRules) {
  struct Case {
    std::string line;
    std::string kind;
    std::string resume;
  };
  // "codex --cd /w -- fix it" keeps its options but loses the prompt after "--", so resuming does
  // not send it again. A claude session id that is a UUID turns into "--resume" with that id;
  // "nope" is none, so the option stays and "--continue" is added in front. A line that already
  // resumes is just quoted.
  const std::vector<Case> cases = {
      {"codex fork --last", "codex", "'codex' 'fork' '--last'"},
      {"codex --cd /w -- fix it", "codex", "'codex' 'resume' '--last' '--cd' '/w'"},
      {"claude-code --resume=" + kUUID, "claude", "'claude-code' '--resume=" + kUUID + "'"},
      {"claude --session-id=" + kUUID + " --model x", "claude", "'claude' '--resume' '" + kUUID + "' '--model' 'x'"},
      {"claude --session-id nope --model x", "claude", "'claude' '--continue' '--session-id' 'nope' '--model' 'x'"},
      {"X='a b' gemini --sandbox", "gemini", "X='a b' 'gemini' '--sandbox'"},
  };
  for (const auto& c : cases) {
    // The recognizer takes words, not text: X='a b' is split off as one word, and its value is
    // quoted again in the resume command.
    AgentLaunchInfo info = RecognizeAgentLaunch(ShellFields(c.line));
    ASSERT_TRUE(info.recognized) << c.line;
    EXPECT_EQ(info.kind, c.kind) << c.line;
    EXPECT_EQ(info.resume_command, c.resume) << c.line;
  }
}

TEST(AgentHomes, EveryRuleTreatsAnUnknownHomeAlike) {
  ScopedEnv claude("CLAUDE_CONFIG_DIR", std::nullopt);
  ScopedEnv trae("TRAE_HOME", std::nullopt);
  // Set on purpose: DefaultCodexHome still gives an empty path below without a home and
  // /home/u/.codex with one, so it does not follow this variable.
  ScopedEnv codex("CODEX_HOME", "/srv/codex");
  // Unset, "." and a padded "." all mean that the home is unknown. An empty answer keeps callers
  // from building a path such as ./.claude in whatever directory they run in.
  for (std::optional<std::string> home : {std::optional<std::string>(), std::optional<std::string>("."),
                                          std::optional<std::string>(" . ")}) {
    ScopedEnv h("HOME", home);
    SCOPED_TRACE(home.value_or("(unset)"));
    EXPECT_EQ(KnownUserHome(), "");
    EXPECT_EQ(DefaultClaudeConfigDir(), "");
    EXPECT_EQ(DefaultCodexHome(), "");
    EXPECT_EQ(DefaultTraeHome(), "");
  }
  ScopedEnv h("HOME", "/home/u");
  EXPECT_EQ(DefaultClaudeConfigDir(), "/home/u/.claude");
  EXPECT_EQ(DefaultCodexHome(), "/home/u/.codex");
  EXPECT_EQ(DefaultTraeHome(), "/home/u/.trae");
  {
    // The value is trimmed and cleaned, so the blanks, the "." step and the last slash disappear.
    ScopedEnv dir("CLAUDE_CONFIG_DIR", "  /srv/./claude-conf/  ");
    EXPECT_EQ(DefaultClaudeConfigDir(), "/srv/claude-conf");
  }
  {
    // With HOME unset, the directories can come from nowhere but their own variables.
    ScopedEnv none("HOME", std::nullopt);
    ScopedEnv dir("CLAUDE_CONFIG_DIR", "/srv/claude");
    ScopedEnv t("TRAE_HOME", " /srv/trae ");
    EXPECT_EQ(DefaultClaudeConfigDir(), "/srv/claude") << "a set directory needs no home";
    EXPECT_EQ(DefaultTraeHome(), "/srv/trae");
  }
}

}  // namespace
}  // namespace kivo::session
