// Session creation, revival and shell preparation, with real shells and the real store.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/shell_quote.h"
#include "session/agent_homes.h"
#include "session/unique_fd.h"
#include "manager_test_support.h"

namespace kivo::session {
namespace {

using testing::Eventually;
using testing::Gate;
using testing::ManagerEnv;
using testing::Marker;
using testing::MarkerCommand;
using testing::Viewer;

// Builds a record as a stopped service would have left it in the store. The recovery key is a
// fixed 32-digit hex value, the same in every record made here, so tests that compare keys create
// their sessions through the Manager. Status and Live stay as NewSessionRecord sets them; a test
// that needs an ended session overrides them.
Session StoredLive(const std::string& id, const std::string& name) {
  Session s = NewSessionRecord();
  s.ID = id;
  s.Name = name;
  s.CreatedAt = s.UpdatedAt = Now();
  s.RecoveryKey = "0123456789abcdef0123456789abcdef";
  return s;
}

// Writes straight to the store, past the Manager. Callers do this before env.Make, so the Manager
// starts over a store that already holds the records. A failed ASSERT here returns from this
// helper alone; the calling test goes on, marked as failed.
void Put(ManagerEnv& env, const Session& s) { ASSERT_FALSE(env.store->CreateSession(Context::Background(), s)); }

bool Contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// With sess-1 and sess-2 stored, the next two sessions must be sess-3 and sess-4. The refused
// blank name comes first on purpose: had it taken a number, "first" would be sess-4.
TEST(ManagerCreate, IdsSkipStoredSessionsAndABlankNameUsesNone) {
  ManagerEnv env;
  Put(env, StoredLive("sess-1", "old one"));
  Put(env, StoredLive("sess-2", "old two"));
  env.Make();
  // Three spaces count as no name, and the refusal must come before a shell is launched.
  auto blank = env.manager->CreateSession(Context::Background(), "   ");
  EXPECT_EQ(blank.err.message(), "session name is required");
  EXPECT_EQ(env.launcher->Launches(), 0);

  auto a = env.manager->CreateSession(Context::Background(), "  first  ");
  ASSERT_FALSE(a.err) << a.err.message();
  EXPECT_EQ(a.session.ID, "sess-3");
  EXPECT_EQ(a.session.Name, "first");
  EXPECT_EQ(a.session.Status, SessionStatus::kRunning);
  EXPECT_TRUE(a.session.Live);
  EXPECT_EQ(a.session.RecoveryKey.size(), 32u);
  EXPECT_EQ(a.session.RecoveryKey.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto b = env.manager->CreateSession(Context::Background(), "second");
  EXPECT_EQ(b.session.ID, "sess-4");
  EXPECT_NE(a.session.RecoveryKey, b.session.RecoveryKey);
}

// What a new session's shell gets typed and inherits, for each configuration.
TEST(ManagerCreate, SetUpLinesAndLaunchEnvironmentPerConfiguration) {
  struct Case {
    std::string name;
    bool recovery;
    bool hook;
    // Prefixes, because the rest of the line holds the temporary directory of the environment. The
    // pre-start line is checked apart, so "both" expects 2 writes and "neither" expects 1.
    std::vector<std::string> typed;  // before the pre-start command
  };
  const std::vector<Case> cases = {
      {"neither", false, false, {}},
      {"hook only", false, true, {}},
      {"recovery only", true, false, {"unset CODEX_HOME; export CLAUDE_CONFIG_DIR="}},
      {"both", true, true, {"unset CODEX_HOME; export CLAUDE_CONFIG_DIR="}},
  };
  for (const auto& c : cases) {
    ManagerEnv env;
    // The blanks around the command must be trimmed: the shell gets "export PRE=1" and a carriage
    // return.
    ManagerOptions opts = {.PreStartCommand = " export PRE=1 "};
    if (c.recovery) opts.RecoveryBaseDir = env.root() + "/rec";
    // The trailing slash must be gone from KIVO_API_URL in the launch environment.
    if (c.hook) opts.AgentTurnHookURL = "http://127.0.0.1:9/";
    env.Make(opts);
    auto reply = env.manager->CreateSession(Context::Background(), c.name);
    ASSERT_FALSE(reply.err) << c.name << ": " << reply.err.message();
    // Read without waiting: everything typed at creation has been written by the time
    // CreateSession returns.
    auto writes = env.launcher->TerminalAt(0)->Writes();
    ASSERT_EQ(writes.size(), c.typed.size() + 1) << c.name;
    for (size_t i = 0; i < c.typed.size(); ++i) EXPECT_TRUE(writes[i].starts_with(c.typed[i])) << writes[i];
    EXPECT_EQ(writes.back(), "export PRE=1\r") << c.name;

    auto launchEnv = env.launcher->Env(0);
    for (const char* name : {"LARK_APP_ID", "LARK_APP_SECRET", "LARK_NOTIFY_RECEIVE_ID"}) {
      EXPECT_TRUE(Contains(launchEnv.unset, name)) << c.name << " " << name;
    }
    EXPECT_EQ(Contains(launchEnv.set, "KIVO_API_URL=http://127.0.0.1:9"), c.hook) << c.name;
    EXPECT_EQ(Contains(launchEnv.set, "KIVO_SESSION_ID=" + reply.session.ID), c.hook) << c.name;
    // Recovery needs the token even without a hook, because the typed CLAUDE_CONFIG_DIR line
    // refers to $KIVO_SESSION_TOKEN and the shell expands it.
    EXPECT_EQ(Contains(launchEnv.set, "KIVO_SESSION_TOKEN=" + reply.session.RecoveryKey), c.hook || c.recovery)
        << c.name;
    auto rt = env.manager->GetRuntime(reply.session.ID);
    ASSERT_NE(rt, nullptr);
    EXPECT_EQ(rt->Snapshot().LastMode, SessionMode::kShell) << "no agent: a plain shell";
  }
}

// Follows one agent session from typed lines through the live shell to the store. The exact writes
// are compared first, then the shell itself is asked what it inherited, and last the stored output
// and record are read.
TEST(ManagerCreate, AgentSessionTypesWorkspaceAndLaunchLineAndKeepsTheTokenOffScreen) {
  ManagerEnv env;
  // Set in the test's own environment, which a shell would normally inherit. The probe below must
  // still print lark=[none].
  testing::ScopedEnv secret("LARK_APP_SECRET", "top-secret-value");
  const std::string rec = env.root() + "/rec";
  env.Make({.PreStartCommand = "export PRE=1", .RecoveryBaseDir = rec, .AgentTurnHookURL = "http://127.0.0.1:9"});
  // The apostrophe makes an unquoted path break the typed mkdir and cd lines, so both have to go
  // through ShellQuote.
  const std::string ws = env.work() + "/it's";
  env.manager->SetDefaultWorkspaceDir(ws);
  env.manager->SetAgentConfig({"hello", "Hello", "custom", "echo agent-$((5+6))"}, {});

  auto reply = env.manager->CreateSession(Context::Background(), "agent");
  ASSERT_FALSE(reply.err) << reply.err.message();
  const Session& s = reply.session;
  auto writes = env.launcher->TerminalAt(0)->Writes();
  // The order matters: the agent homes are set before the pre-start command can use them, and the
  // directory is made and entered before the agent starts in it. $KIVO_SESSION_TOKEN stands
  // outside the single quotes so that the shell expands it, while the terminal echoes just the
  // variable's name.
  const std::vector<std::string> want = {
      "unset CODEX_HOME; export CLAUDE_CONFIG_DIR=" + ShellQuote(rec) + "/\"$KIVO_SESSION_TOKEN\"/claude_home\r",
      "export PRE=1\r",
      "mkdir -p " + ShellQuote(ws) + "\r",
      "cd " + ShellQuote(ws) + "\r",
      "echo agent-$((5+6))\r",
  };
  EXPECT_EQ(writes, want);
  EXPECT_EQ(s.LastMode, SessionMode::kAgent);
  EXPECT_EQ(s.LastAgentID, "hello");
  EXPECT_EQ(s.LastAgentKind, "custom");
  EXPECT_EQ(s.LastAgentStartCommand, "echo agent-$((5+6))");
  // A custom command that is not a recognised agent has no resume form of its own, so its start
  // command serves for both.
  EXPECT_EQ(s.LastAgentResumeCommand, "echo agent-$((5+6))");
  EXPECT_EQ(s.LastCWD, ws);

  auto rt = env.manager->GetRuntime(s.ID);
  Viewer viewer(rt->Subscribe(false));
  // The terminal echoes what is typed, so each probe prints a text that its own source lacks:
  // cfg-$((1+1)) becomes cfg-2, and appears just when the path matches and the sessions directory
  // exists. ${LARK_APP_SECRET-none} gives none for an unset variable but not for an empty one. The
  // cwd line comes last, so waiting for it covers the earlier ones.
  ASSERT_FALSE(rt->WriteInput(
      "[ \"$CLAUDE_CONFIG_DIR\" = '" + rec + "'/$KIVO_SESSION_TOKEN/claude_home ] && "
      "[ -d \"$CLAUDE_CONFIG_DIR/sessions\" ] && echo cfg-$((1+1)); "
      "echo \"id=$KIVO_SESSION_ID url=$KIVO_API_URL len=${#KIVO_SESSION_TOKEN} lark=[${LARK_APP_SECRET-none}]\"; "
      "echo \"cwd=$(pwd)\"\r"));
  ASSERT_TRUE(viewer.WaitText("cwd=" + ws));
  const std::string out = rt->OutputSnapshot();
  EXPECT_NE(out.find(Marker("agent", 5, 6)), std::string::npos);
  EXPECT_NE(out.find("cfg-2"), std::string::npos);
  EXPECT_NE(out.find("id=" + s.ID + " url=http://127.0.0.1:9 len=32 lark=[none]"), std::string::npos);
  EXPECT_EQ(out.find(s.RecoveryKey), std::string::npos) << "the token never shows on screen";
  // Output reaches the store after it reaches viewers. Without this wait the search for the token
  // below could pass merely because nothing had been stored yet.
  ASSERT_TRUE(Eventually([&] {
    auto stored = env.store->Output(Context::Background(), s.ID);
    return stored && stored->find("cwd=" + ws) != std::string::npos;
  }));
  EXPECT_EQ(env.store->Output(Context::Background(), s.ID)->find(s.RecoveryKey), std::string::npos);

  auto stored = env.store->GetSession(Context::Background(), s.ID);
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->value.LastMode, SessionMode::kAgent);
  EXPECT_EQ(stored->value.LastAgentResumeCommand, "echo agent-$((5+6))");
}

// The reply carries both the error and a record: the caller can show a failed session with exit
// code 1, though neither the registry nor the store knows it.
TEST(ManagerCreate, FailedLaunchReturnsAFailedRecordAndStoresNothing) {
  ManagerEnv env;
  env.Make();
  env.launcher->fail = true;
  auto reply = env.manager->CreateSession(Context::Background(), "doomed");
  EXPECT_EQ(reply.err.message(), "launch refused by test");
  EXPECT_EQ(reply.session.Status, SessionStatus::kFailed);
  EXPECT_FALSE(reply.session.Live);
  ASSERT_TRUE(reply.session.ExitCode.has_value());
  EXPECT_EQ(*reply.session.ExitCode, 1);
  EXPECT_EQ(env.manager->GetRuntime(reply.session.ID), nullptr);
  auto listed = env.store->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
}

TEST(ManagerCreate, StoreRefusingTheRecordHangsUpAndReapsTheShell) {
  ManagerEnv env;
  env.Make();
  // Refuses the record once the shell is already running, as the launch count of 1 below shows, so
  // the shell has to be cleaned up again.
  env.store->onCreateSession = [](const Session&) { return Error::New("disk full"); };
  auto reply = env.manager->CreateSession(Context::Background(), "unstored");
  EXPECT_EQ(reply.err.message(), "disk full");
  ASSERT_EQ(env.launcher->Launches(), 1);
  EXPECT_TRUE(Eventually([&] { return testing::ProcessGone(env.launcher->PidAt(0)); }));
  EXPECT_TRUE(testing::ZombieChildren().empty());
  EXPECT_EQ(env.manager->GetRuntime("sess-1"), nullptr);
  EXPECT_EQ(env.ended.Count("sess-1"), 0) << "a session that never existed does not end";
}

TEST(ManagerCreate, TheSessionShellHoldsItsTerminalAndNothingOfTheService) {
  // Held open without close-on-exec, as a library's socket is (the platform
  // connection's among them).
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // Owned from here on, so a failed assertion still closes both ends.
  UniqueFd ours(pair[0]), peer(pair[1]);
  // Checks the premise: a descriptor without this flag survives an exec, so the launch itself has
  // to keep it from the shell.
  ASSERT_EQ(::fcntl(ours.get(), F_GETFD) & FD_CLOEXEC, 0);
  // The link target names the socket itself and not its number, so the comparison holds even if
  // the shell had it under another descriptor.
  const std::string oursTarget = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(ours.get())).string();

