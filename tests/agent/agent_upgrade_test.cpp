// The start-up upgrade: which kinds are in use, the environment of the runs,
// the order of the runs and their shared time limit, against recording and
// real fake CLIs.

#include "agent/agent_upgrade.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

#include "agent_test_support.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace kivo::agent {
namespace {

using kivo::testing::ScopedEnv;
using kivo::testing::TempDir;
using testing::ReadText;
using Words = std::vector<std::string>;

// Tests the choice of agent kinds to upgrade at start-up, the environment of their runs, and the
// results gathered for each kind. The first tests feed session records, command lines and
// variables to the pure functions and compare the answers. The upgrade then runs against
// RecordingRunner, which answers from a map and logs its calls, and after that against fake CLIs
// linked into a folder put first on PATH. Those fakes leave their traces in a state folder, which
// the tests read once the upgrade has returned.
session::Session AgentSession(std::string kind, std::string start, std::string resume = "", bool live = true,
                              SessionMode mode = SessionMode::kAgent) {
  session::Session s;
  s.Live = live;
  s.LastMode = mode;
  s.LastAgentKind = std::move(kind);
  s.LastAgentStartCommand = std::move(start);
  s.LastAgentResumeCommand = std::move(resume);
  return s;
}

// The default agent and the live sessions in agent mode feed one ascending list without repeats.
// In the last case the default gives viruz, the sessions give codex, claude, viruz (from "cd /w;
// aiden") and codex again, and the result is claude, codex, viruz. Kinds are trimmed and
// lowercased, so " Claude " counts as claude.
TEST(AgentUpgrade, KindsInUse) {
  struct Case {
    std::string name;
    session::AgentConfig default_agent;
    std::vector<session::Session> sessions;
    Words want;
  };
  const std::vector<Case> cases = {
      {"TRAE CLI default, no sessions", {"traecli", "TRAE CLI", "traecli", "traecli --yolo"}, {}, {}},
      {"built-in kind", {"claude", "Claude Code", " Claude ", "whatever"}, {}, {"claude"}},
      {"viruz rows count as viruz", {"viruz-codex", "", "viruz-codex", "viruz x codex --no-alt-screen"}, {}, {"viruz"}},
      {"custom default by its command", {"c", "", "custom", "FOO=1 /opt/x/Codex.exe run"}, {}, {"codex"}},
      {"a live custom agent session starting codex.exe",
       {},
       {AgentSession("custom", "API_KEY=x /srv/tools/codex.exe --full-auto")},
       {"codex"}},
      {"sessions that are not live or in shell mode add nothing",
       {},
       {AgentSession("codex", "codex", "", false), AgentSession("claude", "claude", "", true, SessionMode::kShell)},
       {}},
      {"a blank start command falls back to the resume command",
       {},
       {AgentSession("custom", "  ", "'claude-code' '--resume' 'x'"), AgentSession(" agent? ", "", "", true, SessionMode::kAgent)},
       {"claude"}},
      {"ascending order, each once",
       {"viruz", "Viruz", "viruz", ""},
       {AgentSession("codex", "codex"), AgentSession("claude", "claude"), AgentSession("custom", "cd /w; aiden"),
        AgentSession("codex", "codex resume --last")},
       {"claude", "codex", "viruz"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StartupAgentUpgradeKinds(c.sessions, c.default_agent), c.want) << c.name;
  }
}

// Leading NAME=value words are skipped, the folder is dropped, case is ignored and one ".exe" is
// cut off. "/opt/Claude.exe" thus gives claude, while "codex.exe.exe" still ends in ".exe" after
// the cut and matches nothing. "sudo codex" gives nothing either, since the program there is sudo.
TEST(AgentUpgrade, ProgramRecognisedInACommandLine) {
  const std::map<std::string, std::string> cases = {
      {"codex", "codex"},
      {"A=1 B=2 /usr/local/bin/codex.exe --x", "codex"},
      {"/opt/Claude.exe", "claude"},
      {"claude-code --resume", "claude"},
      {"cd /w; claude", "claude"},
      {"echo hi; viruz x codex", "viruz"},
      {"aiden --permission-mode agentFull", "viruz"},
      {"sudo codex", ""},
      {"traecli --yolo", ""},
      {"X=1", ""},
      {"", ""},
      {"codex.exe.exe", ""},
  };
  for (const auto& [command, kind] : cases) EXPECT_EQ(RecognizedUpgradeableAgentKind(command), kind) << command;
  for (const char* k : {"viruz", " CODEX ", "claude"}) EXPECT_FALSE(AgentUpgradeExecutable(k).empty()) << k;
  EXPECT_EQ(AgentUpgradeExecutable(" Claude "), "claude");
  // "viruz-codex" has no executable under that name, though KindsInUse counts such a row as viruz.
  // The mapping to viruz therefore has to come before this lookup.
  for (const char* k : {"traecli", "viruz-codex", "custom", ""}) EXPECT_EQ(AgentUpgradeExecutable(k), "") << k;
}

TEST(AgentUpgrade, EnvironmentPutsTheInstallFoldersOnThePath) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv npm("NPM_CONFIG_PREFIX", " /npm ");
  // Holds a blank entry, an empty one, a repeated /usr/bin and a folder that the install list also
  // names. Of all these only /custom and /bin2 are new, so they alone follow the fixed folders in
  // the expected value, in their old order.
  ScopedEnv path("PATH", "/usr/bin:/custom: :/usr/bin::/home/u/bin:/bin2");
  ScopedEnv marker("KIVO_UPGRADE_TEST_MARKER", "kept");
  const Words env = AgentUpgradeEnvironment();
  Words paths;
  bool marker_kept = false;
  for (const auto& e : env) {
    if (e.starts_with("PATH=")) paths.push_back(e.substr(5));
    if (e == "KIVO_UPGRADE_TEST_MARKER=kept") marker_kept = true;
  }
  EXPECT_TRUE(marker_kept);
  // The old PATH entry must be replaced, not joined by a second one, because which of two equal
  // names a program sees is not defined.
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0],
            "/npm/bin:/home/u/.viruz/global-install/bin:/home/u/.local/bin:/home/u/.node/bin:/home/u/.npm-global/bin:"
            "/home/u/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/custom:/bin2");
  EXPECT_EQ(env.back().substr(0, 5), "PATH=");
}

