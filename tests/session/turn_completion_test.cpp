// Agent turn completion reported by the agents' hooks, on real sessions.

#include <gtest/gtest.h>

#include "common/duration_text.h"
#include "renderer_support.h"
#include "session/agent_homes.h"
#include "session/codex_metadata.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ManagerEnv;
using testing::roundkit::CreateRuntime;
using testing::roundkit::LogCapture;
using testing::roundkit::RecognisingAgents;
using testing::roundkit::RecordingCards;
using testing::roundkit::StoredSession;

// Both ids have the shape of a UUID, since a thread that is not one leaves a resume command
// unpinned, as the "not-a-uuid" row further down shows.
constexpr const char* kThread = "0190a6f2-1111-7222-8333-944455556666";
constexpr const char* kOtherThread = "0190a6f2-aaaa-7bbb-8ccc-9ddddeeeeeee";

// Agents whose Codex transcripts say what the test wants them to say.
class TranscriptAgents final : public RecognisingAgents, public CodexCompletionValidator {
 public:
  // The agents object is its own validator, so the verdict, during and seen that a test sets or
  // reads are the ones the manager's check goes through.
  CodexCompletionValidator* CompletionValidator() override { return this; }
  Error ValidateCodexCompletion(const std::string& threadID, const std::string& turnID, TimePoint,
                                const Session&) override {
    // Runs before the verdict is handed back, so a test can change the session while the
    // completion is still being checked.
    if (during) during();
    // Noted whatever the verdict is, as "thread/turn", so a test can tell both that the check ran
    // and what it was asked.
    seen.push_back(threadID + "/" + turnID);
    return verdict;
  }
  // Left at its default it is no error, which confirms the turn.
  Error verdict;
  std::function<void()> during;
  std::vector<std::string> seen;
};

// A command line as the shell splits it (pinned commands come back quoted).
std::vector<std::string> Words(const std::string& line) { return ShellFields(line); }

// Members are destroyed in reverse order, so this fixture lets go of its runtime session before
// the environment that made it goes away.
struct AgentSession {
  ManagerEnv env;
  std::shared_ptr<RecordingCards> cards = std::make_shared<RecordingCards>();
  std::shared_ptr<TranscriptAgents> agents = std::make_shared<TranscriptAgents>();
  std::shared_ptr<RuntimeSession> rt;

  // A session whose shell started the given agent line, in a round of its own.
  explicit AgentSession(const std::string& agentLine, bool withValidator = true) {
    // With one-hour waits, silence cannot move the session to waiting within a test, so a change
    // to kWaiting has to come from a report.
    ManagerOptions options = {.FastWaiting = 1h, .ConservativeWaiting = 1h, .Cards = cards, .Runs = cards};
    if (withValidator) {
      options.Agents = agents;
    } else {
      // The manager gets agents that offer no transcript check; the agents member still exists but
      // is not connected to anything, so its seen stays empty.
      options.Agents = std::make_shared<RecognisingAgents>();
    }
    env.Make(options);
    rt = CreateRuntime(env);
    // The agent line is recorded before the Enter that opens the round. An empty line records
    // nothing and leaves a plain shell session.
    if (!agentLine.empty()) rt->RecordShellCommandForRecovery(agentLine);
    EXPECT_FALSE(rt->WriteInput("\r"));  // the round the reports answer
  }

  AgentTurnReply Report(const std::string& message, const std::string& thread = kThread,
                        const std::string& turn = "", std::optional<bool> background = std::nullopt,
                        std::string token = "") {
    // An empty token stands for the session's own key, so a test that wants a bad token must pass
    // something non-empty, such as a single blank.
    if (token.empty()) token = rt->Snapshot().RecoveryKey;
    // The id goes in with blanks around it, so each accepted report also shows that the manager
    // trims it before looking the session up.
    return env.manager->CompleteAgentTurnForTurn(Context::Background(), " " + rt->ID() + " ", token, thread, turn,
                                                 message, background);
  }
};

TEST(TurnCompletion, OnlyTheSessionsOwnTokenIsAccepted) {
  AgentSession s("claude");
  auto other = CreateRuntime(s.env, "other");
  // One token is blank and the other is a real key, but of a different session: a key has to match
  // the session it is reported for, not merely exist.
  for (const std::string& token : {std::string(" "), other->Snapshot().RecoveryKey}) {
    AgentTurnReply r = s.Report("done", kThread, "", std::nullopt, token);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.message(), "invalid agent hook token");
    EXPECT_FALSE(r.accepted);
  }
  EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kRunning);

  // An unknown session is answered with found unset and no error, even though the token "t" could
  // not match anything either.
  AgentTurnReply missing = s.env.manager->CompleteAgentTurnForTurn(Context::Background(), "sess-404", "t", "",
                                                                   "", "done", std::nullopt);
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.err);
}

