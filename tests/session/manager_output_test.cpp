// Output stream, subscribers and session end, with real shells and the real store.

#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "session/byte_tail.h"
#include "session/event_queue.h"
#include "screen/terminal_controls.h"
#include "manager_test_support.h"

namespace kivo::session {
namespace {

using testing::Eventually;
using testing::Marker;
using testing::MarkerCommand;
using testing::ManagerEnv;
using testing::Viewer;

std::shared_ptr<RuntimeSession> Create(ManagerEnv& env, const std::string& name = "work") {
  auto reply = env.manager->CreateSession(Context::Background(), name);
  EXPECT_FALSE(reply.err) << reply.err.message();
  auto rt = env.manager->GetRuntime(reply.session.ID);
  EXPECT_NE(rt, nullptr);
  return rt;
}

std::string StoredOutput(ManagerEnv& env, const std::string& id) {
  auto out = env.store->Output(Context::Background(), id);
  EXPECT_TRUE(out.ok());
  return out ? *out : "";
}

TEST(ManagerOutput, TypedCommandReachesViewerBufferAndStore) {
  ManagerEnv env;
  env.Make();
  auto rt = Create(env);
  Viewer viewer(rt->Subscribe(false));
  ASSERT_FALSE(rt->WriteInput(MarkerCommand("out", 40, 2)));
  ASSERT_TRUE(viewer.WaitText(Marker("out", 40, 2)));
  EXPECT_NE(rt->OutputSnapshot().find(Marker("out", 40, 2)), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return StoredOutput(env, rt->ID()).find(Marker("out", 40, 2)) != std::string::npos; }));

  // The stored record counts every byte the shell wrote.
  ASSERT_TRUE(Eventually([&] {
    auto s = env.store->GetSession(Context::Background(), rt->ID());
    return s && s->found && s->value.HistorySize == static_cast<int64_t>(StoredOutput(env, rt->ID()).size());
  }));
  // Chunks are numbered from 0 without gaps.
  auto seqs = testing::StoredSeqs(env.dbPath(), rt->ID());
  ASSERT_FALSE(seqs.empty());
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], static_cast<int64_t>(i));
}

TEST(ManagerOutput, MemoryKeepsTheLastMebibyteWhileTheStoreKeepsEverything) {
  ManagerEnv env;
  env.Make();
  auto rt = Create(env);
  Viewer viewer(rt->Subscribe(false));
  // 2 MiB of output, then a marker that ends it.
  ASSERT_FALSE(rt->WriteInput("head -c 2097152 /dev/zero | tr '\\0' x; " + MarkerCommand("big", 1, 1)));
  ASSERT_TRUE(viewer.WaitText(Marker("big", 1, 1)));
  ASSERT_TRUE(Eventually([&] {
    std::string stored = StoredOutput(env, rt->ID());
    std::string mem = rt->OutputSnapshot();
    return mem.size() == kOutputTailBytes && stored.size() >= mem.size() &&
           stored.compare(stored.size() - mem.size(), mem.size(), mem) == 0;
  }));
  EXPECT_GT(StoredOutput(env, rt->ID()).size(), size_t{2097152});
}

TEST(ManagerOutput, AViewerThatDoesNotReadOverflowsButNeverHoldsTheShell) {
  ManagerEnv env;
  env.Make();
  auto rt = Create(env);
  auto idle = rt->Subscribe(false);
  // More than the queue and its backlog can hold.
  ASSERT_FALSE(rt->WriteInput("head -c 7200000 /dev/zero | tr '\\0' y; echo; " + MarkerCommand("flood", 2, 3)));
  ASSERT_TRUE(Eventually([&] { return rt->OutputSnapshot().find(Marker("flood", 2, 3)) != std::string::npos; }));
  EXPECT_EQ(idle->Queue()->Size(), kSubscriberQueueCapacity);
  EXPECT_GT(idle->Queue()->Dropped(), 0u);
  EXPECT_TRUE(idle->Queue()->Overflowed());
  EXPECT_EQ(idle->Queue()->BacklogBytes(), 0u) << "an overflowed backlog is let go";
  EXPECT_FALSE(idle->Queue()->Closed());
}

