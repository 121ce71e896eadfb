// Typed and submitted lines against the recovery fields of a session record:
// each case starts from a record, applies one input and compares every field
// a revival reads.

#include <gtest/gtest.h>

#include "agent/agent_integration_impl.h"
#include "agent/recovery_tracking.h"
#include "common/scoped_env.h"

namespace kivo::agent {
namespace {

using session::Session;

// The home and the default working directory differ on purpose: a bare cd must lead to the first,
// a record with no directory to the second.
const char kHome[] = "/home/u";
const char kDefaultDir[] = "/home/u/work";
const char kClaudeHome[] = "/data/sessions/0123/claude_home";
const char kCodexHome[] = "/home/u/.codex";
const char kTraeHome[] = "/home/u/.trae";

// The codex option's command carries a flag. A typed command gets the option's id when it equals
// that whole command; a line such as "codex -m o3" leaves the id empty.
session::RecoveryContext Context() {
  session::RecoveryContext ctx;
  ctx.default_working_dir = kDefaultDir;
  ctx.agent_options = {{"codex", "Codex", "codex", "codex --no-alt-screen"},
                       {"mine", "Mine", "custom", "./run.sh --fast"}};
  ctx.claude_home = kClaudeHome;
  ctx.codex_home = kCodexHome;
  ctx.trae_home = kTraeHome;
  return ctx;
}

// The fields a revival reads.
struct Fields {
  SessionMode mode = SessionMode::kShell;
  std::string cwd, prev, id, kind, start, resume, home;
  // The defaulted comparison covers every member, so a case also fails when an input changes a
  // field it should have left alone.
  bool operator==(const Fields&) const = default;
};

// The order must follow the declaration of Fields. Seven members are strings, so a swapped pair
// would still compile.
Fields Of(const Session& s) {
  return {s.LastMode,           s.LastCWD,  s.LastPrevCWD, s.LastAgentID, s.LastAgentKind, s.LastAgentStartCommand,
          s.LastAgentResumeCommand, s.LastAgentHome};
}

// UpdatedAt is not set here; the test of the updated time relies on it starting out as
// TimePoint{}.
Session Record(const Fields& f) {
  Session s;
  s.LastMode = f.mode;
  s.LastCWD = f.cwd;
  s.LastPrevCWD = f.prev;
  s.LastAgentID = f.id;
  s.LastAgentKind = f.kind;
  s.LastAgentStartCommand = f.start;
  s.LastAgentResumeCommand = f.resume;
  s.LastAgentHome = f.home;
  return s;
}

// Lets GoogleTest print both sides of a failed comparison field by field.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "{mode=" << f.mode << " cwd=" << f.cwd << " prev=" << f.prev << " id=" << f.id << " kind=" << f.kind
            << " start=" << f.start << " resume=" << f.resume << " home=" << f.home << "}";
}

// The previous directory is set and differs from the current one, so "cd -" shows both effects:
// /srv becomes current and /srv/app previous.
const Fields kShellAtSrc{SessionMode::kShell, "/srv/app", "/srv", "", "", "", "", ""};
const Fields kCodexRunning{SessionMode::kAgent, "/srv/app", "/srv", "codex", "codex", "codex", "'codex' 'resume' '--last'",
                           kCodexHome};

struct TrackCase {
  const char* name;
  Fields before;
  std::string input;
  Fields after;
};

TEST(RecoveryTrackingTest, SubmittedLinesAgainstTheRecordsFields) {
  // In the first case cd moves /srv/app to the previous directory, then codex switches the mode
  // and stores its line as typed; the resume command quotes each word and puts '-m' 'o3' after
  // '--last'. With an agent running, input is a prompt, so cd does nothing, and only an exit line
  // standing alone leaves. Leaving changes the mode but keeps the agent's fields, so it can still
  // be resumed. In a submission of several lines each builds on the one before: cd /a, then cd b,
  // gives /a/b with /a as previous.
  const std::vector<TrackCase> cases = {
      {"cd then codex", kShellAtSrc, "cd /srv && codex -m o3",
       {SessionMode::kAgent, "/srv", "/srv/app", "", "codex", "codex -m o3", "'codex' 'resume' '--last' '-m' 'o3'", kCodexHome}},
      {"assignment before claude", kShellAtSrc, "FOO=1 claude",
       {SessionMode::kAgent, "/srv/app", "/srv", "", "claude", "FOO=1 claude", "FOO='1' 'claude' '--continue'", kClaudeHome}},
      {"cd typed into an agent", kCodexRunning, "cd /tmp", kCodexRunning},
      {"an agent's prompt that holds an exit line", kCodexRunning, "fix the bug\nexit", kCodexRunning},
      {"/exit leaves the agent", kCodexRunning, "  /exit ",
       {SessionMode::kShell, "/srv/app", "/srv", "codex", "codex", "codex", "'codex' 'resume' '--last'", kCodexHome}},
      {"quit leaves the agent", kCodexRunning, "quit",
       {SessionMode::kShell, "/srv/app", "/srv", "codex", "codex", "codex", "'codex' 'resume' '--last'", kCodexHome}},
      {"exit in a shell is a shell line", kShellAtSrc, "exit", kShellAtSrc},
      {"cd - without a previous directory", {SessionMode::kShell, "/srv/app", "", "", "", "", "", ""}, "cd -",
       {SessionMode::kShell, "/srv/app", "", "", "", "", "", ""}},
      {"cd - goes back", kShellAtSrc, "cd -", {SessionMode::kShell, "/srv", "/srv/app", "", "", "", "", ""}},
      {"builtin cd", kShellAtSrc, "builtin cd x", {SessionMode::kShell, "/srv/app/x", "/srv/app", "", "", "", "", ""}},
      {"command cd", kShellAtSrc, "command cd /opt", {SessionMode::kShell, "/opt", "/srv/app", "", "", "", "", ""}},
      {"builtin without cd", kShellAtSrc, "builtin echo codex", kShellAtSrc},
      {"cd alone goes home", kShellAtSrc, "cd", {SessionMode::kShell, kHome, "/srv/app", "", "", "", "", ""}},
      {"cd ~/src", kShellAtSrc, "cd ~/src", {SessionMode::kShell, "/home/u/src", "/srv/app", "", "", "", "", ""}},
      {"cd to another variable", kShellAtSrc, "cd $PROJECT", kShellAtSrc},
      {"a cd behind an assignment", kShellAtSrc, "X=1 cd ..", {SessionMode::kShell, "/srv", "/srv/app", "", "", "", "", ""}},
      {"ls then gemini", kShellAtSrc, "ls; gemini",
       {SessionMode::kAgent, "/srv/app", "/srv", "", "gemini", "gemini", "'gemini'", ""}},
      {"lines of one submission in order", kShellAtSrc, "cd /a\ncd b\ntraecli",
       {SessionMode::kAgent, "/a/b", "/a", "", "traecli", "traecli", "'traecli' 'resume' '--last'", kTraeHome}},
      {"a configured option's command gives its id", kShellAtSrc, "codex --no-alt-screen",
       {SessionMode::kAgent, "/srv/app", "/srv", "codex", "codex", "codex --no-alt-screen",
        "'codex' 'resume' '--last' '--no-alt-screen'", kCodexHome}},
      {"a blank record gets its defaults", {}, "ls -l", {SessionMode::kShell, kDefaultDir, "", "", "", "", "", ""}},
      {"a relative cd from a blank directory", {}, "cd sub",
       {SessionMode::kShell, "/home/u/work/sub", kDefaultDir, "", "", "", "", ""}},
      {"no agent, nothing recorded", kShellAtSrc, "make test && ./bin/server", kShellAtSrc},
      {"a blank line", {}, "   ", {}},
      {"the agent's version is no launch", kShellAtSrc, "claude --version", kShellAtSrc},
  };
  // Fixes HOME for the whole table, since the bare cd and "cd ~/src" cases expect paths under
  // kHome whoever runs the test.
  testing::ScopedEnv home("HOME", kHome);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so nothing carries over from the previous row.
    Session s = Record(c.before);
    TrackRecoveryLine(s, c.input, Context());
    EXPECT_EQ(Of(s), c.after);
  }
}

