// Launch lines: the system prompt on each agent's command line (or left for
// the first input), the per-session notify route of Codex and TRAE CLI, and
// the private Codex home of Viruz running Codex.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/launch_command.h"
#include "agent/notify_route.h"
#include "agent/managed_notify.h"
#include "agent/toml_notify.h"
#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/json.h"
#include "common/shell_quote.h"

namespace kivo::agent {
namespace {

// Builds launch lines in-process with AgentLaunchCommand and compares the text, the prompt left
// pending and the files written beside it. The fixture moves HOME into a temporary tree and
// replaces the lookups of the executable and of Claude's help with its own functions, so no agent
// has to be installed. For Codex and TRAE a launch first writes a route file and then points the
// notify command at it; for Viruz running Codex that command goes into a private Codex home
// instead of onto the line. The token links these pieces, since it names the session's directory,
// its route file and its private home.
const char kToken[] = "0123456789abcdef0123456789abcdef";
const char kExe[] = "/opt/kivo/bin/kivo";

class LaunchCommandTest : public ::testing::Test {
 protected:
  // HOME is changed for the whole process because the code under test finds the agents'
  // configuration through the environment. TRAE_HOME is cleared so that a value from the
  // developer's shell cannot lead a test to real files.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kivo-launch-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    const char* home = std::getenv("HOME");
    oldHome_ = home ? home : "";
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::unsetenv("TRAE_HOME");
    // Returns a fixed path that need not exist, as nothing here starts it.
    tools_.executable = []() -> Result<std::string> { return std::string(kExe); };
    // Reads help_ at the time of the call, so a test can change the text between two launches, and
    // counts the calls.
    tools_.claude_help = [this] {
      ++helpRuns_;
      return help_;
    };
  }
  void TearDown() override {
    ::setenv("HOME", oldHome_.c_str(), 1);
    std::filesystem::remove_all(root_);
  }

  // The token is used twice and must agree: as RecoveryKey and as the last part of recovery_dir.
  // RoutePath relies on both, taking the parent directory and the token.
  session::AgentLaunchRequest Request(const std::string& command, const std::string& prompt) {
    session::AgentLaunchRequest req;
    req.session.ID = "sess-4";
    req.session.RecoveryKey = kToken;
    req.command = command;
    req.system_prompt = prompt;
    req.recovery_dir = (root_ / "data/sessions" / kToken).string();
    req.hook_url = "http://127.0.0.1:8080";
    return req;
  }

  std::string RoutePath() const { return NotifyRouteFilePath((root_ / "data/sessions").string(), kToken); }

  // Builds the expected option from ManagedCodexNotify, so these tests check where the option
  // stands and which program is forwarded, not the wording of the managed command. The route file
  // must come last in the list, and the leading blank lets the result be appended to a line as it
  // is.
  std::string NotifyOverride(const std::vector<std::string>& previous) const {
    auto managed = ManagedCodexNotify(kExe, previous);
    Json list = Json::array();
    for (const auto& w : *managed) list.push_back(w);
    list.push_back("--route-file");
    list.push_back(RoutePath());
    // The whole assignment is quoted as one word, because the JSON list in it has quotes and
    // brackets that a shell would act on.
    return " -c " + ShellQuote("notify=" + JsonDump(list));
  }

