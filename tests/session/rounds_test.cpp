// Typed input through the line editor, rounds, waiting detection and the
// round's content, on real shells.

#include <future>

#include <gtest/gtest.h>

#include "renderer_support.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;
using testing::roundkit::BufferSource;
using testing::roundkit::CreateRuntime;
using testing::Eventually;
using testing::roundkit::LogCapture;
using testing::ManagerEnv;
using testing::Marker;
using testing::MarkerCommand;
using testing::roundkit::RecordingCards;
using testing::roundkit::Renderer;
using testing::roundkit::StoredSession;
using testing::Viewer;

// A time that no passing test reaches: as a waiting delay it keeps a session running throughout,
// as a snapshot timeout it only bounds a request that gets no answer.
constexpr auto kLong = std::chrono::seconds(30);

// Reads the line as the runtime rebuilt it from the keystrokes, not as the shell echoed it.
std::string LastInput(const std::shared_ptr<RuntimeSession>& rt) {
  return rt->CurrentRoundDebug()["last_input"].get<std::string>();
}

TEST(TypedInput, KeystrokesAreReplayedTheWayTheShellEditsTheLine) {
  struct Case {
    const char* name;
    // Each element is a WriteInput call of its own, so line state has to carry over from one write
    // to the next.
    std::vector<std::string> writes;
    std::string lastInput;
  };
  // Some cases traced: two cursor-left keys after "echo abc" put the X between a and b. Home and
  // "e" turn "cho ab" into "echo ab", then End, left and Delete take the b away. Ctrl-W on "echo
  // foo bar  " removes the trailing spaces together with "bar", leaving "echo foo " for "baz". The
  // backspace literals are split because the letters after \x7f could be read as further hex
  // digits: "\x7fec" would be one escape.
  const std::vector<Case> cases = {
      {"a whole line in one write", {"echo la\r"}, "echo la"},
      {"cursor moves before an insertion", {"echo abc", "\x1b[D\x1b[D", "X", "\r"}, "echo aXbc"},
      {"home, end and delete", {"cho ab", "\x1b[H", "e", "\x1b[F", "\x1b[D\x1b[3~", "\r"}, "echo a"},
      {"word deletion", {"echo foo bar  ", "\x17", "baz\r"}, "echo foo baz"},
      {"backspace at the start changes nothing", {"\x7f" "echo x\x7f" "y\r"}, "echo y"},
      {"history makes the line unreliable", {"\x1b[A\r"}, ""},
      {"completion makes the line unreliable", {"ec\tho status\r"}, ""},
      {"ctrl-c empties the line", {"echo never", "\x03"}, ""},
      {"a line typed without Enter is the last input", {"ech"}, "ech"},
      {"an empty Enter keeps the last line", {"echo kept\r", "\r"}, "echo kept"},
      {"a paste keeps its carriage return", {"\x1b[200~echo a\rb\x1b[201~", "\r"}, "echo a\rb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for each case keeps the last input of one case out of the next, which
    // matters for the cases that expect an empty one.
    ManagerEnv env;
    env.Make();
    auto rt = CreateRuntime(env);
    for (const std::string& w : c.writes) ASSERT_FALSE(rt->WriteInput(w));
    // Read without waiting: the last input is already up to date when WriteInput returns, whatever
    // the shell has echoed by then.
    EXPECT_EQ(LastInput(rt), c.lastInput);
  }
}

TEST(TypedInput, OnlyKeysThatChangeTheLineMakeAWaitingSessionRunning) {
  ManagerEnv env;
  // Both delays are equal, so it does not matter which of them is chosen.
  env.Make({.FastWaiting = 20ms, .ConservativeWaiting = 20ms});
  auto rt = CreateRuntime(env);
  Viewer viewer(rt->Subscribe(false));
  ASSERT_FALSE(rt->WriteInput(MarkerCommand("ready", 1, 2)));
  ASSERT_TRUE(viewer.WaitText(Marker("ready", 1, 2)));
  // The keys below are about a session that already waits, so the first command's round has to end
  // before they are sent.
  ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kWaiting; }));

  // Keys whose echo shows nothing: cursor keys, Backspace, a space.
  for (const char* keys : {"\x1b[D", "\x1b[C", "\x7f", " ", "\x7f"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(keys)));
    ASSERT_FALSE(rt->WriteInput(keys));
    // Checked right after the write, so it is the input itself that is judged, before the silence
    // delay could hide a change to running.
    EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kWaiting);
  }
  ASSERT_FALSE(rt->WriteInput("a"));
  EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);
  // The line was empty again by then: the last Backspace took out the space, so the letter stands
  // alone and the result is not " a".
  EXPECT_EQ(LastInput(rt), "a");
}

