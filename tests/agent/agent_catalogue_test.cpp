// Which agents are offered: the catalogue rows whose CLIs are found, then the
// custom agents; and how a CLI is found outside the service's PATH.

#include "agent/agent_catalogue.h"

#include <gtest/gtest.h>

#include <set>

#include "agent/agent_lookup.h"
#include "agent_test_support.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace kivo::agent {
namespace {

using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;
using testing::WriteText;

AgentExecutableFinder Installed(std::set<std::string> names, std::vector<std::string>* asked = nullptr) {
  return [names, asked](const std::string& name) -> Result<std::string> {
    if (asked) asked->push_back(name);
    if (names.count(name)) return "/usr/bin/" + name;
    return Error::New("not found");
  };
}

// One string per option, so a single comparison covers order, count and all four fields, and a
// mismatch prints readably.
std::vector<std::string> Describe(const std::vector<session::AgentOption>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.ID + "|" + o.Label + "|" + o.Kind + "|" + o.Command);
  return out;
}

// The combined rows need both of their CLIs: viruz with claude but no codex offers viruz-claude
// and not viruz-codex.
TEST(AgentCatalogue, RowsInCatalogueOrderThenCustomAgents) {
  // The spaces and capitals are deliberate: the id becomes "codex" and so collides with the
  // built-in row when that CLI is found.
  const session::AgentConfig custom_codex{" CODEX ", "My Codex", "custom", "my-codex --x"};
  struct Case {
    std::string name;
    std::set<std::string> installed;
    std::vector<session::AgentConfig> configured;
    std::vector<std::string> want;
  };
  // In the last case " B " becomes "b" and stays ahead of "a", as configured. "c" falls out for
  // its empty label, "d" for a command of spaces only and the next for its empty id; the second
  // "b" loses to the first, and "g" is not of kind custom.
  const std::vector<Case> cases = {
      {"nothing installed, nothing configured", {}, {}, {}},
      {"viruz and claude without codex",
       {"viruz", "claude"},
       {},
       {"claude|Claude Code|claude|claude --dangerously-skip-permissions",
        "viruz|Viruz|viruz|VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull",
        "viruz-claude|Viruz X Claude Code|viruz-claude|viruz x claude --dangerously-skip-permissions"}},
      {"everything",
       {"traecli", "viruz", "codex", "claude"},
       {},
       {"codex|Codex|codex|codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen",
        "claude|Claude Code|claude|claude --dangerously-skip-permissions",
        "viruz|Viruz|viruz|VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull",
        "viruz-codex|Viruz X Codex|viruz-codex|viruz x codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen",
        "viruz-claude|Viruz X Claude Code|viruz-claude|viruz x claude --dangerously-skip-permissions",
        "traecli|TRAE CLI|traecli|traecli --yolo"}},
      {"codex alone offers no viruz rows", {"codex"}, {}, {"codex|Codex|codex|codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen"}},
      {"a custom agent with a built-in id loses to the found row",
       {"codex"},
       {custom_codex},
       {"codex|Codex|codex|codex --dangerously-bypass-approvals-and-sandbox --no-alt-screen"}},
      {"the same custom agent is offered when codex is absent", {}, {custom_codex}, {"codex|My Codex|custom|my-codex --x"}},
      {"a configured built-in kind adds nothing of its own",
       {},
       {{"claude", "Claude Code", "claude", "claude --dangerously-skip-permissions"}},
       {}},
      {"custom agents keep configuration order and need all three fields",
       {},
       {{" B ", " Second ", " Custom ", " ./b.sh "},
        {"a", "First", "custom", "./a.sh"},
        {"c", "", "custom", "./c.sh"},
        {"d", "No command", "custom", "  "},
        {"", "No id", "custom", "./e.sh"},
        {"b", "Repeat", "custom", "./b2.sh"},
        {"g", "Gemini", "gemini", "gemini"}},
       {"b|Second|custom|./b.sh", "a|First|custom|./a.sh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    EXPECT_EQ(Describe(DetectAvailableAgentOptions(c.configured, Installed(c.installed, &asked))), c.want);
    // Each CLI is looked up once and in this order, whatever is installed or configured; the
    // combined rows cause no lookups of their own.
    EXPECT_EQ(asked, (std::vector<std::string>{"codex", "claude", "viruz", "traecli"}));
  }
}

// The gemini entry is dropped before its id counts as taken, so " X " can still become "x".
// "Again" then repeats a taken id and is dropped, and "y" goes for its empty kind.
TEST(AgentCatalogue, NormalisationDropsUnknownKindsWithoutReservingTheirIds) {
  const std::vector<session::AgentOption> options = {
      {"x", "Gemini", "gemini", "gemini"},
      {" X ", " Mine ", " CUSTOM ", " ./x.sh "},
      {"x", "Again", "custom", "./x2.sh"},
      {"y", "Empty kind", "", "./y.sh"},
  };
  EXPECT_EQ(Describe(session::NormalizeAgentOptions(options)), std::vector<std::string>{"x|Mine|custom|./x.sh"});
}

TEST(AgentLookup, InstallFoldersAfterThePath) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string path_dir = tmp / "path";
  ScopedEnv h("HOME", home);
  // Replaces the PATH of the machine running the test, so its own search folders do not decide the
  // result.
  ScopedEnv p("PATH", path_dir + ":/usr/bin:/bin");
  // The spaces around the prefix check that it is trimmed; traecli is placed only in this folder.
  ScopedEnv npm("NPM_CONFIG_PREFIX", " " + (tmp / "npm") + " ");
  // codex lies in two install folders, and the cases below expect the one under .viruz, which
  // fixes their order.
  WriteText(home + "/.local/bin/codex", "#!/bin/sh\n", 0755);
  WriteText(home + "/.viruz/global-install/bin/codex", "#!/bin/sh\n", 0700);
  // The right name without an execute bit: claude must count as not found.
  WriteText(home + "/bin/claude", "not executable\n", 0644);
  // A directory usually has execute bits too, so this checks that only a file is accepted; the
  // search must go on to .npm-global.
  std::filesystem::create_directories(home + "/.node/bin/viruz");
  WriteText(home + "/.npm-global/bin/viruz", "#!/bin/sh\n", 0701);
  WriteText(tmp / "npm/bin/traecli", "#!/bin/sh\n", 0750);
  WriteText(path_dir + "/kimi", "#!/bin/sh\n", 0755);

  struct Case {
    std::string name;
    std::string want;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"codex", home + "/.viruz/global-install/bin/codex"},
      {"claude", ""},
      {"viruz", home + "/.npm-global/bin/viruz"},
      {"traecli", tmp / "npm/bin/traecli"},
      {"kimi", path_dir + "/kimi"},
      {"nothing-like-this", ""},
  };
  for (const auto& c : cases) {
    auto found = LookAgentExecutable(c.name);
    if (c.want.empty()) {
      // ASSERT rather than EXPECT, here and below: the test stops before the wrong side of the
      // result is read.
      ASSERT_FALSE(found.ok()) << c.name << " found at " << *found;
      EXPECT_NE(found.error().message().find("executable file not found"), std::string::npos)
          << found.error().message();
    } else {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().message();
      EXPECT_EQ(*found, c.want);
    }
  }

  // The search path comes first.
  WriteText(path_dir + "/codex", "#!/bin/sh\n", 0755);
  // Three files named codex exist now, and the one on PATH wins over both install folders.
  EXPECT_EQ(LookAgentExecutable("codex").value_or(""), path_dir + "/codex");

  // The same lookup decides detection.
  auto offered = DetectAvailableAgentOptions({});
  std::vector<std::string> ids;
  for (const auto& o : offered) ids.push_back(o.ID);
  // codex and viruz are found, which brings viruz-codex along. The claude file is not executable,
  // so claude and viruz-claude are missing, and kimi has no catalogue row although it is on PATH.
  EXPECT_EQ(ids, (std::vector<std::string>{"codex", "viruz", "viruz-codex", "traecli"}));
}

// With HOME unset, the folders below it must be left out, not built from an empty home as "/bin"
// or "/.local/bin".
TEST(AgentLookup, UnknownHomeLeavesOnlyTheFixedFolders) {
  ScopedEnv h("HOME", std::nullopt);
  EXPECT_EQ(AgentInstallDirs(), (std::vector<std::string>{"/opt/homebrew/bin", "/usr/local/bin"}));
}

}  // namespace
}  // namespace kivo::agent