TEST(TurnCompletion, AReportClosesTheRoundOnceAndANewMessageUpdatesIt) {
  AgentSession s("claude");
  LogCapture log;
  AgentTurnReply first = s.Report("  all done  ");
  ASSERT_FALSE(first.err);
  EXPECT_TRUE(first.accepted);
  EXPECT_EQ(first.session.Status, SessionStatus::kWaiting);
  // Read without polling: the waiting status must already be in the store when the report's call
  // returns.
  EXPECT_EQ(StoredSession(s.env, s.rt->ID()).Status, SessionStatus::kWaiting);
  ASSERT_TRUE(s.cards->WaitWaiting(1));
  EXPECT_TRUE(s.cards->Waiting()[0].immediate);
  EXPECT_TRUE(s.cards->Waiting()[0].freshSnapshot);
  // The message is kept without its outer blanks, which is why the repeat below, sent as "all
  // done", counts as the same message and is not accepted.
  EXPECT_EQ(s.rt->CachedCurrentRoundContent(), "hook:all done");

  AgentTurnReply repeat = s.Report("all done");
  EXPECT_FALSE(repeat.accepted);
  AgentTurnReply changed = s.Report("better answer");
  EXPECT_TRUE(changed.accepted);
  ASSERT_TRUE(s.cards->WaitWaiting(2));
  EXPECT_GT(s.cards->Waiting()[1].notifyVersion, s.cards->Waiting()[0].notifyVersion);
  EXPECT_EQ(s.rt->CachedCurrentRoundContent(), "hook:better answer");
  // Three reports gave two cards: the repeat must not have sent one between the first answer and
  // the changed one.
  EXPECT_EQ(s.cards->Waiting().size(), 2u);

  // The resume command continues exactly the reported conversation.
  EXPECT_EQ(Words(StoredSession(s.env, s.rt->ID()).LastAgentResumeCommand),
            Words(std::string("claude --resume ") + kThread));
}

TEST(TurnCompletion, ClaudeWithBackgroundTasksKeepsTheRoundOpenUntilTheyFinish) {
  AgentSession s("claude");
  ASSERT_TRUE(s.Report("first").accepted);
  LogCapture log;

  // The round was already closed by "first"; a report with background tasks pending puts the
  // session back to running instead of updating the waiting card.
  AgentTurnReply deferred = s.Report("interim", kThread, "", true);
  EXPECT_FALSE(deferred.accepted);
  EXPECT_EQ(deferred.session.Status, SessionStatus::kRunning);
  EXPECT_TRUE(log.Has("agent stop deferred session=" + s.rt->ID() + " reason=background_tasks_pending"));
  ASSERT_TRUE(s.cards->WaitRunning(1));
  EXPECT_TRUE(s.cards->Running()[0]);

  // A report that does not say keeps the last known state.
  EXPECT_FALSE(s.Report("still", kThread, "", std::nullopt).accepted);
  EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kRunning);
  // Only an explicit false ends the deferral here; the report before it left the flag out and was
  // still held back.
  AgentTurnReply finished = s.Report("finally", kThread, "", false);
  EXPECT_TRUE(finished.accepted);
  EXPECT_EQ(finished.session.Status, SessionStatus::kWaiting);
}

TEST(TurnCompletion, ReportsThatAreNotForTheCurrentTurnAreIgnored) {
  struct Case {
    const char* name;
    std::string agentLine;
    std::string message;
    std::string thread;
    std::string turn;
    std::string log;  // empty: ignored without a log line
  };
  // A null next_action still makes this a metadata message as long as the summary is a string, so
  // the matching thread id does not save it.
  const std::string internal = R"({"summary":"s","next_action":null})";
  const std::vector<Case> cases = {
      {"a shell session", "", "done", kThread, "", ""},
      {"an agent kind without hooks", "gemini", "done", kThread, "", ""},
      {"a codex metadata turn", "codex resume " + std::string(kThread), internal, kThread, "", "reason=internal_metadata"},
      {"another codex thread", "codex resume " + std::string(kThread), "done", kOtherThread, "",
       "reason=foreign_thread"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s(c.agentLine);
    LogCapture log;
    AgentTurnReply r = s.Report(c.message, c.thread, c.turn);
    // Being ignored is not a failure: the hook gets neither an error nor an acceptance, and the
    // round stays open.
    EXPECT_FALSE(r.err);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kRunning);
    if (!c.log.empty()) {
      EXPECT_TRUE(log.Has("agent completion ignored session=" + s.rt->ID() + " " + c.log));
    }
  }
}