TEST(Rounds, EnterStartsARoundFromTheScreenAsItWas) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false);
  browser.SetScreen("$ before");
  // Stores "$ before" as snapshot version 1. The next screen is set but not requested, so the
  // round has to start from the stored snapshot and not from what the browser shows at Enter.
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  browser.SetScreen("$ after");

  ASSERT_FALSE(rt->WriteInput("echo one\r"));
  Json debug = rt->CurrentRoundDebug();
  EXPECT_EQ(debug["previous_snapshot"], "$ before");
  EXPECT_EQ(debug["previous_source"], BufferSource("browser"));
  EXPECT_EQ(debug["previous_snapshot_version"], 1);
  EXPECT_EQ(debug["last_input"], "echo one");
  EXPECT_EQ(rt->Snapshot().Status, SessionStatus::kRunning);

  // A browser's Enter brings its own screen: it is the round's start.
  LogCapture log;
  // The baseline becomes a snapshot of its own, raising the version from 1 to 2. Its length in the
  // log is counted in bytes with the line break: 7 + 2 + 8 = 17, over 2 lines.
  InputBaseline baseline{"$ typed\r\nline two", "", browser.Queue()};
  ASSERT_FALSE(rt->WriteInputWithSnapshotBaselineFrom("echo two\r", baseline, browser.Queue()));
  debug = rt->CurrentRoundDebug();
  EXPECT_EQ(debug["previous_snapshot"], "$ typed\r\nline two");
  EXPECT_EQ(debug["previous_source"], "browser:input-baseline");
  EXPECT_EQ(debug["previous_snapshot_version"], 2);
  EXPECT_TRUE(log.Has("input snapshot baseline updated session=" + rt->ID() +
                      " source=browser:input-baseline version=2 len=17 lines=2"));
}

TEST(Rounds, ASecondInputWhileTheFirstIsAnsweredKeepsTheCardWindow) {
  struct Case {
    const char* name;
    // Used for both delays: 30 seconds keep the session running across the two inputs, 20 ms let
    // it turn waiting between them.
    Duration waitingDelay;
    bool waitForWaiting;
    std::string window;
  };
  const std::vector<Case> cases = {
      {"still running", kLong, false, "echo first"},
      {"after the session turned waiting", 20ms, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    env.Make({.FastWaiting = c.waitingDelay, .ConservativeWaiting = c.waitingDelay});
    auto rt = CreateRuntime(env);
    Viewer viewer(rt->Subscribe(false));
    ASSERT_FALSE(rt->WriteInput("echo first\r"));
    if (c.waitForWaiting) {
      ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kWaiting; }));
    }
    ASSERT_FALSE(rt->WriteInput("echo second\r"));
    // While the first input is still being answered, the second joins its window and the window
    // keeps the first text. Once the session has waited, the second input opens a window without
    // an earlier one, so the field is empty.
    EXPECT_EQ(rt->CurrentRoundDebug()["window_start_input"], c.window);
  }
}