// Records the runs and answers from a script.
class RecordingRunner : public AgentUpgradeRunner {
 public:
  std::set<std::string> missing;
  std::map<std::string, AgentRunOutput> answers;  // "program arg"
  // Keeps the call order. A run is logged even if no answer is scripted for it.
  Words runs;

  Result<std::string> LookPath(const std::string& name) override {
    // The test below compares this text word for word as the error of the kind that is not found.
    if (missing.count(name)) return Error::New("exec: \"" + name + "\": executable file not found in $PATH");
    return "/fake/" + name;
  }
  AgentRunOutput Run(const Context& ctx, const std::string& program, const Words& args) override {
    // The tests hand in a background context, which has no deadline, so this holds only if the
    // upgrade sets its own limit before each run.
    EXPECT_TRUE(ctx.HasDeadline());
    // Only the first argument enters the key, and at() throws if a run comes without arguments.
    std::string key = program + " " + args.at(0);
    runs.push_back(key);
    auto it = answers.find(key);
    // An unscripted run fails instead of answering with empty text, so it shows up in the Err of
    // its kind.
    return it == answers.end() ? AgentRunOutput{"", Error::New("no answer for " + key)} : it->second;
  }
};

TEST(AgentUpgrade, EachKindRunsVersionUpdateVersionAndCollectsItsErrors) {
  RecordingRunner runner;
  runner.missing = {"codex"};
  runner.answers = {
      {"/fake/claude --version", {"1.0", Error()}},
      {"/fake/claude update", {"half done", Error::New("exit status 1")}},
      {"/fake/claude --version", {"1.0", Error()}},
      {"/fake/viruz --version", {"v1", Error()}},
      {"/fake/viruz update", {"ok", Error()}},
  };
  runner.answers["/fake/viruz --version"] = {"v1", Error()};
  const std::vector<session::Session> sessions = {AgentSession("codex", "codex"), AgentSession("viruz", "viruz")};
  // The default agent adds claude to the codex and viruz of the sessions, hence three results in
  // ascending order of kind.
  auto results = UpgradeAgentCLIs(Context::Background(), sessions, runner, {"claude", "", "claude", "claude"});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].Kind, "claude");
  EXPECT_EQ(results[0].BeforeVersion, "1.0");
  EXPECT_EQ(results[0].Output, "half done");
  // A failed update does not end the work on its kind: the log below shows claude's second version
  // query after it. Both queries succeed, so the message holds the update's error alone.
  EXPECT_EQ(results[0].Err.message(), "exit status 1");
  EXPECT_EQ(results[1].Kind, "codex");
  EXPECT_EQ(results[1].Err.message(), "exec: \"codex\": executable file not found in $PATH");
  // Joining the three strings checks in one step that each of them is empty.
  EXPECT_EQ(results[1].BeforeVersion + results[1].Output + results[1].AfterVersion, "");
  EXPECT_EQ(results[2].Kind, "viruz");
  EXPECT_TRUE(results[2].Err.ok()) << results[2].Err.message();
  EXPECT_EQ(runner.runs, (Words{"/fake/claude --version", "/fake/claude update", "/fake/claude --version",
                                "/fake/viruz --version", "/fake/viruz update", "/fake/viruz --version"}))
      << "nothing runs for a program that is not found";
}