  ManagerEnv env;
  env.Make();
  auto reply = env.manager->CreateSession(Context::Background(), "descriptors");
  ASSERT_FALSE(reply.err) << reply.err.message();
  const pid_t shell = env.launcher->PidAt(0);
  ASSERT_GT(shell, 0);

  // What this process holds open (the service's side): sockets, pipes,
  // /dev/null, its end of the terminal. The shell may open files of its own
  // (locale data while it starts, a copy of its terminal), never one of these.
  std::set<std::string> held;
  // Collected after the launch, so that the service's end of the new terminal is in the set too.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec) held.insert(target);
  }
  // Guards the check below: with an empty or partial set, the shell's descriptors would pass
  // without being compared to anything useful.
  ASSERT_TRUE(held.count(oursTarget));

  std::vector<int> seen;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(shell) + "/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (ec) continue;  // closed while listed
    const int fd = std::stoi(e.path().filename().string());
    seen.push_back(fd);
    EXPECT_NE(target, oursTarget) << "fd " << fd;
    // Descriptors 0 to 2 must be the terminal. Higher ones may exist, as long as their target is
    // not one the service holds.
    if (fd > 2) {
      EXPECT_EQ(held.count(target), 0u) << "fd " << fd << " -> " << target;
    } else {
      EXPECT_TRUE(target.starts_with("/dev/pts/")) << "fd " << fd << " -> " << target;
    }
  }
  // The loop above judges just the descriptors it finds; this one fails if a standard descriptor
  // is closed. The variable named std does not hide the namespace, since a name before :: is
  // looked up among namespaces and types, not variables.
  for (int std = 0; std <= 2; ++std) EXPECT_NE(std::find(seen.begin(), seen.end(), std), seen.end()) << std;
}