// Events that wait in the backlog come out in the order they happened, of
// whatever kind, and none is lost while the backlog has room.
TEST(ManagerOutput, TheBacklogKeepsEveryEventInOrder) {
  struct Case {
    int before_lines;  // 1000-byte lines before the size change
    int after_lines;   // and after it
  };
  const std::vector<Case> cases = {{200, 200}, {1500, 300}, {100, 2000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.before_lines) + "+" + std::to_string(c.after_lines));
    ManagerEnv env;
    env.Make();
    auto rt = Create(env);
    auto browser = rt->Subscribe(false);
    auto behind = rt->Subscribe(true);
    auto flood = [&](const std::string& tag, int lines, int b) {
      ASSERT_FALSE(rt->WriteInput("awk -v n=" + std::to_string(lines) +
                                  " 'BEGIN{p=sprintf(\"%992s\",\"\"); gsub(/ /,\"z\",p); for(i=1;i<=n;i++) printf \"" +
                                  tag + "%06d%s\\n\", i, p}'; " + MarkerCommand(tag + "-end", 1, b)));
      ASSERT_TRUE(Eventually([&] { return rt->OutputSnapshot().find(Marker(tag + "-end", 1, b)) != std::string::npos; }));
    };
    flood("QA", c.before_lines, 1);
    ASSERT_FALSE(rt->ResizeFrom(100, 30, browser->Queue()));
    flood("QB", c.after_lines, 2);
    EXPECT_GT(behind->Queue()->BacklogBytes(), 0u) << "the flood went past the queue";
    EXPECT_FALSE(behind->Queue()->Overflowed());
    std::string before, after;
    int resizes = 0;
    while (auto ev = behind->Queue()->TryPop()) {
      if (ev->Type == kEventTerminalResize) {
        ++resizes;
        EXPECT_EQ(ev->Cols, 100);
      } else if (ev->Type == kEventOutput) {
        (resizes == 0 ? before : after) += ev->Data;
      }
    }
    EXPECT_EQ(resizes, 1);
    auto lines = [](const std::string& out, const std::string& tag, int n) {
      std::string all;
      for (int i = 1; i <= n; ++i) {
        char num[16];
        std::snprintf(num, sizeof num, "%06d", i);
        all += tag + num + std::string(992, 'z') + "\r\n";
      }
      return out.find(all) != std::string::npos;
    };
    EXPECT_TRUE(lines(before, "QA", c.before_lines));
    EXPECT_NE(before.find(Marker("QA-end", 1, 1)), std::string::npos);
    EXPECT_EQ(before.find("QB000001"), std::string::npos);
    EXPECT_TRUE(lines(after, "QB", c.after_lines));
  }
}