// Members are destroyed in reverse order, so the variables get their old values back before tmp_
// goes. The scoped variables set from tmp_ are optionals because they are filled in SetUp.
class FakeCLIs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "state");
    testing::LinkUpgradeFakes(tmp_ / "bin", {"codex", "claude", "viruz"});
    const char* path = std::getenv("PATH");
    // The rest of PATH stays behind the fakes, so other programs can still be found.
    path_.emplace("PATH", (tmp_ / "bin") + ":" + (path ? path : "/usr/bin:/bin"));
    home_.emplace("HOME", tmp_ / "home");
    state_.emplace("FAKE_AGENT_STATE", tmp_ / "state");
  }
  // A file that was never written reads as empty text, the same as an empty file.
  std::string State(const std::string& name) { return ReadText(tmp_ / ("state/" + name)).value_or(""); }

  TempDir tmp_;
  std::optional<ScopedEnv> path_, home_, state_;
  // A prefix from the surrounding environment would put its bin folder ahead of the viruz one, and
  // the check of codex.path below expects the viruz folder first.
  ScopedEnv npm_{"NPM_CONFIG_PREFIX", std::nullopt};
};

TEST_F(FakeCLIs, RealRunsCollectVersionsAndBothOutputs) {
  // Keeps a value from the surrounding environment from making the fake hang here.
  ScopedEnv hang("FAKE_AGENT_UPDATE_HANGS", std::nullopt);
  auto results = UpgradeAgentCLIsOnStartup(Context::Background(), {AgentSession("custom", "X=1 codex")},
                                           {"claude", "", "claude", ""});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.Kind);
    EXPECT_TRUE(r.Err.ok()) << r.Err.message();
    EXPECT_EQ(r.BeforeVersion, r.Kind + " 1.0.0");
    EXPECT_EQ(r.Output, "checking " + r.Kind + "\nprogress on stderr\nupdated " + r.Kind);
    EXPECT_EQ(r.AfterVersion, r.Kind + " 2.0.0");
  }
  // The kinds run one after another: all three claude runs end before the first codex run starts.
  EXPECT_EQ(State("calls"),
            "claude --version\nclaude update\nclaude --version\ncodex --version\ncodex update\ncodex --version\n");
  EXPECT_TRUE(State("codex.path").starts_with((tmp_ / "home") + "/.viruz/global-install/bin:")) << State("codex.path");
}

TEST_F(FakeCLIs, AHangingUpdateIsKilledAtTheLimitAndTheNextKindStillRuns) {
  ScopedEnv hang("FAKE_AGENT_UPDATE_HANGS", "codex");
  // The limit covers the three runs of one kind together. The hanging codex update uses it up, so
  // codex has no time left for its second version query, while viruz starts with a fresh limit and
  // finishes.
  const auto limit = std::chrono::milliseconds(1500);
  const auto started = std::chrono::steady_clock::now();
  auto results = UpgradeAgentCLIsOnStartup(Context::Background(),
                                           {AgentSession("codex", "codex"), AgentSession("viruz", "viruz")},
                                           {}, limit);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, limit);
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_EQ(results.size(), 2u);

  const AgentUpgradeResult& codex = results[0];
  EXPECT_EQ(codex.Kind, "codex");
  EXPECT_EQ(codex.BeforeVersion, "codex 1.0.0");
  // What the update printed before it was killed is kept.
  EXPECT_EQ(codex.Output, "checking codex");
  EXPECT_EQ(codex.AfterVersion, "");
  // One message carries both failures, that of the killed update and that of the query after it.
  const std::string err = codex.Err.message();
  EXPECT_NE(err.find("killed"), std::string::npos) << err;
  EXPECT_NE(err.find("context deadline exceeded"), std::string::npos) << "the last query fails at once: " << err;
  EXPECT_EQ(State("calls").find("codex --version\ncodex update\ncodex --version"), std::string::npos)
      << "the second version query never ran: " << State("calls");

  // The update's own child went with its process group.
  const pid_t child = static_cast<pid_t>(std::stol(State("codex.hang.pid")));
  // Polls up to 100 times, 20 ms apart, so about two seconds. An empty stat means the process is
  // gone; state Z after the name in parentheses means it is dead but not yet reaped, which counts
  // as well.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat = ReadText("/proc/" + std::to_string(child) + "/stat").value_or("");
    gone = stat.empty() || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "pid " << child << " survived the limit";

  EXPECT_EQ(results[1].Kind, "viruz");
  EXPECT_TRUE(results[1].Err.ok()) << results[1].Err.message();
  EXPECT_EQ(results[1].AfterVersion, "viruz 2.0.0");
}

}  // namespace
}  // namespace kivo::agent