// An agent integration that records what the runtime hands it.
class RecordingAgents final : public AgentIntegration {
 public:
  // Records the request before it decides on failure, so a refused launch is recorded too. The
  // PROMPTED=1 prefix lets a test tell the built line from the configured command.
  Result<AgentLaunchLine> LaunchCommand(const AgentLaunchRequest& req) override {
    std::lock_guard<std::mutex> lk(mu_);
    requests.push_back(req);
    if (!fail.empty()) return Error::New(fail);
    return AgentLaunchLine{"PROMPTED=1 " + req.command, "follow the house rules"};
  }
  void TrackShellLine(Session& record, const std::string& line, const RecoveryContext& ctx) override {
    std::lock_guard<std::mutex> lk(mu_);
    tracked.push_back(line);
    // Copies the context's directory into a field of the record, where the test can read it back
    // from the reply.
    record.LastPrevCWD = ctx.default_working_dir;
  }
  void PrepareWorkspaceTrust(const Session&, const std::string& command, const std::string&) override {
    std::lock_guard<std::mutex> lk(mu_);
    trusted.push_back(command);
  }
  Result<Session> PrepareCodexRecovery(const Session& record) override { return record; }

  // Guards the members below. A test takes it as well before it reads the recorded lists.
  std::mutex mu_;
  // Non-empty makes LaunchCommand fail with this text; set it before the Manager gets the object.
  std::string fail;
  std::vector<AgentLaunchRequest> requests;
  std::vector<std::string> tracked;
  std::vector<std::string> trusted;
};