TEST(ManagerOutput, ResizeFollowsTheActiveBrowserAndIsToldToHeadlessViewers) {
  ManagerEnv env;
  env.Make();
  auto rt = Create(env);
  auto browser = rt->Subscribe(false);
  auto headless = rt->Subscribe(true);
  Viewer watcher(rt->Subscribe(false));

  EXPECT_EQ(rt->TerminalSize(), std::make_pair(uint16_t{120}, uint16_t{36}));
  EXPECT_FALSE(rt->ResizeFrom(79, 30, browser->Queue())) << "too narrow: ignored";
  EXPECT_FALSE(rt->ResizeFrom(100, 40, headless->Queue())) << "the headless renderer follows, never leads";
  EXPECT_FALSE(rt->ResizeFrom(120, 36, browser->Queue())) << "same size: nothing to do";
  auto other = std::make_shared<EventQueue>();
  EXPECT_FALSE(rt->ResizeFrom(130, 40, other)) << "not a subscriber";
  // Output events keep arriving; only resizes count here.
  auto resizes = [](const std::shared_ptr<Subscription>& sub) {
    std::vector<RuntimeEvent> out;
    while (auto e = sub->Queue()->TryPop()) {
      if (e->Type == kEventTerminalResize) out.push_back(*e);
    }
    return out;
  };
  EXPECT_TRUE(resizes(headless).empty());
  EXPECT_EQ(rt->TerminalSize(), std::make_pair(uint16_t{120}, uint16_t{36}));

  ASSERT_FALSE(rt->ResizeFrom(100, 30, browser->Queue()));
  EXPECT_EQ(rt->TerminalSize(), std::make_pair(uint16_t{100}, uint16_t{30}));
  auto told = resizes(headless);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Cols, 100);
  EXPECT_EQ(told[0].Rows, 30);
  // Browser viewers are not told; the shell sees the new size.
  EXPECT_TRUE(resizes(browser).empty());
  ASSERT_FALSE(rt->WriteInput("echo size=$(stty size | tr ' ' x)\r"));
  ASSERT_TRUE(watcher.WaitText("size=30x100"));
}

struct ExitCase {
  std::string command;
  SessionStatus status;
  int code;
};

TEST(ManagerOutput, ShellEndLeavesTheRegistryClosesViewersAndStoresTheStatus) {
  const std::vector<ExitCase> cases = {
      {"exit\r", SessionStatus::kExited, 0},
      {"exit 3\r", SessionStatus::kFailed, 3},
      {"kill -9 $$\r", SessionStatus::kFailed, -1},
  };
  for (const auto& c : cases) {
    ManagerEnv env;
    env.Make();
    auto rt = Create(env);
    const std::string id = rt->ID();
    Viewer viewer(rt->Subscribe(false));
    ASSERT_FALSE(rt->WriteInput(c.command));
    ASSERT_TRUE(env.ended.WaitFor(id)) << c.command;
    EXPECT_TRUE(viewer.WaitClosed()) << c.command;
    EXPECT_EQ(env.manager->GetRuntime(id), nullptr);
    // The end of the shell is shown: viewers, the tail and the store end with
    // the closing text, one chunk of its own.
    const std::string closing = "\r\n[terminal closed]\r\n";
    auto events = viewer.Events();
    ASSERT_FALSE(events.empty()) << c.command;
    EXPECT_EQ(events.back().Data, closing) << c.command;
    EXPECT_TRUE(rt->OutputSnapshot().ends_with(closing)) << c.command;
    auto storedOutput = env.store->Output(Context::Background(), id);
    ASSERT_TRUE(storedOutput.ok());
    EXPECT_TRUE(storedOutput->ends_with(closing)) << c.command;

    auto stored = env.store->GetSession(Context::Background(), id);
    ASSERT_TRUE(stored && stored->found);
    EXPECT_EQ(stored->value.Status, c.status) << c.command;
    ASSERT_TRUE(stored->value.ExitCode.has_value());
    EXPECT_EQ(*stored->value.ExitCode, c.code) << c.command;
    EXPECT_FALSE(stored->value.Live);

    EXPECT_TRUE(rt->WriteInput("echo late\r").Is(ErrClosedPipe()));
    EXPECT_TRUE(rt->Resize(100, 30).Is(ErrClosedPipe()));
    auto late = rt->Subscribe(false);
    EXPECT_TRUE(late->Queue()->Closed()) << "a subscription to an ended session comes closed";
    late->Unsubscribe();
    viewer.sub().Unsubscribe();  // after the end: nothing

    rt->AwaitExit();
    EXPECT_EQ(env.ended.Count(id), 1);
    EXPECT_TRUE(testing::ZombieChildren().empty());
  }
}

