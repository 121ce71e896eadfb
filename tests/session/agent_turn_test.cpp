// The agent turn on its own: what the completion hook's reports make of the
// round, the one completion tip of a round, and what a new round or a new
// agent clears.

#include "session/agent_turn.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kivo::session {
namespace {

using namespace std::chrono_literals;

TEST(AgentTurn, TheTipIsClaimedAtMostOncePerRound) {
  AgentTurn turn;
  EXPECT_FALSE(turn.TipAvailable());
  EXPECT_FALSE(turn.ClaimTip());  // no round closed: nothing to claim

  turn.OpenRound(Now());
  EXPECT_FALSE(turn.TipAvailable());
  turn.CloseRound();
  ASSERT_TRUE(turn.TipAvailable());
  EXPECT_TRUE(turn.ClaimTip());
  EXPECT_FALSE(turn.TipAvailable());
  EXPECT_FALSE(turn.ClaimTip());
  // Another report of the same closed round gives no second tip.
  turn.CloseRound();
  turn.CloseWaitingRound();
  EXPECT_FALSE(turn.TipAvailable());
  EXPECT_FALSE(turn.ClaimTip());

  // The next round has a tip of its own once a report closes it.
  turn.OpenRound(Now());
  EXPECT_FALSE(turn.TipAvailable());
  turn.CloseRound();
  EXPECT_TRUE(turn.TipAvailable());
  EXPECT_TRUE(turn.ClaimTip());
}

TEST(AgentTurn, ANewRoundResetsTheTurnButNotWhatTheHookProved) {
  AgentTurn turn;
  turn.OpenRound(Now() - 1h);
  EXPECT_TRUE(turn.NoteBackgroundPending(true));
  EXPECT_TRUE(turn.NoteAssistantMessage("done"));
  turn.CloseRound();
  turn.ClaimTip();
  ASSERT_TRUE(turn.ClosedRound());

  const TimePoint submitted = Now();
  turn.OpenRound(submitted);
  EXPECT_FALSE(turn.CompletedCurrentRound());
  EXPECT_FALSE(turn.ClosedRound());
  EXPECT_FALSE(turn.TipAvailable());
  EXPECT_EQ(turn.LastAssistantMessage(), "");
  EXPECT_EQ(turn.SubmittedAt(), submitted);
  // The hook has proved to report this agent's turns, and the background
  // tasks it reported still run.
  EXPECT_TRUE(turn.Verified());
  EXPECT_TRUE(turn.NoteBackgroundPending(std::nullopt));
  // The same text in the new round is its reply again.
  EXPECT_TRUE(turn.NoteAssistantMessage("done"));

  // Another agent: nothing the old one's hook reported counts.
  turn.CloseRound();
  turn.ResetForAgentStart();
  EXPECT_FALSE(turn.Verified());
  EXPECT_FALSE(turn.CompletedCurrentRound());
  EXPECT_FALSE(turn.TipAvailable());
  EXPECT_FALSE(turn.NoteBackgroundPending(std::nullopt));
  EXPECT_EQ(turn.LastAssistantMessage(), "");
  EXPECT_EQ(turn.SubmittedAt(), submitted);  // only a new round sets it
}

TEST(AgentTurn, ReportsOfTheHookMoveTheRoundAsTheyShould) {
  struct Want {
    bool verified;
    bool completed;
    bool tip;
    std::string message;
  };
  struct Case {
    const char* name;
    std::function<void(AgentTurn&)> reports;  // after a round opened
    Want want;
  };
  const std::vector<Case> cases = {
      {"no report yet", [](AgentTurn&) {}, {false, false, false, ""}},
      {"a report closes the round",
       [](AgentTurn& t) {
         t.NoteAssistantMessage("all done");
         t.CloseRound();
       },
       {true, true, true, "all done"}},
      {"a report closes a round already waiting",
       [](AgentTurn& t) {
         t.NoteAssistantMessage("menu answered");
         t.CloseWaitingRound();
       },
       {true, true, true, "menu answered"}},
      {"background tasks keep the round going",
       [](AgentTurn& t) {
         t.NoteAssistantMessage("started tasks");
         t.CloseRound();
         t.ContinueInBackground();
       },
       {true, false, false, ""}},
      {"closing again after background tasks gives the tip anew",
       [](AgentTurn& t) {
         t.CloseRound();
         t.ClaimTip();
         t.ContinueInBackground();
         t.CloseRound();
       },
       {true, true, true, ""}},
      {"a waiting round closed after background tasks keeps a claimed tip",
       [](AgentTurn& t) {
         t.CloseRound();
         t.ClaimTip();
         t.ContinueInBackground();
         t.CloseWaitingRound();
       },
       {true, true, false, ""}},
      {"an empty message leaves the last one",
       [](AgentTurn& t) {
         t.NoteAssistantMessage("first");
         t.NoteAssistantMessage("");
         t.CloseRound();
       },
       {true, true, true, "first"}},
      {"a later message replaces the last one",
       [](AgentTurn& t) {
         t.NoteAssistantMessage("first");
         t.NoteAssistantMessage("second");
       },
       {false, false, false, "second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentTurn turn;
    turn.OpenRound(Now());
    c.reports(turn);
    EXPECT_EQ(turn.Verified(), c.want.verified);
    EXPECT_EQ(turn.CompletedCurrentRound(), c.want.completed);
    EXPECT_EQ(turn.ClosedRound(), c.want.verified && c.want.completed);
    EXPECT_EQ(turn.TipAvailable(), c.want.tip);
    EXPECT_EQ(turn.LastAssistantMessage(), c.want.message);
  }
}

TEST(AgentTurn, AMessageIsNewOnlyWhenItDiffersFromTheLastOne) {
  struct Case {
    const char* message;
    bool isNew;
    const char* last;
  };
  const std::vector<Case> sequence = {
      {"", false, ""}, {"done", true, "done"}, {"done", false, "done"}, {"", false, "done"}, {"next", true, "next"},
  };
  AgentTurn turn;
  for (const Case& c : sequence) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(turn.NoteAssistantMessage(c.message), c.isNew);
    EXPECT_EQ(turn.LastAssistantMessage(), c.last);
  }
}

TEST(AgentTurn, BackgroundTasksStayAsLastReported) {
  struct Step {
    std::optional<bool> reported;
    bool pending;
  };
  const std::vector<Step> steps = {
      {std::nullopt, false}, {true, true}, {std::nullopt, true}, {false, false}, {std::nullopt, false},
  };
  AgentTurn turn;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(turn.NoteBackgroundPending(steps[i].reported), steps[i].pending);
  }
}

}  // namespace
}  // namespace kivo::session