TEST(ManagerCreate, TheAgentIntegrationBuildsTheLaunchLineAndSeesTypedCommands) {
  // Must be in place before env.Make: the tracking context is expected to carry this directory at
  // the end of the test.
  testing::ScopedEnv wd("TERMINAL_WORKING_DIR", "/srv/kivo-wd");
  ManagerEnv env;
  auto agents = std::make_shared<RecordingAgents>();
  env.Make({.PreStartCommand = "export PRE=1", .AgentTurnHookURL = "http://127.0.0.1:9", .Agents = agents});
  env.manager->SetSystemPrompt("  be brief  ");
  env.manager->SetDefaultWorkspaceDir(env.work());
  // Just the kind is given; the identifier "claude" and the built-in command have to be filled in.
  env.manager->SetAgentConfig({"", "", "claude", ""}, {});
  auto reply = env.manager->CreateSession(Context::Background(), "claude");
  ASSERT_FALSE(reply.err) << reply.err.message();
  auto writes = env.launcher->TerminalAt(0)->Writes();
  ASSERT_FALSE(writes.empty());
  // The terminal gets the integration's line, while tracking and workspace trust see the plain
  // command without the prefix.
  EXPECT_EQ(writes.back(), "PROMPTED=1 claude --dangerously-skip-permissions\r");
  std::lock_guard<std::mutex> lk(agents->mu_);
  ASSERT_EQ(agents->requests.size(), 1u);
  EXPECT_EQ(agents->requests[0].system_prompt, "be brief");
  EXPECT_EQ(agents->requests[0].hook_url, "http://127.0.0.1:9");
  EXPECT_EQ(agents->tracked, (std::vector<std::string>{"export PRE=1", "cd " + ShellQuote(env.work()),
                                                       "claude --dangerously-skip-permissions"}));
  EXPECT_EQ(agents->trusted, (std::vector<std::string>{"claude --dangerously-skip-permissions"}));
  EXPECT_EQ(reply.session.LastAgentID, "claude");
  EXPECT_EQ(reply.session.LastPrevCWD, "/srv/kivo-wd") << "tracking got the Manager's working directory";
}