// A wait that fails without an exit status (the shell was reaped by
// someone else) is not a signal: the session fails with exit code 1.
TEST(ManagerOutput, AWaitThatFailsWithoutAStatusEndsTheSessionWithCodeOne) {
  ManagerEnv env;
  env.launcher->reapedElsewhere = true;
  env.Make();
  auto rt = Create(env);
  const std::string id = rt->ID();
  ASSERT_FALSE(rt->WriteInput("exit 4\r"));
  ASSERT_TRUE(env.ended.WaitFor(id));
  auto stored = env.store->GetSession(Context::Background(), id);
  ASSERT_TRUE(stored && stored->found);
  EXPECT_EQ(stored->value.Status, SessionStatus::kFailed);
  ASSERT_TRUE(stored->value.ExitCode.has_value());
  EXPECT_EQ(*stored->value.ExitCode, 1);
}

// The end of the service hangs every shell up; one that ignores the hang-up
// (here: busy in a foreground job that inherited the ignored SIGHUP) is killed
// with its process group once the wait is over, so the shutdown ends.
TEST(ManagerOutput, ShutdownKillsAShellThatIgnoresTheHangUp) {
  ManagerEnv env;
  env.Make({.ShutdownHangupWait = std::chrono::milliseconds(200)});
  auto rt = Create(env);
  const std::string id = rt->ID();
  Viewer viewer(rt->Subscribe(false));
  ASSERT_FALSE(rt->WriteInput("trap '' HUP; sh -c 'echo job-$((40+2)); exec sleep 600'\r"));
  ASSERT_TRUE(viewer.WaitText("job-42"));
  const pid_t shell = env.launcher->PidAt(0);

  auto done = std::async(std::launch::async, [&] { env.manager->Shutdown(); });
  ASSERT_EQ(done.wait_for(testing::kPatience), std::future_status::ready) << "the shutdown never ended";
  EXPECT_TRUE(testing::ProcessGone(shell));
  EXPECT_TRUE(testing::ZombieChildren().empty());
  // Killed for the end of the service, the session stays live for its revival.
  auto stored = env.store->GetSession(Context::Background(), id);
  ASSERT_TRUE(stored && stored->found);
  EXPECT_TRUE(stored->value.Live);
  EXPECT_EQ(env.ended.Count(id), 0);
}

// The last words of a shell are kept: its end waits for the terminal to be
// read out, and for no longer than the drain limit when a background job
// keeps the terminal open.
TEST(ManagerOutput, OutputJustBeforeTheShellEndsIsKept) {
  for (bool lingeringJob : {false, true}) {
    ManagerEnv env;
    env.Make({.ExitOutputDrain = std::chrono::milliseconds(50)});
    auto rt = Create(env);
    const std::string id = rt->ID();
    std::string line = MarkerCommand("bye", 6, 1) + "exit\r";
    if (lingeringJob) line = "sleep 5 & " + line;
    ASSERT_FALSE(rt->WriteInput(line));
    ASSERT_TRUE(env.ended.WaitFor(id));
    EXPECT_NE(rt->OutputSnapshot().find(Marker("bye", 6, 1)), std::string::npos) << lingeringJob;
    auto stored = env.store->Output(Context::Background(), id);
    ASSERT_TRUE(stored.ok());
    EXPECT_NE(stored->find(Marker("bye", 6, 1)), std::string::npos) << lingeringJob;
    auto rec = env.store->GetSession(Context::Background(), id);
    ASSERT_TRUE(rec && rec->found);
    EXPECT_EQ(rec->value.Status, SessionStatus::kExited) << lingeringJob;
  }
}

TEST(ManagerOutput, UnsubscribeClosesTheQueueOnce) {
  ManagerEnv env;
  env.Make();
  auto rt = Create(env);
  auto sub = rt->Subscribe(false);
  Viewer other(rt->Subscribe(false));
  sub->Unsubscribe();
  sub->Unsubscribe();
  EXPECT_TRUE(sub->Queue()->Closed());
  ASSERT_FALSE(rt->WriteInput(MarkerCommand("after", 3, 4)));
  ASSERT_TRUE(other.WaitText(Marker("after", 3, 4)));
  while (auto ev = sub->Queue()->TryPop()) EXPECT_EQ(ev->Data.find(Marker("after", 3, 4)), std::string::npos);
}