TEST(Waiting, AShellFallingSilentTurnsWaitingAfterTheChosenDelay) {
  struct Case {
    const char* name;
    bool withCards;
    // What the fake card engine answers when asked for the delay; without the engine it has no
    // effect.
    bool conservative;
    Duration fast;
    Duration conservativeDelay;
  };
  // The delay that is not chosen is one no test would wait for.
  const std::vector<Case> cases = {
      {"without card engine the fast delay", false, false, 20ms, std::chrono::hours(1)},
      {"the card engine asks for the fast delay", true, false, 20ms, std::chrono::hours(1)},
      {"the card engine asks for the conservative delay", true, true, std::chrono::hours(1), 20ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    auto cards = std::make_shared<RecordingCards>();
    cards->conservative = c.conservative;
    ManagerOptions options = {.FastWaiting = c.fast, .ConservativeWaiting = c.conservativeDelay};
    if (c.withCards) {
      options.Cards = cards;
      options.Runs = cards;
    }
    env.Make(options);
    auto rt = CreateRuntime(env);
    Viewer viewer(rt->Subscribe(false));
    ASSERT_FALSE(rt->WriteInput(MarkerCommand("quiet", 4, 5)));
    ASSERT_TRUE(viewer.WaitText(Marker("quiet", 4, 5)));
    ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kWaiting; }));
    // The stored record is polled on its own, since it may follow the session's status with some
    // lag.
    EXPECT_TRUE(Eventually([&] { return StoredSession(env, rt->ID()).Status == SessionStatus::kWaiting; }));
    if (c.withCards) {
      ASSERT_TRUE(cards->WaitWaiting(1));
      // This card comes from the silence timer, so it is not marked immediate, and it was made
      // with a newly fetched snapshot.
      EXPECT_FALSE(cards->Waiting().back().immediate);
      EXPECT_TRUE(cards->Waiting().back().freshSnapshot);
    }

    // The prompt is the shell's last word on that command. The silence delay
    // may fall anywhere in what it printed (each gap adds a running card and
    // a waiting one), so the counts are taken once it has all arrived.
    ASSERT_TRUE(Eventually([&] {
      // Both conditions are needed: the prompt shows that the output is complete, the status that
      // the silence after it has been noticed.
      return viewer.Text().ends_with("$ ") && rt->Snapshot().Status == SessionStatus::kWaiting;
    }));
    const size_t runningBefore = cards->Running().size();
    const size_t waitingBefore = cards->Waiting().size();

    // Typed input, not output, makes it running: the card is not told. The
    // command prints only once the test lets it, after the session waits.
    const std::string flag = env.root() + "/go";
    // The loop prints nothing until the flag file exists, so the session turns waiting with the
    // command still busy: waiting means silence, not that the command has ended.
    ASSERT_FALSE(rt->WriteInput("while [ ! -f '" + flag + "' ]; do sleep 0.01; done; " +
                                MarkerCommand("again", 6, 7)));
    ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kWaiting; }));
    if (c.withCards) {
      // Needed before the flag is created: otherwise the output could arrive before this waiting
      // card, and the later count of two would not be reached.
      ASSERT_TRUE(cards->WaitWaiting(waitingBefore + 1));
    }
    EXPECT_EQ(cards->Running().size(), runningBefore);

    // Output after waiting makes it running again (the card follows), and
    // silence waiting again.
    std::ofstream(flag) << "";
    ASSERT_TRUE(viewer.WaitText(Marker("again", 6, 7)));
    EXPECT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kWaiting; }));
    if (c.withCards) {
      // The counts are cumulative, so one more than before means a card sent for the new output.
      EXPECT_TRUE(cards->WaitRunning(runningBefore + 1));
      EXPECT_TRUE(cards->Running().back());
      // Two more than before: one for the silence after the typed command, one for the silence
      // after its output.
      EXPECT_TRUE(cards->WaitWaiting(waitingBefore + 2));
    }
  }
}

TEST(Waiting, OutputWhileWaitingMakesTheSessionAndItsCardRunningAgain) {
  ManagerEnv env;
  auto cards = std::make_shared<RecordingCards>();
  env.Make({.FastWaiting = 20ms, .ConservativeWaiting = 20ms, .Cards = cards, .Runs = cards});
  auto rt = CreateRuntime(env);
  Viewer viewer(rt->Subscribe(false));
  const std::string flag = env.root() + "/go";
  // A job that prints only once the test lets it.
  ASSERT_FALSE(rt->WriteInput("(while [ ! -f '" + flag + "' ]; do sleep 0.01; done; echo later-$((2+3))) &\r"));
  ASSERT_TRUE(cards->WaitWaiting(1));
  // The shell's own lines (the echo, the job's number, the prompt) may come
  // apart by more than the short silence on a loaded machine, so the session
  // can go waiting and running again before it settles: count from there.
  ASSERT_TRUE(Eventually([&] { return rt->Snapshot().Status == SessionStatus::kWaiting; }));
  // Counted before the flag is created, so that cards caused by the job's output are sure to be
  // among the new ones.
  const size_t runningBefore = cards->Running().size();
  const size_t waitingBefore = cards->Waiting().size();

  std::ofstream(flag) << "";
  ASSERT_TRUE(viewer.WaitText("later-5"));
  ASSERT_TRUE(cards->WaitRunning(runningBefore + 1));
  EXPECT_TRUE(cards->Running().back());
  EXPECT_TRUE(cards->WaitWaiting(waitingBefore + 1));
}