// Here the session already exists when the launch line fails, so it must end properly: the ended
// hook runs once, where a record refused by the store gives 0, and the shell is reaped.
TEST(ManagerCreate, ALaunchLineThatCannotBeBuiltEndsTheSession) {
  ManagerEnv env;
  auto agents = std::make_shared<RecordingAgents>();
  agents->fail = "route file unwritable";
  env.Make({.Agents = agents});
  env.manager->SetAgentConfig({"", "", "codex", ""}, {});
  auto reply = env.manager->CreateSession(Context::Background(), "broken");
  EXPECT_EQ(reply.err.message(), "route file unwritable");
  EXPECT_EQ(env.manager->GetRuntime("sess-1"), nullptr);
  EXPECT_EQ(env.ended.Count("sess-1"), 1);
  EXPECT_TRUE(Eventually([&] { return testing::ProcessGone(env.launcher->PidAt(0)); }));
  EXPECT_TRUE(testing::ZombieChildren().empty());
}

TEST(ManagerCreate, RevivalAfterRestartTypesDirectoryAndResumeLineAndNumbersChunksAfter) {
  ManagerEnv env;
  env.Make();
  const std::string ws = env.work() + "/ws";
  env.manager->SetDefaultWorkspaceDir(ws);
  env.manager->SetAgentConfig({"hello", "Hello", "custom", "echo agent-$((3+4))"}, {});
  auto created = env.manager->CreateSession(Context::Background(), "survivor");
  ASSERT_FALSE(created.err) << created.err.message();
  const std::string id = created.session.ID;
  {
    // The inner scope lets go of the runtime and the viewer before the service is stopped.
    auto rt = env.manager->GetRuntime(id);
    Viewer viewer(rt->Subscribe(false));
    ASSERT_TRUE(viewer.WaitText(Marker("agent", 3, 4)));
    ASSERT_FALSE(rt->WriteInput(MarkerCommand("before", 1, 2)));
    ASSERT_TRUE(viewer.WaitText(Marker("before", 1, 2)));
  }
  // Makes sure the marker is stored before the stop, so that the old output compared later really
  // holds something.
  ASSERT_TRUE(Eventually([&] {
    auto out = env.store->Output(Context::Background(), id);
    return out && out->find(Marker("before", 1, 2)) != std::string::npos;
  }));
  env.Reset();  // the service stops; the store keeps the session live
  // Read while no service runs, so the list cannot grow between this line and the comparisons.
  auto oldSeqs = testing::StoredSeqs(env.dbPath(), id);
  ASSERT_FALSE(oldSeqs.empty());
  const std::string oldOutput = *env.store->Output(Context::Background(), id);

  env.Make();
  auto listed = env.manager->ListSessions(Context::Background());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, id);
  EXPECT_EQ(env.manager->GetRuntime(id), nullptr) << "no shell until it is revived";
  EXPECT_TRUE(env.manager->GetSession(Context::Background(), id)->found);
  EXPECT_EQ(env.manager->Output(Context::Background(), id)->value, oldOutput);

  // Taken before the revival as a lower bound for the first new chunk number, which is a time in
  // nanoseconds.
  const int64_t before = UnixNano(Now());
  auto revived = env.manager->RecoverRuntime(Context::Background(), id);
  ASSERT_TRUE(revived.ok()) << revived.err.message();
  EXPECT_EQ(revived.session.Status, SessionStatus::kRunning);
  EXPECT_EQ(revived.session.RecoveryKey, created.session.RecoveryKey);
  // The launcher keeps counting across env.Reset: terminal 0 belongs to the creation, terminal 1
  // to the revival.
  auto writes = env.launcher->TerminalAt(1)->Writes();
  EXPECT_EQ(writes, (std::vector<std::string>{"cd " + ShellQuote(ws) + "\r", "echo agent-$((3+4))\r"}));

  Viewer viewer(revived.runtime->Subscribe(false));
  ASSERT_FALSE(revived.runtime->WriteInput("echo \"cwd=$(pwd)\"\r"));
  ASSERT_TRUE(viewer.WaitText("cwd=" + ws));
  EXPECT_NE(revived.runtime->OutputSnapshot().find(Marker("agent", 3, 4)), std::string::npos);
  ASSERT_TRUE(Eventually([&] {
    auto out = env.store->Output(Context::Background(), id);
    return out && out->find("cwd=" + ws) != std::string::npos;
  }));
  auto seqs = testing::StoredSeqs(env.dbPath(), id);
  ASSERT_GT(seqs.size(), oldSeqs.size());
  const int64_t first = seqs[oldSeqs.size()];
  EXPECT_GE(first, before) << "numbered from the revival time";
  EXPECT_GT(first, oldSeqs.back());
  // New chunks count up by one from the revival time t: after three old chunks, entries 3, 4 and 5
  // must be t, t+1 and t+2. Since t is above the old numbers, the stored output stays in order.
  for (size_t i = oldSeqs.size(); i < seqs.size(); ++i) EXPECT_EQ(seqs[i], first + int64_t(i - oldSeqs.size()));
  EXPECT_TRUE(env.store->Output(Context::Background(), id)->starts_with(oldOutput));

  // Reviving a session that already runs hands back the same runtime. The 2 launches are the
  // creation and the first revival.
  auto again = env.manager->RecoverRuntime(Context::Background(), id);
  EXPECT_EQ(again.runtime, revived.runtime);
  EXPECT_EQ(env.launcher->Launches(), 2);
}