TEST(ManagerOutput, DeleteClosesTheShellRunsTheHookOnceAndLeavesNoZombie) {
  ManagerEnv env;
  env.Make();
  auto rt = Create(env);
  const std::string id = rt->ID();
  Viewer viewer(rt->Subscribe(false));
  ASSERT_FALSE(env.manager->DeleteSession(Context::Background(), id));
  EXPECT_TRUE(viewer.WaitClosed());
  EXPECT_EQ(env.ended.Count(id), 1);
  rt->AwaitExit();
  EXPECT_EQ(env.ended.Count(id), 1) << "the shell's own end after Close does not signal again";
  EXPECT_TRUE(testing::ZombieChildren().empty());
  auto stored = env.store->GetSession(Context::Background(), id);
  ASSERT_TRUE(stored.ok());
  EXPECT_FALSE(stored->found);
}

TEST(ManagerOutput, TwoCtrlCInOneWriteLeaveAgentMode) {
  ManagerEnv env;
  env.Make();
  env.manager->SetAgentConfig({"sleeper", "Sleeper", "custom", "echo ready-$((1+1)); sleep 600"}, {});
  auto rt = Create(env);
  ASSERT_EQ(rt->Snapshot().LastMode, SessionMode::kAgent);
  // Ctrl-C before the shell has set up its signal handling would end the shell itself.
  ASSERT_TRUE(Eventually([&] { return rt->OutputSnapshot().find("ready-2") != std::string::npos; }));
  ASSERT_FALSE(rt->WriteInput("\x03"));
  ASSERT_FALSE(rt->WriteInput("\x03"));
  EXPECT_EQ(rt->Snapshot().LastMode, SessionMode::kAgent) << "two writes of one Ctrl-C each are not an exit";
  Error err = rt->WriteInput("\x03\x03");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rt->Snapshot().LastMode, SessionMode::kShell);
  ASSERT_TRUE(Eventually([&] {
    auto s = env.store->GetSession(Context::Background(), rt->ID());
    return s && s->found && s->value.LastMode == SessionMode::kShell;
  }));
}

// A dead shell is never stored back as live, however its last output and its
// end interleave on their way to the store.
TEST(ManagerOutput, TheStoredRecordOfAnEndedShellStaysEnded) {
  ManagerEnv env;
  env.Make();
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto rt = Create(env, "busy-" + std::to_string(i));
    ids.push_back(rt->ID());
    ASSERT_FALSE(rt->WriteInput("for i in $(seq 1 3000); do echo spam; done & sleep 0.05; kill -9 $$\r"));
  }
  for (const auto& id : ids) ASSERT_TRUE(env.ended.WaitFor(id));
  env.Reset();
  for (const auto& id : ids) {
    auto s = env.store->GetSession(Context::Background(), id);
    ASSERT_TRUE(s && s->found);
    EXPECT_FALSE(s->value.Live) << id;
    EXPECT_EQ(s->value.Status, SessionStatus::kFailed) << id;
  }
}

