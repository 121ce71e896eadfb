// Claude Code's folder trust before a launch: the paths of real git
// repositories (a linked working tree included) and of plain folders, and the
// trust record written into a session's .claude.json.

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/agent_integration_impl.h"
#include "agent/agent_test_support.h"
#include "agent/workspace_trust.h"
#include "common/process.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace kivo::agent {
namespace {

using testing::ModeOf;
using testing::ReadText;
using testing::WriteText;

// The temporary directory may itself lie behind a symbolic link. Expected paths are built from the
// resolved form, because the code under test also reports resolved paths. If resolving fails, the
// path comes back as given.
std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) != nullptr ? buf : p;
}

// Passes an identity and a default branch on each command line, so commits work without any git
// configuration of the user. A failed ASSERT only returns from this function, which is why callers
// wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void Git(const std::vector<std::string>& args) {
  ProcessOptions opts;
  opts.argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.invalid", "-c", "init.defaultBranch=main"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = std::chrono::seconds(10);
  opts.combine_output = true;
  auto run = RunProcess(opts);
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_EQ(run->exit_code, 0) << run->out;
}

TEST(WorkspaceTrustTest, PathsOfFoldersAndRepositories) {
  kivo::testing::TempDir tmp;
  const std::string root = RealPath(tmp.path());
  const std::string repo = root + "/repo";
  std::filesystem::create_directories(repo + "/sub/deeper");
  std::filesystem::create_directories(root + "/plain");
  ASSERT_NO_FATAL_FAILURE(Git({"init", "-q", repo}));
  // The new working tree needs a commit to start from; an empty one is enough.
  ASSERT_NO_FATAL_FAILURE(Git({"-C", repo, "commit", "-q", "--allow-empty", "-m", "first"}));
  ASSERT_NO_FATAL_FAILURE(Git({"-C", repo, "worktree", "add", "-q", root + "/linked"}));
  std::filesystem::create_directory_symlink(repo + "/sub", root + "/link");
  std::filesystem::create_directory_symlink(root + "/plain", root + "/plain-link");

  struct PathCase {
    const char* name;
    std::string dir;
    std::vector<std::string> want;
  };
  // The order is fixed: the directory as given but cleaned, then what it resolves to, then the top
  // level of the repository, each path listed once. So root/link gives itself, repo/sub and repo,
  // while repo gives one entry. For the linked working tree the last entry is the main repository,
  // not the tree's own top level.
  const std::vector<PathCase> cases = {
      {"a link into a working tree", root + "/link", {root + "/link", repo + "/sub", repo}},
      {"the top level itself", repo, {repo}},
      {"a subdirectory", repo + "/sub/deeper", {repo + "/sub/deeper", repo}},
      {"a linked working tree trusts its main repository", root + "/linked", {root + "/linked", repo}},
      {"outside any repository", root + "/plain", {root + "/plain"}},
      {"a link outside any repository", root + "/plain-link", {root + "/plain-link", root + "/plain"}},
      {"an unclean path", root + "/plain/./", {root + "/plain"}},
      {"a blank directory", "  ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WorkspaceTrustPaths(c.dir), c.want);
  }
}

TEST(WorkspaceTrustTest, ASlowGitAddsNothingAndIsNotWaitedFor) {
  kivo::testing::TempDir tmp;
  const std::string root = RealPath(tmp.path());
  WriteText(root + "/bin/git", "#!/bin/sh\nsleep 5\necho /never\n", 0755);
  kivo::testing::ScopedEnv path("PATH", root + "/bin:/usr/bin:/bin");
  const auto start = std::chrono::steady_clock::now();
  // The limit is 300 ms and the script sleeps 5 seconds, so finishing under 3 seconds shows that
  // the call gave up on it, with ample room for a slow machine. The folder itself is still
  // returned.
  EXPECT_EQ(WorkspaceTrustPaths(root, std::chrono::milliseconds(300)), (std::vector<std::string>{root}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// The exact text expected for a single trusted folder: two-space indentation and a final newline.
const char kTrustedA[] = R"({
  "projects": {
    "/a": {
      "hasTrustDialogAccepted": true
    }
  }
}
)";

TEST(WorkspaceTrustTest, TheTrustRecordInTheSessionsClaudeJson) {
  struct RecordCase {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::vector<std::string> paths;
    std::optional<std::string> after;   // nullopt: no file
    std::string error;                  // non-empty: refused, file unchanged
  };
  // In the long case /b is in the list of paths, so its false turns to true while its member x
  // stays; /a is not in the list and keeps its null. Keys come out sorted at every level, whatever
  // their order before. A document that is null, broken JSON or a project holding 7 is refused,
  // and the after column repeats the before text to show that nothing was written.
  const std::vector<RecordCase> cases = {
      {"no file yet", std::nullopt, {"/a"}, kTrustedA, ""},
      {"no paths writes nothing", std::nullopt, {}, std::nullopt, ""},
      {"an empty file", "", {"/a"}, kTrustedA, ""},
      {"other members and projects stay, in key order",
       R"({"zeta":[1,2],"projects":{"/b":{"x":1,"hasTrustDialogAccepted":false},"/a":null},"alpha":{"k":"v"}})",
       {"/b", "/c"},
       R"({
  "alpha": {
    "k": "v"
  },
  "projects": {
    "/a": null,
    "/b": {
      "hasTrustDialogAccepted": true,
      "x": 1
    },
    "/c": {
      "hasTrustDialogAccepted": true
    }
  },
  "zeta": [
    1,
    2
  ]
}
)",
       ""},
      {"null", "null", {"/a"}, "null", "invalid Claude configuration: null"},
      {"not JSON", "{\"projects\":", {"/a"}, "{\"projects\":", "invalid JSON"},
      {"a project that is not an object", R"({"projects":{"/a":7}})", {"/a"}, R"({"projects":{"/a":7}})",
       "invalid Claude configuration: project /a is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kivo::testing::TempDir home;
    const std::string file = home / ".claude.json";
    // Created with mode 0644, so the mode check below also proves that a rewrite narrows an
    // existing file to 0600.
    if (c.before) WriteText(file, *c.before, 0644);
    Error err = EnsureClaudeWorkspaceTrust(home.path(), c.paths);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // Compares only the start of the message, so an error may go on with details, such as those
      // of the JSON parser.
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    }
    // Both sides are optional, so a missing file equals nullopt and is told apart from an empty
    // one.
    EXPECT_EQ(ReadText(file), c.after);
    if (c.after && c.error.empty()) {
      EXPECT_EQ(ModeOf(file), 0600u);
    }
  }
}

