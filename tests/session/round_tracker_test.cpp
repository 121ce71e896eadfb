// The round tracker on its own: a round's start, the version counters that
// make older work stale, the silence timer on the shared timer service, the
// chat input queue window and the waiting-delay choice it keeps.

#include "session/round_tracker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session/event_queue.h"

namespace kivo::session {
namespace {

using namespace std::chrono_literals;

// The fields follow from the two arguments, so starts made with different ones can be told apart
// field by field: version 3 gives 83 columns, version 9 gives 89. The responder is a new queue on
// each call, which makes it unique even for equal arguments.
RoundStart StartOf(const std::string& screen, int64_t version) {
  RoundStart s;
  s.screen = screen;
  s.source = "browser:" + screen;
  s.responder = std::make_shared<EventQueue>();
  s.cols = static_cast<uint16_t>(80 + version);
  s.version = version;
  return s;
}

// The responder is compared as a pointer: it has to be the same queue, not merely one with equal
// contents.
void ExpectStart(const RoundTracker& t, const RoundStart& want) {
  EXPECT_EQ(t.Start().screen, want.screen);
  EXPECT_EQ(t.Start().source, want.source);
  EXPECT_EQ(t.Start().responder, want.responder);
  EXPECT_EQ(t.Start().cols, want.cols);
  EXPECT_EQ(t.Start().version, want.version);
}

TEST(RoundTracker, ANewRoundResetsTheStartAndMakesEarlierWorkStale) {
  RoundTracker t;
  EXPECT_FALSE(t.Started());
  EXPECT_EQ(t.NotifyVersion(), 0);
  EXPECT_EQ(t.StateVersion(), 0);

  const RoundStart first = StartOf("$ ls", 3);
  t.Open(first);
  // The returned value is the notify version after the raise; the state version has to be read
  // separately.
  const int64_t firstNotify = t.RaiseVersions(StatusVersions::kStateAndNotify);  // the session's "running"
  const int64_t firstState = t.StateVersion();
  ASSERT_TRUE(t.Started());
  ExpectStart(t, first);
  EXPECT_TRUE(t.NotifyCurrent(firstNotify));

  // A renderer answers the next input's baseline request: it holds the round
  // until the next round opens.
  t.NoteInputBaseline(std::make_shared<EventQueue>(), true);
  EXPECT_TRUE(t.InputBaselineHeadless());

  const RoundStart second = StartOf("$ pwd", 9);
  t.Open(second);
  // This second raise moves both counters past the values saved in the first round, which is
  // enough to make firstNotify and firstState stale.
  t.RaiseVersions(StatusVersions::kStateAndNotify);
  ExpectStart(t, second);
  EXPECT_FALSE(t.InputBaselineHeadless());
  EXPECT_FALSE(t.NotifyCurrent(firstNotify));
  EXPECT_FALSE(t.StateUnchangedSince(firstState));
  EXPECT_TRUE(t.NotifyCurrent(t.NotifyVersion()));
}

TEST(RoundTracker, AnAbandonedRoundKeepsItsStartForComparisonOnly) {
  RoundTracker t;
  const RoundStart start = StartOf("$ claude", 4);
  t.Open(start);
  // Sets the headless mark first, so that the false after Abandon shows a reset and not a mark
  // that was never there.
  t.NoteInputBaseline(start.responder, true);

  t.Abandon();
  EXPECT_FALSE(t.Started());
  EXPECT_FALSE(t.InputBaselineHeadless());
  // No renderer owns a round that is given up; what it started from stays
  // what later snapshots are compared against.
  EXPECT_EQ(t.Start().responder, nullptr);
  EXPECT_EQ(t.Start().screen, start.screen);
  EXPECT_EQ(t.Start().source, start.source);
  EXPECT_EQ(t.Start().cols, start.cols);
  EXPECT_EQ(t.Start().version, start.version);
}

TEST(RoundTracker, TheRoundsOutputIsItsLatestBytesUntilTheNextRoundOpens) {
  RoundTracker t;
  // Bytes are accepted before a round has opened. They are here so that the empty output below
  // proves that Open drops them.
  t.AppendOutput("before any round ");
  t.Open(StartOf("$ ", 1));
  EXPECT_EQ(t.Output(), "") << "a round opens with no output of its own";

  t.AppendOutput("first ");
  t.AppendOutput("reply");
  EXPECT_EQ(t.Output(), "first reply");

  // A long reply keeps its end: that is where the agent's answer stands.
  const std::string head(kRoundReplyBytes, 'a');
  // This write alone reaches the limit, so the 11 bytes of "first reply" have to go. "END" then
  // displaces three more bytes, leaving kRoundReplyBytes - 3 times 'a' followed by "END".
  t.AppendOutput(head);
  t.AppendOutput("END");
  const std::string kept = t.Output();
  ASSERT_EQ(kept.size(), kRoundReplyBytes);
  EXPECT_EQ(kept.substr(kept.size() - 3), "END");
  EXPECT_EQ(kept.find("first"), std::string::npos);

  // Given up, the round still shows what it printed; a new round starts empty.
  t.Abandon();
  EXPECT_EQ(t.Output(), kept);
  t.Open(StartOf("$ ", 2));
  EXPECT_EQ(t.Output(), "");
}

TEST(RoundTracker, EachStatusChangeRaisesTheCountersItNames) {
  struct Case {
    const char* name;
    StatusVersions which;
    // How far each counter is expected to move on the raise under test.
    int64_t stateRaise;
    int64_t notifyRaise;
  };
  const std::vector<Case> cases = {
      {"none (the shell ended)", StatusVersions::kNone, 0, 0},
      {"notify only (output fell silent)", StatusVersions::kNotify, 0, 1},
      {"state and notify (input, output, a hook)", StatusVersions::kStateAndNotify, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTracker t;
    // Brings the counters to different values, state 1 and notify 2, so that a mix-up of the two
    // would show in the checks below.
    t.RaiseVersions(StatusVersions::kStateAndNotify);
    t.RaiseVersions(StatusVersions::kNotify);
    const int64_t state = t.StateVersion();
    const int64_t notify = t.NotifyVersion();
    // The notify version comes back even when it did not move: 2 for kNone, 3 for the other two
    // cases.
    EXPECT_EQ(t.RaiseVersions(c.which), notify + c.notifyRaise);
    EXPECT_EQ(t.StateVersion(), state + c.stateRaise);
    EXPECT_EQ(t.NotifyVersion(), notify + c.notifyRaise);
    // A saved version stays good exactly as long as its own counter stands still. With kNotify the
    // saved 2 is stale against 3, while the saved state 1 still holds.
    EXPECT_EQ(t.NotifyCurrent(notify), c.notifyRaise == 0);
    EXPECT_EQ(t.StateUnchangedSince(state), c.stateRaise == 0);
  }
}

TEST(RoundTracker, AStaleNotifyVersionIsRecognised) {
  RoundTracker t;
  const int64_t before = t.RaiseVersions(StatusVersions::kNotify);
  const int64_t current = t.RaiseVersions(StatusVersions::kStateAndNotify);
  // Versions are matched by equality, not by order: with the counter at 2, the values 1, 3 and 0
  // are all refused.
  EXPECT_FALSE(t.NotifyCurrent(before));
  EXPECT_TRUE(t.NotifyCurrent(current));
  EXPECT_FALSE(t.NotifyCurrent(current + 1));  // work from a version not yet reached
  EXPECT_FALSE(t.NotifyCurrent(0));
}

// The tracker as the session holds it: under one lock, with the timer's
// callback recording what it finds when it takes that lock.
struct SilenceRig {
  // Guards everything below, the tracker included. The callback takes it too, so a test must not
  // hold it while waiting for a fire by other means than the condition variable.
  std::mutex mu;
  std::condition_variable cv;
  RoundTracker t;
  int fires = 0;
  // An empty entry stands for a run that found a later arming already pending.
  std::vector<std::optional<int64_t>> found;  // SilenceFired() at each fire

  // The callback locks mu itself, so it must not run inside ArmSilence, which Arm calls with that
  // non-recursive mutex held.
  std::function<void()> Fire() {
    return [this] {
      std::lock_guard<std::mutex> lk(mu);
      ++fires;
      found.push_back(t.SilenceFired());
      cv.notify_all();
    };
  }
  void Arm(std::chrono::nanoseconds delay) {
    std::lock_guard<std::mutex> lk(mu);
    // A new callback is passed on each call, but a re-arm keeps the first one. That makes no
    // difference here, since both record into the same rig.
    t.ArmSilence(delay, Fire());
  }
  // Returns once at least n runs are recorded, so an extra run does not hang it; tests that need
  // an exact number check Fires() afterwards. The 30 seconds are only used up when a fire is
  // missing.
  bool WaitForFires(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, 30s, [&] { return fires >= n; });
  }
  int Fires() {
    std::lock_guard<std::mutex> lk(mu);
    return fires;
  }
};

TEST(RoundTracker, TheSilenceTimerFiresOnceWithTheStateItWasArmedIn) {
  SilenceRig rig;
  {
    std::lock_guard<std::mutex> lk(rig.mu);
    // Moves the state version to 1, so that the value found by the callback cannot be mistaken for
    // the initial 0.
    rig.t.RaiseVersions(StatusVersions::kStateAndNotify);
  }
  rig.Arm(20ms);
  ASSERT_TRUE(rig.WaitForFires(1));
  // Leaves room for a wrong second fire: more than seven times the armed delay.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(rig.Fires(), 1);
  // Taken only after Fires(), which locks the same mutex and would otherwise be entered with it
  // held.
  std::lock_guard<std::mutex> lk(rig.mu);
  ASSERT_EQ(rig.found.size(), 1u);
  EXPECT_EQ(rig.found[0], std::optional<int64_t>(1));
  EXPECT_TRUE(rig.t.StateUnchangedSince(*rig.found[0]));
}

TEST(RoundTracker, ARearmAfterAStateChangeDisarmsTheEarlierArming) {
  SilenceRig rig;
  // Armed in state 0 with a delay long enough that the re-arm below comes first.
  rig.Arm(300ms);
  int64_t armedFirst = 0;
  {
    std::lock_guard<std::mutex> lk(rig.mu);
    armedFirst = rig.t.StateVersion();
    rig.t.RaiseVersions(StatusVersions::kStateAndNotify);
    // Output in the new state puts the same timer off and notes that state.
    rig.t.ArmSilence(20ms, [] { ADD_FAILURE() << "a re-arm keeps the first callback"; });
  }
  ASSERT_TRUE(rig.WaitForFires(1));
  std::this_thread::sleep_for(400ms);  // past the first arming's delay
  EXPECT_EQ(rig.Fires(), 1);
  std::lock_guard<std::mutex> lk(rig.mu);
  ASSERT_EQ(rig.found.size(), 1u);
  ASSERT_TRUE(rig.found[0].has_value());
  // The run reports the state of the later arming, 0 + 1 = 1, although the callback itself came
  // from the first.
  EXPECT_EQ(*rig.found[0], armedFirst + 1);
  EXPECT_FALSE(rig.t.StateUnchangedSince(armedFirst));
}

TEST(RoundTracker, AFireThatWasArmedAgainIsNotTheOneThatCounts) {
  SilenceRig rig;
  rig.Arm(1ms);
  ASSERT_TRUE(rig.WaitForFires(1));
  // Output after the run re-arms the same timer: its callback runs again,
  // with the state of the later arming.
  {
    std::lock_guard<std::mutex> lk(rig.mu);
    rig.t.RaiseVersions(StatusVersions::kStateAndNotify);
  }
  rig.Arm(1ms);
  ASSERT_TRUE(rig.WaitForFires(2));
  std::lock_guard<std::mutex> lk(rig.mu);
  EXPECT_EQ(rig.found[0], std::optional<int64_t>(0));
  EXPECT_EQ(rig.found[1], std::optional<int64_t>(1));
  // A run that takes the lock only after the next arming finds nothing to do.
  rig.t.ArmSilence(30s, [] { ADD_FAILURE() << "a re-arm keeps the first callback"; });
  // Called directly in place of a late callback: the 30 second arming is pending, so this run is
  // not the one that counts.
  EXPECT_EQ(rig.t.SilenceFired(), std::nullopt);
  rig.t.StopSilence();
  // With nothing pending any more, the state of the last arming, 1, is reported again. A stop by
  // itself therefore does not turn SilenceFired into an empty result.
  EXPECT_EQ(rig.t.SilenceFired(), std::optional<int64_t>(1));
}

TEST(RoundTracker, AStoppedSilenceTimerNeverFires) {
  SilenceRig rig;
  {
    std::lock_guard<std::mutex> lk(rig.mu);
    // Arming and stopping happen under one hold of the lock, so the callback cannot record a run
    // between them.
    rig.t.ArmSilence(200ms, rig.Fire());
    rig.t.StopSilence();
  }
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.Fires(), 0);
}

TEST(RoundTracker, ChatInputQueuesOnlyWithinItsWindow) {
  const TimePoint now = Now();
  struct Case {
    const char* name;
    TimePoint until;
    bool queued;
  };
  const std::vector<Case> cases = {
      {"no window", TimePoint{}, false},
      {"window still open", now + 5s, true},
      {"window ends now", now, false},
      {"window closed", now - 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTracker t;
    EXPECT_FALSE(t.InputQueuedAt(now));
    t.QueueInputUntil(c.until);
    // The end of the window is exclusive: input at exactly that time is no longer queued, and a
    // default TimePoint counts as no window.
    EXPECT_EQ(t.InputQueuedAt(now), c.queued);
  }
}

TEST(RoundTracker, TheDelayChoiceIsKeptUntilWhatItReadChanges) {
  struct Case {
    const char* name;
    // Changes the tracker or the reading after a choice was noted. The input string is passed by
    // reference so that a case can replace the text along with the reading.
    std::function<void(RoundTracker&, DelayReading&, std::string& input)> change;
    bool known;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](RoundTracker&, DelayReading&, std::string&) {}, true},
      {"a counter the choice does not read", [](RoundTracker& t, DelayReading&,
                                                 std::string&) { t.RaiseVersions(StatusVersions::kNone); },
       true},
      {"a newer visible snapshot", [](RoundTracker&, DelayReading& r, std::string&) { ++r.visibleVersion; }, false},
      {"another base screen", [](RoundTracker&, DelayReading& r, std::string&) { r.baseSize += 1; }, false},
      {"another last input",
       [](RoundTracker&, DelayReading& r, std::string& input) {
         input = "git status";
         r.lastInput = input;
       },
       false},
      {"another window input", [](RoundTracker&, DelayReading& r, std::string&) { r.windowInput = "earlier"; },
       false},
      {"a new notify version", [](RoundTracker& t, DelayReading&,
                                  std::string&) { t.RaiseVersions(StatusVersions::kNotify); },
       false},
      {"a new round", [](RoundTracker& t, DelayReading&, std::string&) { t.Open(StartOf("$ ls", 7)); }, false},
      {"the round given up", [](RoundTracker& t, DelayReading&, std::string&) { t.Abandon(); }, false},
  };
  // Running both choices rules out a tracker that would return a fixed answer.
  for (const bool conservative : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (conservative ? " (conservative)" : " (fast)"));
      RoundTracker t;
      t.Open(StartOf("$ make", 2));
      std::string input = "make test";
      DelayReading r{5, 120, input, ""};
      EXPECT_EQ(t.KnownDelayChoice(r), std::nullopt);  // nothing chosen yet
      t.NoteDelayChoice(r, conservative);
      c.change(t, r, input);
      if (c.known) {
        EXPECT_EQ(t.KnownDelayChoice(r), std::optional<bool>(conservative));
      } else {
        EXPECT_EQ(t.KnownDelayChoice(r), std::nullopt);
        // Notes the opposite choice for the changed reading, so the hit that follows cannot come
        // from the earlier note.
        t.NoteDelayChoice(r, !conservative);
        EXPECT_EQ(t.KnownDelayChoice(r), std::optional<bool>(!conservative));
      }
    }
  }
}

}  // namespace
}  // namespace kivo::session