TEST(ByteTail, KeepsExactlyTheLastBytes) {
  struct Case {
    size_t capacity;
    std::vector<size_t> appends;
  };
  const std::vector<Case> cases = {
      {8, {3}}, {8, {8}}, {8, {3, 5}}, {8, {5, 5}}, {8, {7, 7, 7}}, {8, {20}}, {8, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {8, {3, 12, 2}},
  };
  for (const auto& c : cases) {
    ByteTail tail(c.capacity);
    std::string all;
    char next = 'a';
    for (size_t n : c.appends) {
      std::string chunk;
      for (size_t i = 0; i < n; ++i) chunk.push_back(next = static_cast<char>(next == 'z' ? 'a' : next + 1));
      tail.Append(chunk);
      all += chunk;
      std::string want = all.size() > c.capacity ? all.substr(all.size() - c.capacity) : all;
      EXPECT_EQ(tail.Str(), want);
      EXPECT_EQ(tail.Size(), want.size());
    }
  }
}

// A snapshot keeps showing the bytes of its moment while the tail goes on,
// also once the segments it holds have been dropped from the tail.
TEST(ByteTail, ASnapshotStaysAsTakenWhileTheTailGrows) {
  const std::vector<size_t> capacities = {16, 1000, 1 << 20};
  for (size_t cap : capacities) {
    ByteTail tail(cap);
    std::string all;
    std::vector<std::pair<ByteTail::Snapshot, std::string>> taken;
    for (int i = 0; i < 300; ++i) {
      std::string chunk(static_cast<size_t>(1 + (i * 37) % 9000), static_cast<char>('a' + i % 26));
      tail.Append(chunk);
      all += chunk;
      if (all.size() > cap) all.erase(0, all.size() - cap);
      if (i % 50 == 0) taken.emplace_back(tail.Take(), all);
    }
    EXPECT_EQ(tail.Str(), all) << cap;
    for (const auto& [snap, want] : taken) {
      EXPECT_EQ(snap.Size(), want.size()) << cap;
      EXPECT_EQ(snap.Str(), want) << cap;
    }
  }
}

// Every viewer of a session sends the same tail: its snapshots read the
// tail's own segments in place, never a copy of them.
TEST(ByteTail, SnapshotsShareTheTailsBytesInPlace) {
  ByteTail tail(1 << 20);
  std::string all;
  for (int i = 0; i < 40; ++i) {
    std::string chunk(50000, static_cast<char>('a' + i % 26));
    tail.Append(chunk);
    all += chunk;
  }
  all.erase(0, all.size() - (1 << 20));
  const ByteTail::Snapshot first = tail.Take();
  const ByteTail::Snapshot second = tail.Take();
  const std::vector<std::string_view> a = first.Views(), b = second.Views();
  ASSERT_EQ(a.size(), b.size());
  std::string joined;
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].data(), b[i].data()) << i;
    EXPECT_EQ(a[i].size(), b[i].size()) << i;
    joined += a[i];
  }
  EXPECT_EQ(joined, all);
  // Later output leaves the views of a snapshot as they were.
  tail.Append(std::string(300000, '!'));
  std::string again;
  for (std::string_view v : first.Views()) again += v;
  EXPECT_EQ(again, all);
}

TEST(EventQueue, ABacklogTakesWhatTheQueueCannotUntilItOverflows) {
  EventQueue q(2, 3 * (100 + 64));
  auto ev = [](char c) {
    RuntimeEvent e;
    e.Data = std::string(100, c);
    return e;
  };
  int wakes = 0;
  q.SetWaker([&] { ++wakes; });
  EXPECT_FALSE(q.TryPopOrArm().has_value());
  for (char c : std::string("abcde")) EXPECT_TRUE(q.TryPush(ev(c))) << c;
  EXPECT_EQ(wakes, 1) << "woken once, by the first event";
  EXPECT_EQ(q.Size(), 5u);
  EXPECT_EQ(q.BacklogBytes(), 3u * 164);
  EXPECT_EQ(q.TryPop()->Data[0], 'a');
  EXPECT_EQ(q.BacklogBytes(), 2u * 164) << "the backlog's first event moved up";
  EXPECT_TRUE(q.TryPush(ev('f')));
  EXPECT_FALSE(q.TryPush(ev('g'))) << "past the backlog: overflow";
  EXPECT_TRUE(q.Overflowed());
  EXPECT_EQ(wakes, 2) << "an overflow is told at once";
  EXPECT_FALSE(q.TryPush(ev('h')));
  EXPECT_EQ(q.Dropped(), 2u);
  EXPECT_EQ(q.BacklogBytes(), 0u);
  std::string left;
  while (auto e = q.TryPop()) left += e->Data[0];
  EXPECT_EQ(left, "bc") << "the queue keeps a gapless start";
  q.SetWaker(nullptr);
  q.Close();
  EXPECT_EQ(wakes, 2);
}