TEST(TurnCompletion, ACodexTurnCountsOnlyWhenItsTranscriptConfirmsItForThisRound) {
  struct Case {
    const char* name;
    bool withValidator;
    Error verdict;
    // Makes the validator submit a new round before it answers, so a good verdict arrives for a
    // round that is no longer the current one.
    bool newRoundDuringCheck;
    bool accepted;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"the transcript confirms it", true, Error(), false, true, ""},
      {"the transcript names another turn", true, Error::New("completion does not belong to the current submitted turn"),
       false, false, "detail=completion does not belong to the current submitted turn"},
      {"a new round started meanwhile", true, Error(), true, false, "detail=<nil>"},
      {"no transcript reader", false, Error(), false, false, "detail=codex transcript check unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentSession s("codex", c.withValidator);
    s.agents->verdict = c.verdict;
    if (c.newRoundDuringCheck) {
      // WriteInput has to be able to finish inside the check. The verdict is still a success, so
      // the log's detail is "<nil>", yet the report must not close the round just opened.
      s.agents->during = [&s] { EXPECT_FALSE(s.rt->WriteInput("\r")); };
    }
    LogCapture log;
    AgentTurnReply r = s.Report("done", kThread, "turn-7");
    EXPECT_EQ(r.accepted, c.accepted);
    if (c.withValidator) {
      // Comparing the whole list also proves that one report asks for exactly one check.
      EXPECT_EQ(s.agents->seen, (std::vector<std::string>{std::string(kThread) + "/turn-7"}));
    }
    if (!c.accepted) {
      EXPECT_TRUE(log.Has("agent completion ignored session=" + s.rt->ID() + " reason=unverified_turn " + c.detail));
      EXPECT_EQ(s.rt->Snapshot().Status, SessionStatus::kRunning);
    } else {
      // "resume --last" now names the thread, with the default Codex home;
      // the record reaches the store through the session's write lane.
      Session stored;
      // The record is polled because it is written after the report returns. It is kept outside
      // the lambda so that the failure text and the home check below use the last one read.
      EXPECT_TRUE(Eventually([&] {
        stored = StoredSession(s.env, s.rt->ID());
        return Words(stored.LastAgentResumeCommand) == Words(std::string("codex resume ") + kThread);
      })) << stored.LastAgentResumeCommand;
      EXPECT_EQ(stored.LastAgentHome, DefaultCodexHome());
    }
  }
}

// Only "--last" is replaced by the thread id. In "FOO=1 codex resume --last --model o3" the
// assignment in front and the option behind stay where they are. A command that already names a
// thread, a thread that is no UUID and another agent's command come back unchanged with pinned
// false.
TEST(AgentCommands, PinningACodexResumeCommand) {
  struct Case {
    std::string command;
    std::string thread;
    std::string pinned;  // empty: unchanged
  };
  const std::vector<Case> cases = {
      {"codex resume --last", kThread, std::string("codex resume ") + kThread},
      {"FOO=1 codex resume --last --model o3", kThread, std::string("FOO=1 codex resume ") + kThread + " --model o3"},
      {"traecli resume --last", kThread, std::string("traecli resume ") + kThread},
      {"viruz x codex resume --last", kThread, std::string("viruz x codex resume ") + kThread},
      {"codex resume --last", "not-a-uuid", ""},
      {"codex resume " + std::string(kOtherThread), kThread, ""},
      {"claude --continue", kThread, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    PinnedCommand p = PinCodexResumeCommand(c.command, c.thread);
    EXPECT_EQ(p.pinned, !c.pinned.empty());
    // Compared word by word, since quoting may differ while the shell would still run the same
    // command.
    EXPECT_EQ(Words(p.command), Words(c.pinned.empty() ? c.command : c.pinned));
  }
}

TEST(AgentCommands, CodexMetadataMessagesAreToldFromReplies) {
  // The exact set of keys decides, and so do their types: summary needs next_action beside it and
  // must be a string, while a lone title or recap is enough. One extra key, or a number as the
  // title, makes the text an ordinary reply.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"summary":"did x","next_action":"y"})", true},
      {R"( {"summary":"did x","next_action":null} )", true},
      {R"({"title":"A title"})", true},
      {R"({"recap":"so far"})", true},
      {R"({"summary":null,"next_action":"y"})", false},
      {R"({"summary":"did x"})", false},
      {R"({"title":"t","extra":1})", false},
      {R"({"title":3})", false},
      {"plain reply", false},
      {"{not json", false},
  };
  for (const auto& [text, internal] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsCodexInternalMetadataMessage(text), internal);
  }
}

TEST(LogFormats, DurationsAreWrittenWithTheirUnit) {
  // Below a second the largest fitting unit is used, so 1500us is "1.5ms". From a minute up the
  // smaller units are written even when zero: 3600s is "1h0m0s", while 10s has no minutes part.
  const std::vector<std::pair<Duration, std::string>> cases = {
      {0ns, "0s"},         {800ms, "800ms"}, {1200ms, "1.2s"},      {2500ms, "2.5s"},
      {10s, "10s"},        {1500us, "1.5ms"}, {90s, "1m30s"},       {3600s, "1h0m0s"},
      {999ns, "999ns"},    {1500ns, "1.5µs"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(FormatDuration(d), text);
}

}  // namespace
}  // namespace kivo::session
