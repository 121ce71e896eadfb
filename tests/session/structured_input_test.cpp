// A whole text submitted as one input, on real shells.

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "common/timer.h"
#include "common/worker_pool.h"
#include "renderer_support.h"
#include "session/submit_pipeline.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::ManagerEnv;
using testing::roundkit::CreateRuntime;
using testing::roundkit::LogCapture;
using testing::roundkit::RecognisingAgents;
using testing::roundkit::Renderer;

// The writes of the session's terminal from the n-th one on.
std::vector<std::string> WritesFrom(ManagerEnv& env, size_t n) {
  auto all = env.launcher->TerminalAt(0)->Writes();
  // With 3 writes before and 5 now, n = 3 gives the last two. When nothing was written since, n
  // equals the size and the list is empty.
  return n < all.size() ? std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(n), all.end())
                        : std::vector<std::string>{};
}

// Taken once the session is set up and before the submission, so that writes made during the start
// are not counted as part of it.
size_t WriteCount(ManagerEnv& env) { return env.launcher->TerminalAt(0)->Writes().size(); }

TEST(StructuredInput, TheTextThenTheRoundThenEnter) {
  ManagerEnv env;
  env.Make({.SubmitEnterDelay = 1ms});
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false);
  const size_t before = WriteCount(env);
  // What the terminal had received when the round's baseline was asked for.
  std::vector<std::vector<std::string>> atBaseline;
  std::mutex mu;
  // Copies the terminal's writes at the moment the baseline is asked for. Had Enter been typed by
  // then, the copy would hold two entries instead of the text alone.
  browser.OnRequest([&](const RuntimeEvent& ev) {
    if (ev.Purpose != "input_baseline") return;
    std::lock_guard<std::mutex> lk(mu);
    atBaseline.push_back(WritesFrom(env, before));
  });

  LogCapture log;
  // The trailing line breaks are cut off, which leaves the 10 characters the log line reports as
  // text_len. Left in, they would act as extra Enters.
  ASSERT_FALSE(rt->SubmitAndWait({.Text = "echo hello\r\n\r\n", .Responder = browser.Queue()}));
  EXPECT_EQ(WritesFrom(env, before), (std::vector<std::string>{"echo hello", "\r"}));
  {
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(atBaseline.size(), 1u);
    EXPECT_EQ(atBaseline[0], (std::vector<std::string>{"echo hello"}));
  }
  Json debug = rt->CurrentRoundDebug();
  EXPECT_EQ(debug["last_input"], "echo hello");
  EXPECT_EQ(debug["previous_snapshot_version"], 1);  // the baseline started the round
  EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);
  EXPECT_TRUE(log.Has("session structured input submitting session=" + rt->ID() +
                      " text_len=10 enter=true enter_len=1 track_activity=true"));
}

TEST(StructuredInput, DigitsAnswerAMenuWithoutEnterAndStartTheRoundFirst) {
  ManagerEnv env;
  env.Make({.SubmitEnterDelay = 1ms});
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false);
  const size_t before = WriteCount(env);
  // Holds how much had been typed at each request. No Enter follows a menu digit, so the digit
  // alone can set the agent going, and a baseline taken after it could already show the reaction.
  std::vector<size_t> writesAtBaseline;
  std::mutex mu;
  // Every request is noted, whatever its purpose, so only the first entry is compared with 0.
  browser.OnRequest([&](const RuntimeEvent&) {
    std::lock_guard<std::mutex> lk(mu);
    writesAtBaseline.push_back(WritesFrom(env, before).size());
  });
  ASSERT_FALSE(rt->SubmitAndWait({.Text = "2", .MentionOpenID = "ou_someone", .InputMessageIDs = {" om_1 "}}));
  EXPECT_EQ(WritesFrom(env, before), (std::vector<std::string>{"2"}));
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_FALSE(writesAtBaseline.empty());
  EXPECT_EQ(writesAtBaseline.front(), 0u);
  EXPECT_EQ(rt->NotificationMentionOpenID(), "ou_someone");
  EXPECT_EQ(rt->CurrentRoundDebug()["last_input"], "2");
}