// A flood's output wakes its consumer once per batch: a held push leaves the
// waker owed until a batch has gathered, WakeOwed or an ordinary push pays it,
// and what the consumer takes on its own clears it.
TEST(EventQueue, AFloodsPushesWakeTheConsumerOncePerBatch) {
  auto ev = [](size_t n) {
    RuntimeEvent e;
    e.Data = std::string(n, 'x');
    return e;
  };
  const size_t quarter = kWakeBatchBytes / 4;
  struct Case {
    const char* what;
    std::function<void(EventQueue&)> after;  // after three held pushes of a quarter batch
    int wakes;
  };
  const std::vector<Case> cases = {
      {"three quarters of a batch stay unwoken", [](EventQueue&) {}, 0},
      {"a fourth quarter completes the batch",
       [&](EventQueue& q) {
         bool owed = true;
         EXPECT_TRUE(q.TryPushHoldingWake(ev(quarter + 3), owed));
         EXPECT_FALSE(owed);
       },
       1},
      {"WakeOwed pays the owed wake once",
       [](EventQueue& q) {
         q.WakeOwed();
         q.WakeOwed();
       },
       1},
      {"an ordinary push wakes at once", [&](EventQueue& q) { EXPECT_TRUE(q.TryPush(ev(1))); }, 1},
      {"the consumer's own take leaves nothing owed",
       [](EventQueue& q) {
         while (q.TryPopOrArm()) {
         }
         q.WakeOwed();
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventQueue q(kSubscriberQueueCapacity, kSubscriberBacklogBytes);
    int wakes = 0;
    q.SetWaker([&] { ++wakes; });
    EXPECT_FALSE(q.TryPopOrArm().has_value());
    for (int i = 0; i < 3; ++i) {
      bool owed = false;
      EXPECT_TRUE(q.TryPushHoldingWake(ev(quarter - 1), owed));
      EXPECT_TRUE(owed);
    }
    c.after(q);
    EXPECT_EQ(wakes, c.wakes);
    q.SetWaker(nullptr);
  }
}

TEST(EventQueue, NonBlockingSendsAndAClosedQueueDrains) {
  EventQueue q(2);
  RuntimeEvent a;
  a.Data = "a";
  RuntimeEvent b;
  b.Data = "b";
  EXPECT_TRUE(q.TryPush(a));
  EXPECT_TRUE(q.TryPush(b));
  EXPECT_FALSE(q.TryPush(a)) << "full: dropped";
  EXPECT_EQ(q.Dropped(), 1u);
  q.Close();
  EXPECT_FALSE(q.TryPush(a));
  EXPECT_EQ(q.Pop()->Data, "a");
  EXPECT_EQ(q.Pop()->Data, "b");
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(Renderable, OnlyVisibleCharactersCount) {
  struct Case {
    std::string bytes;
    bool renderable;
  };
  const std::vector<Case> cases = {
      {"\x1b[2J\x1b[H \r\n\t", false},
      {"\x1b]0;title\x07   ", false},
      {"a\b", false},
      {"\xc3\xa9\b", false},
      {"\xe2\x80\x83\xe3\x80\x80", false},  // em space, ideographic space
      {"\x1b[31mX\x1b[0m", true},
      {"\x1b]0;unterminated title x", false},
      {"\xff", true},
      {"\x1b", false},
      {"\x1bZy", true},
  };
  for (const auto& c : cases) EXPECT_EQ(screen::HasRenderableContent(c.bytes), c.renderable) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace kivo::session