  void WriteFile(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::filesystem::path root_;
  std::string oldHome_;
  LaunchTools tools_;
  std::string help_ = "Usage: claude [options]\n  --append-system-prompt <p>\n";
  int helpRuns_ = 0;
};

TEST_F(LaunchCommandTest, ThePromptGoesWhereEachAgentTakesIt) {
  struct Case {
    const char* command;
    const char* prompt;
    std::string line;      // without the notify override
    bool notify;           // a Codex-family command gets the notify override
    std::string pending;
  };
  // The prompt has single quotes inside, so that plain wrapping in single quotes would not be
  // enough.
  const std::string quoted = ShellQuote("be 'brief'");
  const std::vector<Case> cases = {
      {"claude", "", "claude", false, ""},
      {"claude --dangerously-skip-permissions", "be 'brief'",
       "claude --dangerously-skip-permissions --append-system-prompt " + quoted, false, ""},
      {"VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull", "be 'brief'",
       "VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull --append-system-prompt " + quoted, false, ""},
      {"viruz x claude", "p", "viruz x claude --append-system-prompt 'p'", false, ""},
      {"codex --yolo", "say <hi> & \"bye\"",
       "codex --yolo -c " + ShellQuote("developer_instructions=\"say \\u003chi\\u003e \\u0026 \\\"bye\\\"\""), true,
       ""},
      {"codex", "", "codex", true, ""},
      {"traecli --yolo", "p", "traecli --yolo", true, "p"},
      {"gemini", "p", "gemini", false, "p"},
      {"./run-agent.sh", "p", "./run-agent.sh", false, "p"},
  };
  for (const auto& c : cases) {
    auto got = AgentLaunchCommand(Request(c.command, c.prompt), tools_);
    ASSERT_TRUE(got.ok()) << c.command << ": " << got.error().message();
    EXPECT_EQ(got->line, c.line + (c.notify ? NotifyOverride({}) : "")) << c.command;
    EXPECT_EQ(got->pending_system_prompt, c.pending) << c.command;
  }
}

TEST_F(LaunchCommandTest, ClaudeGetsTheSnapshotOptionOnlyWhenItsHelpListsIt) {
  auto without = AgentLaunchCommand(Request("claude", "p"), tools_);
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(without->line, "claude --append-system-prompt 'p'");
  // Changed between two launches with the same tools; the second must see the new text, so the
  // help may not be remembered from the first.
  help_ += "  --system-prompt-snapshot <on|off>\n";
  auto with = AgentLaunchCommand(Request("claude", "p"), tools_);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->line, "claude --append-system-prompt 'p' --system-prompt-snapshot off");
  // Viruz running Claude Code takes the options too; the help is Claude's own.
  EXPECT_EQ(helpRuns_, 2);
  auto noPrompt = AgentLaunchCommand(Request("claude", ""), tools_);
  ASSERT_TRUE(noPrompt.ok());
  EXPECT_EQ(helpRuns_, 2) << "no prompt, no help run";
}

TEST_F(LaunchCommandTest, TheRouteFileNamesTheSessionAndIsPrivate) {
  auto got = AgentLaunchCommand(Request("codex", ""), tools_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  auto content = ReadFile(RoutePath());
  ASSERT_TRUE(content.ok());
  // Compared as exact text, so the order of the keys counts too.
  EXPECT_EQ(*content, std::string("{\"url\":\"http://127.0.0.1:8080\",\"session_id\":\"sess-4\",\"token\":\"") +
                          kToken + "\"}");
  struct stat st{};
  ASSERT_EQ(::stat(RoutePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The folder is checked as well as the file: 0700 keeps other users from even listing the
  // routes, whose files hold the token.
  ASSERT_EQ(::stat((root_ / "data/sessions/notify-routes").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The route file and the private configuration are agent files: their
// temporary names are the agents' own. A rename over an occupied folder
// fails and names the temporary file it could not move.
TEST_F(LaunchCommandTest, TheRouteFileAndThePrivateConfigurationAreWrittenAsAgentFiles) {
  const auto codex = root_ / "home/.codex";
  struct Case {
    const char* name;
    const char* command;
    std::string occupied;  // the file to write, made a folder with something in it
  };
  const std::vector<Case> cases = {
      {"route file", "codex", RoutePath()},
      {"private configuration", "viruz x codex", PrivateCodexHomePath(codex.string(), kToken) + "/config.toml"},
  };
  for (const auto& c : cases) {
    // The extra folder inside matters: the target is now a directory that is not empty, which a
    // rename of a file cannot replace.
    std::filesystem::create_directories(std::filesystem::path(c.occupied) / "inside");
    auto got = AgentLaunchCommand(Request(c.command, ""), tools_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find("/.kivo-notify-"), std::string::npos) << c.name << ": "
                                                                                << got.error().message();
    // Frees the path for the next case; with the route path still occupied, that launch could fail
    // before it came to its configuration.
    std::filesystem::remove_all(c.occupied);
  }
}

TEST_F(LaunchCommandTest, ThePreviousNotifyProgramIsForwardedNotTheManagedCommand) {
  const std::vector<std::string> user = {"/usr/bin/notify-send", "--urgency=low"};
  // Wraps the user's program with another executable path than kExe, as an earlier installation
  // would have left it. The managed command must be recognised all the same.
  auto managed = ManagedCodexNotify("/old/kivo", user);
  Json list = Json::array();
  for (const auto& w : *managed) list.push_back(w);
  WriteFile(root_ / "home/.codex/config.toml", "model = \"o3\"\nnotify = " + JsonDump(list) + "\n[tui]\nx = 1\n");
  auto got = AgentLaunchCommand(Request("codex", ""), tools_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The override holds the user's program directly. Without unwrapping, the old managed command
  // would itself be forwarded, and each launch after an installation could nest one more.
  EXPECT_EQ(got->line, "codex" + NotifyOverride(user));

  // A user's own list is the previous program; TRAE CLI reads traecli.toml of its home.
  WriteFile(root_ / "trae/traecli.toml", "notify = ['/bin/true', \"a\"]\n");
  ::setenv("TRAE_HOME", (root_ / "trae").c_str(), 1);
  auto trae = AgentLaunchCommand(Request("traecli", ""), tools_);
  ::unsetenv("TRAE_HOME");
  ASSERT_TRUE(trae.ok()) << trae.error().message();
  // The configuration mixes a literal string in single quotes with a basic one in double quotes;
  // both must be read as plain words.
  EXPECT_EQ(trae->line, "traecli" + NotifyOverride({"/bin/true", "a"}));
}

// Either value missing is enough to leave the line as the user typed it, with no route file on
// disk. The launch still succeeds.
TEST_F(LaunchCommandTest, WithoutATokenOrAHookAddressNothingIsBound) {
  auto noToken = Request("codex", "");
  noToken.session.RecoveryKey = "";
  auto a = AgentLaunchCommand(noToken, tools_);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->line, "codex");
  auto noHook = Request("codex", "");
  noHook.hook_url = "";
  auto b = AgentLaunchCommand(noHook, tools_);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->line, "codex");
  EXPECT_FALSE(std::filesystem::exists(RoutePath()));
}

TEST_F(LaunchCommandTest, ABrokenConfigurationOrExecutableFailsTheLaunch) {
  WriteFile(root_ / "home/.codex/config.toml", "notify = [\"a\", 3]\n");
  auto bad = AgentLaunchCommand(Request("codex", ""), tools_);
  ASSERT_FALSE(bad.ok());
  // The offset counts from the list's opening bracket. Unlike the errors of the installer, this
  // one carries neither an agent nor a path.
  EXPECT_EQ(bad.error().message(), "notify entry at byte 6 must be a string");
  // Removed so that the next launch can fail for the executable alone.
  std::filesystem::remove(root_ / "home/.codex/config.toml");
  tools_.executable = []() -> Result<std::string> { return Error::New("no executable"); };
  auto noExe = AgentLaunchCommand(Request("codex", ""), tools_);
  ASSERT_FALSE(noExe.ok());
  EXPECT_EQ(noExe.error().message(), "no executable");
}

TEST_F(LaunchCommandTest, ViruzRunningCodexGetsAPrivateHomeThatSharesTheHistory) {
  const auto codex = root_ / "home/.codex";
  // Two notify keys on purpose: the top-level one is the program to forward, while the one in the
  // profile is not even a list and must be left alone because it belongs to a table.
  WriteFile(codex / "config.toml", "# mine\nnotify = [\"/bin/echo\"]\nmodel = \"o3\"\n[profiles.x]\nnotify = 1\n");
  WriteFile(codex / "auth.json", "{}");
  auto got = AgentLaunchCommand(Request("FOO=1 viruz x codex --yolo", "p"), tools_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  const std::string home = PrivateCodexHomePath(codex.string(), kToken);
  // The line gets no -c override here. The private home is handed over as an environment option at
  // the end, and the prompt stays pending.
  EXPECT_EQ(got->line, "FOO=1 viruz x codex --yolo --env " + ShellQuote("CODEX_HOME=" + home));
  EXPECT_EQ(got->pending_system_prompt, "p");
  auto config = ReadFile(home + "/config.toml");
  ASSERT_TRUE(config.ok());
  auto managed = ManagedCodexNotify(kExe, {"/bin/echo"});
  Json list = Json::array();
  for (const auto& w : *managed) list.push_back(w);
  list.push_back("--route-file");
  list.push_back(RoutePath());
  // The old top-level line is taken out and the new one is put first, ahead of the comment, so it
  // cannot fall into a table. All other lines keep their text and order.
  EXPECT_EQ(*config, "notify = " + JsonDump(list) + "\n# mine\nmodel = \"o3\"\n[profiles.x]\nnotify = 1\n");
  struct stat st{};
  ASSERT_EQ(::stat((home + "/config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Links, not copies: what Codex writes through them lands in the user's own home and outlives
  // the session.
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/sessions"));
  EXPECT_TRUE(std::filesystem::is_symlink(home + "/auth.json"));
  EXPECT_FALSE(std::filesystem::exists(home + "/prompts"));  // missing in the Codex home
  // The test created none of these folders. The launch makes them in the user's Codex home so that
  // the links have a target, whereas prompts, also missing there, gets neither a folder nor a
  // link.
  for (const char* dir : {"sessions", "archived_sessions", "skills", "rules", "plugins", "vendor_imports"}) {
    ASSERT_EQ(::stat((codex / dir).c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }

  // Removing the session's files keeps what the links point to.
  RemoveSessionNotifyFiles((root_ / "data/sessions").string(), codex.string(), kToken);
  // The private home goes with its links, but the removal must not follow them, or it would empty
  // the user's history.
  EXPECT_FALSE(std::filesystem::exists(home));
  EXPECT_FALSE(std::filesystem::exists(RoutePath()));
  EXPECT_TRUE(std::filesystem::is_directory(codex / "sessions"));
  EXPECT_TRUE(std::filesystem::exists(codex / "auth.json"));
}

TEST_F(LaunchCommandTest, APrivateHistoryThatIsNotTheSharedOneFailsTheLaunch) {
  const auto codex = root_ / "home/.codex";
  const std::string home = PrivateCodexHomePath(codex.string(), kToken);
  // A real directory stands where the link should go. It may hold history of its own, so the
  // launch is refused instead of replacing it.
  std::filesystem::create_directories(home + "/sessions");
  auto got = AgentLaunchCommand(Request("viruz x codex", ""), tools_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "cannot share Codex history with " + home);
}

TEST_F(LaunchCommandTest, APrivateConfigurationThatWouldNotParseIsNeverWritten) {
  struct Case {
    const char* name;
    std::string config;
  };
  // Both files have a first notify that can be read, so the error comes from the check of the
  // edited text. In the second case one notify is replaced and the other remains, and TOML forbids
  // the same key twice.
  const std::vector<Case> cases = {
      {"broken TOML elsewhere", "notify = [\"/bin/echo\"]\nmodel = \n"},
      {"a second top-level notify", "notify = [\"/bin/echo\"]\nnotify = [\"/bin/true\"]\n"},
  };
  const auto codex = root_ / "home/.codex";
  const std::string home = PrivateCodexHomePath(codex.string(), kToken);
  for (const auto& c : cases) {
    WriteFile(codex / "config.toml", c.config);
    auto got = AgentLaunchCommand(Request("viruz x codex", ""), tools_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find("the edited file is not valid TOML"), std::string::npos)
        << c.name << ": " << got.error().message();
    // The text is checked before it is written, so a failed launch leaves no configuration for
    // Codex to start with.
    EXPECT_FALSE(std::filesystem::exists(home + "/config.toml")) << c.name;
    EXPECT_EQ(*ReadFile((codex / "config.toml").string()), c.config) << c.name;
  }
}

TEST(ViruzCodexCommandTest, RecognisesTheWordsAfterAssignments) {
  struct Case {
    const char* command;
    bool want;
  };
  // The program is matched by the last part of its path, after any assignments, and letter case
  // counts. The "x" between the two names is required, and aiden is accepted in the place of
  // viruz. An empty command is simply not a match.
  const Case cases[] = {
      {"viruz x codex", true},          {"A=1 B=2 /usr/local/bin/viruz x codex --yolo", true},
      {"viruz x Codex", false},         {"viruz x claude", false},
      {"viruz codex", false},           {"codex", false},
      {"aiden x codex", true},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsViruzCodexCommand(c.command), c.want) << c.command;
}

}  // namespace
}  // namespace kivo::agent