TEST(ManagerCreate, RevivalAdjustsAgentCommandsBeforeTypingThem) {
  const std::string legacy = "/srv/old-codex-home";
  struct Case {
    std::string name;
    // Changes a StoredLive record into the state that the revival finds.
    std::function<void(Session&)> fill;
    std::vector<std::string> typed;
  };
  const std::vector<Case> cases = {
      {"shell mode gets its directory only",
       [](Session& s) {
         s.LastMode = SessionMode::kShell;
         s.LastCWD = "/tmp";
         // Present but not to be typed: the mode decides, not the leftover resume command.
         s.LastAgentResumeCommand = "'claude' '--continue'";
       },
       {"cd '/tmp'\r"}},
      {"shell mode and a blank directory",
       [](Session& s) {
         s.LastMode = SessionMode::kShell;
         s.LastCWD = "";
       },
       {}},
      {"claude resumes",
       [](Session& s) {
         s.LastMode = SessionMode::kAgent;
         s.LastCWD = "/tmp";
         s.LastAgentKind = "claude";
         s.LastAgentResumeCommand = "'claude' '--continue'";
       },
       {"cd '/tmp'\r", "'claude' '--continue'\r"}},
      {"viruz without a conversation goes back to the built-in command",
       [](Session& s) {
         s.LastMode = SessionMode::kAgent;
         s.LastCWD = "/tmp";
         s.LastAgentKind = "viruz";
         // Both stored commands name another program than the built-in one, so typing either of
         // them would fail the case.
         s.LastAgentStartCommand = "aiden --permission-mode agentFull";
         s.LastAgentResumeCommand = "'aiden' '--permission-mode' 'agentFull'";
       },
       {"cd '/tmp'\r", "VIRUZ_USE_1X_AGENT=1 viruz --permission-mode agentFull\r"}},
      {"codex from an older home",
       [&](Session& s) {
         s.LastMode = SessionMode::kAgent;
         s.LastCWD = "/tmp";
         s.LastAgentKind = "codex";
         // A home that counts as legacy has to be named on the resume line, or codex would look
         // for its conversations elsewhere.
         s.LastAgentHome = legacy;
         s.LastAgentResumeCommand = "'codex' 'resume' '--last'";
       },
       {"cd '/tmp'\r", "CODEX_HOME='/srv/old-codex-home' 'codex' 'resume' '--last'\r"}},
      {"trae without a pinned thread resumes with its start command",
       [](Session& s) {
         s.LastMode = SessionMode::kAgent;
         s.LastCWD = "/tmp";
         s.LastAgentKind = "traecli";
         s.LastAgentStartCommand = "traecli --yolo";
         // Must not be typed: without a pinned thread, --last could pick up a conversation of
         // another session.
         s.LastAgentResumeCommand = "'traecli' 'resume' '--last'";
       },
       {"cd '/tmp'\r", "traecli --yolo\r"}},
  };
  // If this did not hold, the codex case would expect a CODEX_HOME prefix that the revival has no
  // reason to add.
  ASSERT_TRUE(CodexHomeIsLegacy(legacy)) << "needs a known home directory";
  for (const auto& c : cases) {
    ManagerEnv env;
    Session s = StoredLive("sess-9", c.name);
    c.fill(s);
    Put(env, s);
    env.Make();
    auto revived = env.manager->RecoverRuntime(Context::Background(), "sess-9");
    ASSERT_TRUE(revived.ok()) << c.name << ": " << revived.err.message();
    auto typed = c.typed;
    // The fallback directory is known only after env.Make, so the table leaves it empty and it is
    // filled in here. The case is found by its name; change both together.
    if (c.name == "shell mode and a blank directory") typed = {"cd " + ShellQuote(env.manager->DefaultWorkingDir()) + "\r"};
    EXPECT_EQ(env.launcher->TerminalAt(0)->Writes(), typed) << c.name;
    auto stored = env.store->GetSession(Context::Background(), "sess-9");
    ASSERT_TRUE(stored && stored->found);
    EXPECT_EQ(stored->value.LastMode, s.LastMode) << c.name << ": revival keeps the mode";
    // In the blank case too: the directory the shell was started in is stored in place of the
    // empty one.
    EXPECT_FALSE(stored->value.LastCWD.empty()) << c.name;
  }
}

