// The whole installation as a service start runs it, in a temporary HOME:
// the files it creates, what a second run leaves alone, links and modes, and
// how the failures of one agent leave the others installed.

#include "agent/hook_install.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <toml++/toml.h>

#include "agent/agent_skills.h"
#include "agent_test_support.h"
#include "common/json.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace kivo::agent {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;
using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

// Points the agents' home directories into a temporary tree, runs the installers in-process, and
// judges them by what is then on disk: file lists, contents, modes and modification times.
// HookInstall sets the environment before each test body, and a test that needs another directory
// lays its own ScopedEnv over the fixture's. Most tests call EnsureAgentCompletionHooks, which
// goes through Codex, Claude, Viruz, TRAE and the skills and gathers their errors; the last two
// tests also call installers of single agents. An Error that tests false means success.
const char kExe[] = "/opt/kivo/bin/kivo";

class HookInstall : public ::testing::Test {
 protected:
  // Only composes the path and creates nothing, so it can also name files that a test expects to
  // be absent.
  std::string Home(const std::string& rel) const { return tmp_ / ("home/" + rel); }

  // Must stay ahead of home_, whose initializer reads it. Members are destroyed in reverse order,
  // so the ScopedEnv objects go before the directory does.
  TempDir tmp_;
  ScopedEnv home_{"HOME", tmp_ / "home"};
  ScopedEnv claude_{"CLAUDE_CONFIG_DIR", std::nullopt};
  // A value of blanks counts as no value: the first test finds traecli.toml in .trae under HOME.
  ScopedEnv trae_{"TRAE_HOME", "   "};
  // The installer takes .codex under HOME whatever this says; the first test would miss
  // .codex/config.toml if the variable were followed.
  ScopedEnv codex_{"CODEX_HOME", "/must/not/be/used"};
};