TEST(Waiting, ChatInputWaitsWhileAYoungAgentSessionRuns) {
  ManagerEnv env;
  auto agents = std::make_shared<testing::roundkit::RecognisingAgents>();
  // The long delays keep the sessions from turning waiting by silence during the test.
  env.Make({.FastWaiting = kLong, .ConservativeWaiting = kLong, .Agents = agents});
  auto shell = CreateRuntime(env, "shell");
  EXPECT_FALSE(shell->ShouldQueueInputWhileRunning());

  auto rt = CreateRuntime(env, "agent");
  // Hands the command over directly instead of typing it, so no real agent has to be installed.
  // The assertion that follows checks that this was enough to put the session in agent mode.
  rt->RecordShellCommandForRecovery("claude");
  ASSERT_EQ(rt->Snapshot().LastMode, SessionMode::kAgent);
  // Created moments ago and running: chat input waits its turn.
  EXPECT_TRUE(rt->ShouldQueueInputWhileRunning());
}

TEST(RoundContent, TheRoundsTextComesFromTheHookOrTheCardEngine) {
  struct Case {
    const char* name;
    bool withCards;
    std::string lastInput;
    // Expected from the cached call and from the one with a fresh snapshot alike, since the screen
    // does not change between them.
    std::string cached;
    // Without the card engine the screen comes back trimmed; with it, the engine receives the
    // untrimmed screen and its "raw:" mark shows that it was used.
    std::string raw;
  };
  const std::vector<Case> cases = {
      {"without card engine nothing is selected", false, "echo hi", "", "$ screen"},
      {"the card engine picks and cleans the reply", true, "echo hi", "clean:picked reply", "raw:  $ screen \n"},
      {"the raw command is not cleaned", true, "/c", "picked reply", "raw:  $ screen \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerEnv env;
    auto cards = std::make_shared<RecordingCards>();
    ManagerOptions options;
    if (c.withCards) {
      options.Cards = cards;
      options.Runs = cards;
    }
    env.Make(options);
    auto rt = CreateRuntime(env);
    Renderer browser(rt, false);
    browser.SetScreen("  $ screen \n");
    // The last input decides about cleaning: after "/c" the picked reply is returned without the
    // "clean:" mark.
    ASSERT_FALSE(rt->WriteInput(c.lastInput + "\r"));
    EXPECT_EQ(rt->CurrentRoundRawContent(), c.raw);
    EXPECT_EQ(rt->CachedCurrentRoundContent(), c.cached);
    auto [text, fresh] = rt->CurrentRoundContentWithFreshSnapshot(kLong);
    // True because the renderer answered within the time allowed, so the text does not rest on an
    // older snapshot.
    EXPECT_TRUE(fresh);
    EXPECT_EQ(text, c.cached);
  }
}

TEST(RoundContent, TheDebugViewNamesWhatTheReplyIsPickedFrom) {
  ManagerEnv env;
  env.Make();
  auto rt = CreateRuntime(env);
  Renderer browser(rt, false);
  browser.SetSource(BufferSource("browser", 3));
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));
  // Enter falls between the two snapshots: the first becomes the round's previous one, the second
  // its current one.
  ASSERT_FALSE(rt->WriteInput("echo x\r"));
  // Only the number differs from the first source; it reappears below as the cursor line, 3 before
  // and 5 now.
  browser.SetSource(BufferSource("browser", 5));
  ASSERT_TRUE(rt->RequestFreshSnapshot(kLong));

  Json debug = rt->CurrentRoundDebug();
  std::vector<std::string> keys;
  for (auto it = debug.begin(); it != debug.end(); ++it) keys.push_back(it.key());
  // The comparison depends on order as well as names, so adding, renaming or moving a key in the
  // debug view fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"content", "current_snapshot", "current_source", "previous_snapshot",
                                            "previous_source", "last_input", "window_start_input",
                                            "anchor_allowed", "anchor_identity", "previous_guard_line",
                                            "current_guard_line", "previous_cursor_line", "current_cursor_line",
                                            "previous_snapshot_version", "current_snapshot_version"}));
  // One renderer, one continuous buffer: the reply may be cut by lines.
  EXPECT_EQ(debug["anchor_allowed"], true);
  EXPECT_EQ(debug["anchor_identity"], true);
  EXPECT_EQ(debug["previous_cursor_line"], 3);
  EXPECT_EQ(debug["current_cursor_line"], 5);
  EXPECT_EQ(debug["previous_snapshot_version"], 1);
  EXPECT_EQ(debug["current_snapshot_version"], 2);
}

}  // namespace
}  // namespace kivo::session