// A change made through a revived runtime right after it was registered is
// not overwritten by the revival's own, older copy of the record: the
// revival's write is held until the change has been made (and, where the
// revival writes on its own thread, until the change is stored).
TEST(ManagerCreate, TheRevivalsWriteNeverOverwritesALaterChange) {
  ManagerEnv env;
  Put(env, StoredLive("sess-3", "kept"));
  env.Make();
  const std::thread::id reviver = std::this_thread::get_id();
  std::thread change;
  std::atomic<bool> held{false};
  env.store->onUpdateSession = [&](const Session& s) {
    // The change below writes the same session and so enters this hook again. Setting held first
    // lets that write straight through; otherwise it would start another change.
    if (s.ID != "sess-3" || held) return;
    held = true;
    auto rt = env.manager->GetRuntime("sess-3");
    ASSERT_NE(rt, nullptr);
    change = std::thread([&] { (void)env.manager->UpdateLarkMentionMode(Context::Background(), "sess-3", true); });
    // On the reviver's own thread the change can be finished and stored before the older write
    // goes on. On another thread the hook may be holding the very write that the change has to
    // wait for, so a join could block for good; there it waits just until the change shows in the
    // runtime.
    if (std::this_thread::get_id() == reviver) {
      change.join();
    } else {
      EXPECT_TRUE(Eventually([&] { return rt->Snapshot().LarkMentionModeEnabled; }));
    }
  };
  auto reply = env.manager->RecoverRuntime(Context::Background(), "sess-3");
  ASSERT_TRUE(reply.ok()) << reply.err.message();
  if (change.joinable()) change.join();
  // The hook refers to local variables that are destroyed before env, so it must not run during
  // teardown.
  env.store->onUpdateSession = nullptr;
  ASSERT_TRUE(held);
  EXPECT_TRUE(reply.runtime->Snapshot().LarkMentionModeEnabled);
  auto stored = env.store->GetSession(Context::Background(), "sess-3");
  ASSERT_TRUE(stored && stored->found);
  EXPECT_TRUE(stored->value.LarkMentionModeEnabled);
  EXPECT_TRUE(stored->value.Live);
}