TEST(StructuredInput, WhatTheTerminalReceivesForEachKindOfText) {
  struct Case {
    const char* name;
    std::string agentLine;  // recorded before, making the session an agent session
    std::string text;
    // One entry per write, so the text and its Enter must arrive separately. An empty list means
    // the text was refused before anything reached the terminal.
    std::vector<std::string> writes;
    std::string error;
  };
  // The bracketed paste markers. A program that understands them takes what stands between as
  // pasted text, so the line break in a two-line text does not submit the first line.
  const std::string paste = "\x1b[200~";
  const std::string pasteEnd = "\x1b[201~";
  // The bytes c2 9b are U+009B in UTF-8, a single character that does the work of ESC and "[".
  // That literal is split before "31mb" because a hex escape swallows every hex digit after it.
  const std::vector<Case> cases = {
      {"an empty text is Enter alone", "", "", {"\r"}, ""},
      {"a shell takes control characters as they are", "", "a\x1b[Db", {"a\x1b[Db", "\r"}, ""},
      {"codex gets a two-line text as one paste", "codex", "one\r\ntwo", {paste + "one\ntwo" + pasteEnd, "\r"}, ""},
      {"a slash command is typed as it is", "codex", "/model", {"/model", "\r"}, ""},
      {"control characters cannot be pasted safely", "codex", "a\x1b[31mb", {},
       "输入包含终端控制字符，无法安全粘贴，请移除后重试"},
      {"nor can the one-byte control sequence introducer", "traecli", "a\xc2\x9b" "31mb", {},
       "输入包含终端控制字符，无法安全粘贴，请移除后重试"},
      {"claude gets no paste markers", "claude", "one\ntwo", {"one\ntwo", "\r"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    env.Make({.Agents = std::make_shared<RecognisingAgents>(), .SubmitEnterDelay = 1ms});
    auto rt = CreateRuntime(env);
    // Done before the writes are counted. Cases with an empty line skip it and stay plain shell
    // sessions.
    if (!c.agentLine.empty()) rt->RecordShellCommandForRecovery(c.agentLine);
    const size_t before = WriteCount(env);
    Error err = rt->SubmitAndWait({.Text = c.text});
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(WritesFrom(env, before), c.writes);
  }
}

// The menu answer and the slash command go out bare and leave the prompt pending; "hello" carries
// it, and "again" no longer does. The digit takes one write and the other three texts take two
// each, which makes seven.
TEST(StructuredInput, APendingSystemPromptGoesWithTheFirstRequestOnly) {
  ManagerEnv env;
  auto agents = std::make_shared<RecognisingAgents>();
  agents->pendingPrompt = "Be brief.";
  env.Make({.Agents = agents, .SubmitEnterDelay = 1ms});
  env.manager->SetAgentConfig(AgentConfig{"claude", "Claude", "claude", "true"}, {});
  auto rt = CreateRuntime(env);
  const size_t before = WriteCount(env);

  ASSERT_FALSE(rt->SubmitAndWait({.Text = "1"}));        // a menu answer
  ASSERT_FALSE(rt->SubmitAndWait({.Text = "/clear"}));   // a slash command
  ASSERT_FALSE(rt->SubmitAndWait({.Text = "hello"}));
  ASSERT_FALSE(rt->SubmitAndWait({.Text = "again"}));
  EXPECT_EQ(WritesFrom(env, before),
            (std::vector<std::string>{"1", "/clear", "\r", "【机器人指令】\nBe brief.\n\n【当前请求】\nhello", "\r",
                                      "again", "\r"}));
}

TEST(StructuredInput, AnEndedShellFailsTheSubmission) {
  ManagerEnv env;
  env.Make({.SubmitEnterDelay = 1ms});
  auto rt = CreateRuntime(env);
  rt->Close();
  // An Error is true when it holds a failure, so a caller is told that the text was not delivered.
  EXPECT_TRUE(rt->SubmitAndWait({.Text = "echo late"}));
}

TEST(StructuredInput, TwoSubmissionsToOneSessionNeverInterleave) {
  ManagerEnv env;
  // Long enough that the second text would be typed inside the first's pause.
  env.Make({.SubmitEnterDelay = 50ms});
  auto rt = CreateRuntime(env);
  const size_t before = WriteCount(env);
  std::promise<void> go;
  // Both submissions wait on this one future, so they are let go together and really compete for
  // the terminal.
  std::shared_future<void> start = go.get_future().share();
  auto submit = [&](std::string text) {
    return std::async(std::launch::async, [rt, start, text] {
      start.wait();
      return rt->SubmitAndWait({.Text = text});
    });
  };
  auto a = submit("echo first");
  auto b = submit("echo second");
  go.set_value();
  EXPECT_FALSE(a.get());
  EXPECT_FALSE(b.get());

  std::vector<std::string> writes = WritesFrom(env, before);
  ASSERT_EQ(writes.size(), 4u);
  // Which submission goes first is left open. If they interleaved, the second text would stand
  // here instead of the first one's Enter.
  EXPECT_EQ(writes[1], "\r");
  EXPECT_EQ(writes[3], "\r");
  EXPECT_NE(writes[0], writes[2]);
}

// The caller of Submit goes on at once: the text reaches the terminal while
// the pause before Enter still runs, and the outcome comes after Enter.
TEST(StructuredInput, SubmitReturnsBeforeThePauseAndTellsTheOutcomeAfterEnter) {
  ManagerEnv env;
  env.Make({.SubmitEnterDelay = 400ms});
  auto rt = CreateRuntime(env);
  const size_t before = WriteCount(env);
  std::promise<Error> outcome;
  std::future<Error> told = outcome.get_future();
  // A promise can be set only once, so this also relies on the outcome being told a single time.
  rt->Submit({.Text = "echo queued"}, [&](Error err) { outcome.set_value(std::move(err)); });
  ASSERT_TRUE(testing::Eventually([&] { return !WritesFrom(env, before).empty(); }));
  EXPECT_EQ(WritesFrom(env, before), (std::vector<std::string>{"echo queued"}));
  // Waiting for zero seconds only looks. The 400 ms pause is long enough for the state between
  // text and Enter to be seen.
  EXPECT_EQ(told.wait_for(0s), std::future_status::timeout) << "told before Enter";
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(told.get());
  EXPECT_EQ(WritesFrom(env, before), (std::vector<std::string>{"echo queued", "\r"}));
}

// One pipeline per session on a few shared workers: the pauses of many
// sessions run at the same time without holding a worker, and each session's
// submissions keep their order, the next one's text only after the last Enter.
TEST(SubmitPipeline, PausesHoldNoWorkerAndEachSessionKeepsItsOrder) {
  WorkerPool workers(2);
  TimerService timers;
  // Two submissions each with a 300 ms pause add up to 120 seconds. If pauses held the two
  // workers, that would take 60 seconds, twice the time allowed below.
  constexpr int kSessions = 200;
  std::mutex mu;
  std::map<int, std::vector<std::string>> steps;
  int pausing = 0, mostPausing = 0, done = 0;
  std::condition_variable cv;
  std::vector<std::shared_ptr<SubmitPipeline>> pipelines;
  for (int i = 0; i < kSessions; ++i) pipelines.push_back(SubmitPipeline::New(workers, timers));
  // The first session's first text waits until every submission is queued:
  // queuing never waits for a step.
  std::promise<void> queued;
  std::shared_future<void> allQueued = queued.get_future().share();
  for (int i = 0; i < kSessions; ++i) {
    for (const char* text : {"a", "b"}) {
      SubmitSteps s;
      // The loop variables are copied, as the step runs after the loop has moved on. first is
      // worked out here and is true only for session 0's "a".
      s.Type = [&, i, text, first = i == 0 && std::string(text) == "a"]() -> Result<std::optional<std::chrono::nanoseconds>> {
        // Waits before taking mu, so the other worker can go on with other sessions' steps. If
        // Push waited for a step, set_value below would never be reached.
        if (first) allQueued.wait();
        std::lock_guard lk(mu);
        steps[i].push_back(std::string(text) + " typed");
        mostPausing = std::max(mostPausing, ++pausing);
        // The value returned is the pause the pipeline leaves before it calls Enter.
        return std::optional<std::chrono::nanoseconds>(300ms);
      };
      s.Enter = [&, i, text] {
        std::lock_guard lk(mu);
        // A submission counts as pausing from the end of its Type to the start of its Enter, so
        // mostPausing is the largest number of pauses that overlapped.
        --pausing;
        steps[i].push_back(std::string(text) + " entered");
        return Error();
      };
      pipelines[i]->Push(std::move(s), [&](Error) {
        std::lock_guard lk(mu);
        ++done;
        cv.notify_all();
      });
    }
  }
  queued.set_value();
  std::unique_lock lk(mu);
  // The wait gives up mu while it sleeps and holds it again afterwards, so the results below are
  // read under the lock. Each of the 400 submissions must report its outcome.
  ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return done == 2 * kSessions; }));
  // With two workers, pauses that each kept one could never overlap more than twice.
  EXPECT_GT(mostPausing, 2) << "the pauses held the workers";
  for (int i = 0; i < kSessions; ++i) {
    EXPECT_EQ(steps[i], (std::vector<std::string>{"a typed", "a entered", "b typed", "b entered"})) << i;
  }
  // A submission must have left its pipeline by the time its outcome is told, so the count is
  // already 0 once the last one has reported.
  for (const auto& p : pipelines) EXPECT_EQ(p->Pending(), 0u);
}

}  // namespace
}  // namespace kivo::session