TEST(WorkspaceTrustTest, ALinkedClaudeJsonStaysOneFile) {
  // The session's .claude.json is a link to the user's own: the trust record
  // goes into that file and the link stays, so Claude Code's state is shared.
  kivo::testing::TempDir tmp;
  WriteText(tmp / "user/.claude.json", R"({"numStartups":3})");
  std::filesystem::create_directories(tmp / "session");
  std::filesystem::create_symlink(tmp / "user/.claude.json", tmp / "session/.claude.json");
  // An Error converts to true when something failed, so ASSERT_FALSE means success.
  ASSERT_FALSE(EnsureClaudeWorkspaceTrust(tmp / "session", {"/a"}));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "session/.claude.json"));
  // The member that was there before, numStartups, must survive next to the new record.
  EXPECT_EQ(ReadText(tmp / "user/.claude.json"),
            "{\n  \"numStartups\": 3,\n  \"projects\": {\n    \"/a\": {\n      \"hasTrustDialogAccepted\": true\n"
            "    }\n  }\n}\n");
}

TEST(WorkspaceTrustTest, BeforeALaunchOnlyClaudeIsTrusted) {
  kivo::testing::TempDir tmp;
  const std::string dir = RealPath(tmp.path()) + "/ws";
  std::filesystem::create_directories(dir);
  struct LaunchCase {
    const char* name;
    std::string command, lastKind, home;
    bool trusted;
  };
  // The command decides first: codex gets no trust even on a record whose last agent was claude.
  // The recorded kind counts only when the command itself is not recognised, as with the wrapper
  // script. Without a Claude home there is nowhere to write.
  const std::vector<LaunchCase> cases = {
      {"claude", "claude --continue", "", tmp / "h1", true},
      {"Viruz running Claude Code", "viruz x claude", "viruz", tmp / "h2", true},
      {"an unknown command of a Claude record", "./wrapper.sh", "claude", tmp / "h3", true},
      {"codex", "codex", "claude", tmp / "h4", false},
      {"no Claude home", "claude", "", "", false},
  };
  AgentIntegrationImpl agents;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::Session s;
    s.ID = "sess-1";
    s.LastCWD = dir;
    s.LastAgentKind = c.lastKind;
    // The test creates none of the home directories h1 to h5, so the calls must also create the
    // one they write into.
    agents.PrepareWorkspaceTrust(s, c.command, c.home);
    const std::string file = c.home + "/.claude.json";
    EXPECT_EQ(!c.home.empty() && std::filesystem::exists(file), c.trusted);
    if (c.trusted) {
      // Searching with the quotes around it matches the folder as a complete JSON string, not as
      // the beginning of a longer path.
      EXPECT_NE(ReadText(file)->find("\"" + dir + "\""), std::string::npos);
    }
  }

  // A workspace switch trusts the new folder through the same rule.
  ASSERT_FALSE(agents.TrustClaudeWorkspace(tmp / "h5", dir));
  EXPECT_NE(ReadText(tmp / "h5/.claude.json")->find("\"" + dir + "\""), std::string::npos);
  EXPECT_FALSE(agents.TrustClaudeWorkspace(tmp / "h5", dir)) << "written again, also when nothing changed";
}

}  // namespace
}  // namespace kivo::agent