// Neither an ended nor an unknown session is an error. Both come back as not found and without a
// runtime, and no shell is launched.
TEST(ManagerCreate, OnlyActiveStoredSessionsAreRevived) {
  ManagerEnv env;
  Session exited = StoredLive("sess-5", "done");
  exited.Status = SessionStatus::kExited;
  exited.Live = false;
  exited.ExitCode = 0;
  Put(env, exited);
  env.Make();
  auto reply = env.manager->RecoverRuntime(Context::Background(), "sess-5");
  EXPECT_FALSE(reply.err);
  EXPECT_FALSE(reply.found);
  EXPECT_EQ(reply.runtime, nullptr);
  EXPECT_EQ(reply.session.Status, SessionStatus::kExited) << "the stored record comes back";
  auto unknown = env.manager->RecoverRuntime(Context::Background(), "sess-404");
  EXPECT_FALSE(unknown.found);
  EXPECT_FALSE(unknown.err);
  EXPECT_EQ(env.launcher->Launches(), 0);
}

TEST(ManagerCreate, TwoConcurrentRevivalsOfOneSessionGiveOneShell) {
  ManagerEnv env;
  Session s = StoredLive("sess-7", "contended");
  s.LastCWD = "/tmp";
  Put(env, s);
  env.Make();
  Gate gate;
  // Holds both revivals right before their launch. Once two have arrived, each has already passed
  // the point of finding no runtime, so the race is certain and not left to timing.
  env.launcher->beforeLaunch = [&] { gate.Pass(); };
  RecoverReply a, b;
  std::thread ta([&] { a = env.manager->RecoverRuntime(Context::Background(), "sess-7"); });
  std::thread tb([&] { b = env.manager->RecoverRuntime(Context::Background(), "sess-7"); });
  ASSERT_TRUE(gate.WaitArrived(2)) << "both revivals are launching a shell";
  gate.Open();
  ta.join();
  tb.join();
  ASSERT_TRUE(a.ok()) << a.err.message();
  ASSERT_TRUE(b.ok()) << b.err.message();
  EXPECT_EQ(a.runtime, b.runtime);
  EXPECT_EQ(env.manager->GetRuntime("sess-7"), a.runtime);
  ASSERT_EQ(env.launcher->Launches(), 2);
  // The loser's shell is hung up and reaped; the winner's lives on.
  const pid_t p0 = env.launcher->PidAt(0);
  const pid_t p1 = env.launcher->PidAt(1);
  // True when exactly one of the two is gone. Which revival wins is open, so the test must not
  // name the process.
  EXPECT_TRUE(Eventually([&] { return testing::ProcessGone(p0) != testing::ProcessGone(p1); }));
  EXPECT_TRUE(testing::ZombieChildren().empty());
  // The loser's shell ends, but the session does not, so nothing may be signalled.
  EXPECT_EQ(env.ended.Count("sess-7"), 0);
  Viewer viewer(a.runtime->Subscribe(false));
  // Shows that the runtime both callers got is tied to the surviving shell.
  ASSERT_FALSE(a.runtime->WriteInput(MarkerCommand("alive", 2, 2)));
  EXPECT_TRUE(viewer.WaitText(Marker("alive", 2, 2)));
}

}  // namespace
}  // namespace kivo::session