// Sorted because the iterator's order is unspecified. Directories are skipped, so an empty one
// does not show up in the comparison.
std::vector<std::string> AllFiles(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Directories are included on purpose: writing a temporary file and renaming it changes the time
// of the folder even where the file ends up with the same bytes. The root itself is not in the
// map.
std::map<std::string, fs::file_time_type> Times(const std::string& root) {
  std::map<std::string, fs::file_time_type> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out[e.path().string()] = fs::last_write_time(e.path());
  return out;
}

TEST_F(HookInstall, FreshMachineGetsEveryFileAndASecondRunChangesNothing) {
  ASSERT_FALSE(EnsureAgentCompletionHooks(kExe));
  // The whole list is compared, so a leftover temporary file would fail the test as surely as a
  // missing one.
  EXPECT_EQ(AllFiles(tmp_ / "home"),
            (std::vector<std::string>{".agents/skills/kivo-feishu-context/SKILL.md",
                                      ".agents/skills/kivo-feishu-mention/SKILL.md", ".claude/settings.json",
                                      ".claude/skills/kivo-feishu-context/SKILL.md",
                                      ".claude/skills/kivo-feishu-mention/SKILL.md", ".codex/config.toml",
                                      ".trae/traecli.toml", ".viruz/settings.json"}))
      << "no hooks.json is created";

  for (const char* settings : {".claude/settings.json", ".viruz/settings.json"}) {
    SCOPED_TRACE(settings);
    EXPECT_EQ(ModeOf(Home(settings)), 0600u);
    auto doc = JsonParse(ReadText(Home(settings)).value_or(""));
    ASSERT_TRUE(doc.ok());
    // Dumping the parsed document keeps the layout of the file out of the comparison. The
    // executable stands in single quotes inside the command, which keeps a path with spaces one
    // word for a shell.
    EXPECT_EQ(JsonDump(*doc),
              R"({"hooks":{"Stop":[{"hooks":[{"command":"'/opt/kivo/bin/kivo' --claude-stop","timeout":5,"type":"command"}]}]}})");
  }
  for (const char* toml_file : {".codex/config.toml", ".trae/traecli.toml"}) {
    SCOPED_TRACE(toml_file);
    const std::string text = ReadText(Home(toml_file)).value_or("");
    // Compared as raw text, unlike the JSON above, so order and line ends count here.
    EXPECT_EQ(text, "check_for_update_on_startup = false\nnotify = [\"/opt/kivo/bin/kivo\",\"--codex-notify\"]\n");
    EXPECT_EQ(ModeOf(Home(toml_file)), 0600u);
    EXPECT_NO_THROW((void)toml::parse(text));
  }
  for (const char* dir : {".claude", ".viruz", ".codex", ".trae"}) EXPECT_EQ(ModeOf(Home(dir)), 0700u) << dir;
  // The shared skill folders are readable by others, while the agents' own directories above are
  // 0700.
  for (const char* dir : {".agents", ".agents/skills", ".agents/skills/kivo-feishu-context"}) {
    EXPECT_EQ(ModeOf(Home(dir)), 0755u) << dir;
  }
  const std::string skill = ReadText(Home(".claude/skills/kivo-feishu-mention/SKILL.md")).value_or("");
  EXPECT_TRUE(skill.starts_with("---\nname: kivo-feishu-mention\ndescription: ")) << skill.substr(0, 80);
  EXPECT_TRUE(skill.ends_with(".\n") && !skill.ends_with("\n\n"));
  EXPECT_EQ(ModeOf(Home(".claude/skills/kivo-feishu-mention/SKILL.md")), 0644u);
  EXPECT_NE(ReadText(Home(".agents/skills/kivo-feishu-context/SKILL.md")).value_or("").find("/lark/messages?limit=50"),
            std::string::npos);

  // Taken after the checks above, which read the files and so leave their modification times
  // alone.
  const auto before = Times(tmp_ / "home");
  ASSERT_FALSE(EnsureAgentCompletionHooks(kExe));
  EXPECT_EQ(Times(tmp_ / "home"), before) << "nothing is written when nothing changes";
}

TEST_F(HookInstall, UsersFilesKeepTheirOtherSettingsModesAndLinks) {
  // The trailing "/./" names the same directory in an untidy way; settings.json must still be
  // found there. This object hides the fixture's value until the test body ends.
  ScopedEnv claude("CLAUDE_CONFIG_DIR", (tmp_ / "claude-conf") + "/./");
  ScopedEnv trae("TRAE_HOME", tmp_ / "trae");
  // The user keeps the real Codex configuration elsewhere and links it in.
  WriteText(tmp_ / "dotfiles/codex.toml", "model = \"o3\"\n\n[tui]\nnotify = [\"x\"]\n", 0640);
  fs::create_directories(Home(".codex"));
  fs::create_symlink(tmp_ / "dotfiles/codex.toml", Home(".codex/config.toml"));
  // The modes in this test (0640, 0644, 0604) differ from the 0600 of a fresh file, so an
  // installer that reset them would be noticed.
  WriteText(tmp_ / "claude-conf/settings.json", "{\"model\":\"opus\"}", 0644);
  WriteText(Home(".codex/hooks.json"),
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo kept"}]}]}})", 0604);
  // The skills stay under .claude in HOME even though CLAUDE_CONFIG_DIR points elsewhere in this
  // test; only the settings file follows the variable.
  WriteText(Home(".claude/skills/kivo-feishu-context/SKILL.md"), "edited by the user\n", 0600);

  ASSERT_FALSE(EnsureAgentCompletionHooks(kExe));

  EXPECT_TRUE(fs::is_symlink(Home(".codex/config.toml"))) << "the link stays";
  const std::string codex = ReadText(tmp_ / "dotfiles/codex.toml").value_or("");
  // The new keys go to the top because in TOML a key written after [tui] would belong to that
  // table. For the same reason the notify inside [tui] is not the top-level one and is kept.
  EXPECT_EQ(codex,
            "check_for_update_on_startup = false\nnotify = [\"/opt/kivo/bin/kivo\",\"--codex-notify\"]\n\nmodel = "
            "\"o3\"\n\n[tui]\nnotify = [\"x\"]\n");
  EXPECT_EQ(ModeOf(tmp_ / "dotfiles/codex.toml"), 0640u);
  EXPECT_EQ(ReadText(Home(".codex/hooks.json")).value_or(""),
            R"({"hooks":{"Stop":[{"hooks":[{"type":"command","command":"echo kept"}]}]}})")
      << "no legacy hook, no rewrite";

  auto claude_doc = JsonParse(ReadText(tmp_ / "claude-conf/settings.json").value_or(""));
  ASSERT_TRUE(claude_doc.ok());
  EXPECT_EQ((*claude_doc)["model"], "opus");
  EXPECT_EQ(ModeOf(tmp_ / "claude-conf/settings.json"), 0644u);
  EXPECT_FALSE(fs::exists(Home(".claude/settings.json"))) << "CLAUDE_CONFIG_DIR is the Claude directory";
  EXPECT_TRUE(fs::exists(tmp_ / "trae/traecli.toml"));
  EXPECT_FALSE(fs::exists(Home(".trae")));

  const std::string skill = ReadText(Home(".claude/skills/kivo-feishu-context/SKILL.md")).value_or("");
  EXPECT_TRUE(skill.starts_with("---\nname: kivo-feishu-context\n")) << "an edited skill is overwritten";
  EXPECT_EQ(ModeOf(Home(".claude/skills/kivo-feishu-context/SKILL.md")), 0600u);
}

TEST_F(HookInstall, FailuresAreNamedByAgentAndTheOthersStillInstall) {
  // Both files are well-formed but have the wrong shape: hooks is an array instead of an object,
  // and the second notify entry is a number.
  WriteText(Home(".claude/settings.json"), R"({"hooks":[]})", 0600);
  WriteText(Home(".trae/traecli.toml"), "notify = [\"a\", 1]\n", 0600);
  const std::string bad_settings = ReadText(Home(".claude/settings.json")).value_or("");
  const std::string bad_toml = ReadText(Home(".trae/traecli.toml")).value_or("");

  Error err = EnsureAgentCompletionHooks(kExe);
  ASSERT_TRUE(err);
  // One line per failed agent, in installation order. The byte offset counts from the opening
  // bracket of the list, starting at 0: in ["a", 1] the quote is at 1, the comma at 4 and the 1 at
  // 6.
  EXPECT_EQ(err.message(), "Claude Stop hook: parse " + Home(".claude/settings.json") +
                               ": hooks must be an object\nTRAE notify: parse " + Home(".trae/traecli.toml") +
                               ": notify entry at byte 6 must be a string");
  EXPECT_EQ(ReadText(Home(".claude/settings.json")), bad_settings);
  EXPECT_EQ(ReadText(Home(".trae/traecli.toml")), bad_toml);
  // Viruz and the skills come after Claude in the order of installation, so their files show that
  // a failure does not stop the run.
  EXPECT_TRUE(fs::exists(Home(".codex/config.toml")));
  EXPECT_TRUE(fs::exists(Home(".viruz/settings.json")));
  EXPECT_TRUE(fs::exists(Home(".agents/skills/kivo-feishu-mention/SKILL.md")));
}

TEST_F(HookInstall, MissingHomeOrExecutable) {
  {
    // The inner block limits the missing HOME to this one call; the calls below it must fail for
    // the blank executable alone.
    ScopedEnv no_home("HOME", std::nullopt);
    // TRAE fails as well because the fixture's TRAE_HOME is blank and gives it no directory of its
    // own.
    EXPECT_EQ(EnsureAgentCompletionHooks(kExe).message(),
              "Codex notify: cannot resolve default Codex home\n"
              "Claude Stop hook: cannot resolve default Claude config directory\n"
              "Viruz Stop hook: cannot resolve default Viruz config directory\n"
              "TRAE notify: cannot resolve TRAE home or Kivo executable\n"
              "Agent Feishu context skills: cannot resolve user home for Agent skills");
  }
  EXPECT_EQ(EnsureCodexNotify("  ").message(), "cannot resolve Kivo executable");
  EXPECT_EQ(EnsureClaudeStopHook("").message(), "cannot resolve Kivo executable");
  EXPECT_EQ(EnsureViruzStopHook(" ").message(), "cannot resolve Kivo executable");
  EXPECT_EQ(EnsureTraeNotify(" ").message(), "cannot resolve TRAE home or Kivo executable");
  // The fixture never creates this directory, so its absence proves that the refusals came before
  // any write.
  EXPECT_FALSE(fs::exists(tmp_ / "home"));
}

TEST_F(HookInstall, ARelativeExecutableIsMadeAbsolute) {
  const std::string cwd = fs::current_path().string();
  // The blanks around the path are trimmed before it is joined to the working directory: from
  // /work the command becomes '/work/bin/kivo' --claude-stop.
  ASSERT_FALSE(EnsureClaudeStopHook(" bin/kivo "));
  auto doc = JsonParse(ReadText(Home(".claude/settings.json")).value_or(""));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["hooks"]["Stop"][0]["hooks"][0]["command"], "'" + cwd + "/bin/kivo' --claude-stop");
}

}  // namespace
}  // namespace kivo::agent