TEST(RecoveryTrackingTest, OnlyAnInputThatChangedSomethingMovesTheUpdatedTime) {
  // One record goes through all three inputs, so the time must still be unset after the first two
  // for the checks to hold.
  Session s = Record(kCodexRunning);
  TrackRecoveryLine(s, "   ", Context());
  EXPECT_EQ(s.UpdatedAt, TimePoint{}) << "a blank input";
  TrackRecoveryLine(s, "cd /tmp", Context());
  EXPECT_EQ(s.UpdatedAt, TimePoint{}) << "a prompt typed into the agent";
  TrackRecoveryLine(s, "exit", Context());
  // "exit" turns the agent record back into a shell record, the first real change in this
  // sequence, so the time is now set.
  EXPECT_NE(s.UpdatedAt, TimePoint{});
}

TEST(RecoveryTrackingTest, TheIntegrationTracksThroughTheSameRule) {
  testing::ScopedEnv home("HOME", kHome);
  AgentIntegrationImpl agents;
  Session s = Record(kShellAtSrc);
  // Same line, record and context as the first row of the table above, so the expected fields are
  // the same as well.
  agents.TrackShellLine(s, "cd /srv && codex -m o3", Context());
  EXPECT_EQ(Of(s), (Fields{SessionMode::kAgent, "/srv", "/srv/app", "", "codex", "codex -m o3",
                           "'codex' 'resume' '--last' '-m' 'o3'", kCodexHome}));
}

}  // namespace
}  // namespace kivo::agent
