// Auto refresh on its own: the switch and the card it binds, the loop's tick
// decisions (a stale or closed signal, an ended session, a session that waits
// or has no card bound), the one refresh after a manual one, and the loop
// threads it owns: a replaced loop is not waited for, the last is joined, and
// a loop that drops the last owner ends without joining itself.

#include "cards/auto_refresh.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kivo::cards {
namespace {

using namespace std::chrono_literals;
using Kind = AutoRefresh::Tick::Kind;

// Frozen ids as the session's card state knows them.
std::function<bool(std::string_view)> FrozenAmong(std::set<std::string> ids) {
  // The lambda owns the set, so it stays valid after the call that made it. The id is turned into
  // a string because this set cannot be searched with a string_view.
  return [ids = std::move(ids)](std::string_view id) { return ids.count(std::string(id)) > 0; };
}

TEST(AutoRefreshState, TheDelayIsTheIntervalOrFiveSeconds) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::chrono::nanoseconds want;
  };
  // Any positive interval is taken as it is, even 1ns; zero and negative ones give five seconds.
  const std::vector<Case> cases = {{250ms, 250ms}, {1ns, 1ns}, {0ns, 5s}, {-3s, 5s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval.count());
    EXPECT_EQ(AutoRefreshDelay(c.interval), c.want);
  }
}

// One switch goes through all steps in order, so each step starts from the state the one before it
// left and the order of the list matters.
TEST(AutoRefreshState, TheSwitchTogglesForTheCardAskedOrTheCurrentOne) {
  AutoRefresh ar;
  // The signal of the loop that runs before a step, empty while the switch is off.
  std::shared_ptr<OneShotSignal> previous;
  struct Step {
    const char* name;
    bool notifying;
    std::string asked;
    std::string current;
    std::set<std::string> frozen;
    std::string error;  // empty: the toggle succeeds
    bool enabled;       // the switch afterwards
    std::string bound;  // the card bound afterwards
  };
  // Switching off needs no card, so om_9 is ignored there. When switching on, a card named in the
  // request goes before the current one, and only the chosen card is tested for being frozen.
  const std::vector<Step> steps = {
      {"not notifying", false, "om_1", "om_1", {}, "notification is not enabled", false, ""},
      {"no card at all", true, "  ", "\t", {}, "notification message is not available", false, ""},
      {"the current card is frozen", true, "", "om_1", {"om_1"}, "notification message is frozen", false, ""},
      {"on for the current card, trimmed", true, " ", " om_1 ", {}, "", true, "om_1"},
      {"a refusal leaves it on", true, "om_2", "om_1", {"om_2"}, "notification message is frozen", true, "om_1"},
      {"not notifying leaves it on", false, "", "om_1", {}, "notification is not enabled", true, "om_1"},
      {"off, though another card is named", true, "om_9", "om_1", {}, "", false, ""},
      {"on for the card asked over the current one", true, " om_9 ", "om_1", {"om_1"}, "", true, "om_9"},
      {"off again", true, "", "om_1", {}, "", false, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Taken before the toggle, since a refusal is compared with the earlier state and not with a
    // fixed value.
    const bool wasLooping = ar.Looping();
    auto got = ar.Toggle(step.notifying, step.asked, step.current, FrozenAmong(step.frozen));
    if (!step.error.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), step.error);
      EXPECT_EQ(ar.Looping(), wasLooping) << "a refusal keeps the loop as it was";
      if (previous) {
        // A refusal must not end a loop that is running, so its signal stays open.
        EXPECT_FALSE(previous->Closed());
      }
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->enabled, step.enabled);
      EXPECT_EQ(got->loop != nullptr, step.enabled) << "a new loop starts only when switched on";
      if (previous) {
        // With a loop running, a toggle that succeeds switches it off, and closing the signal is
        // how that loop learns of it.
        EXPECT_TRUE(previous->Closed()) << "the earlier loop ends";
      }
      if (got->loop) {
        EXPECT_FALSE(got->loop->Closed());
        // previous still holds the old signal, so the new one cannot have its address by chance.
        EXPECT_NE(got->loop, previous);
      }
      previous = got->loop;
    }
    EXPECT_EQ(ar.Enabled(), step.enabled);
    EXPECT_EQ(ar.MessageID(), step.bound);
    // No thread is started in this test, so Looping() tells whether there is a live signal, not
    // whether a thread runs.
    EXPECT_EQ(ar.Looping(), step.enabled);
  }
}

// The steps build on each other, as a round of cards would: a card is followed, frozen, replaced,
// and the switch stays on until Stop. Losing the bound card alone does not switch it off.
TEST(AutoRefreshState, ACardIsBoundOnlyWhileTheSwitchIsOn) {
  AutoRefresh ar;
  struct Step {
    const char* name;
    std::function<void(AutoRefresh&)> act;
    bool enabled;
    std::string bound;
  };
  // Toggle is called without a frozen check here, which it accepts as no card being frozen. Unbind
  // compares ids, so freezing om_1 while om_2 is bound changes nothing.
  const std::vector<Step> steps = {
      {"off: a sent card is not followed", [](AutoRefresh& a) { a.Bind("om_1"); }, false, ""},
      {"switched on", [](AutoRefresh& a) { ASSERT_TRUE(a.Toggle(true, "om_1", "", nullptr).ok()); }, true, "om_1"},
      {"a blank id binds nothing", [](AutoRefresh& a) { a.Bind(" \t"); }, true, "om_1"},
      {"the next card is followed as sent", [](AutoRefresh& a) { a.Bind("om_2"); }, true, "om_2"},
      {"another card frozen", [](AutoRefresh& a) { a.Unbind("om_1"); }, true, "om_2"},
      {"the bound card frozen", [](AutoRefresh& a) { a.Unbind("om_2"); }, true, ""},
      {"the round's next card", [](AutoRefresh& a) { a.Bind("om_3"); }, true, "om_3"},
      {"a new card on its way", [](AutoRefresh& a) { a.Clear(); }, true, ""},
      {"bound again", [](AutoRefresh& a) { a.Bind("om_4"); }, true, "om_4"},
      {"stopped", [](AutoRefresh& a) { a.Stop(); }, false, ""},
      {"off again: nothing is bound", [](AutoRefresh& a) { a.Bind("om_5"); }, false, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(ar);
    EXPECT_EQ(ar.Enabled(), step.enabled);
    EXPECT_EQ(ar.MessageID(), step.bound);
  }
  EXPECT_FALSE(ar.Looping()) << "a stop ends the loop";
}

// A tick carries the signal of its own loop, which lets the switch tell a loop that was replaced
// from the current one.
TEST(AutoRefreshState, EachTickPatchesTheBoundCardOnlyWhileTheSessionRuns) {
  struct Case {
    const char* name;
    bool unbound;      // the bound card was frozen
    bool staleSignal;  // the tick is of a loop replaced since
    bool switchedOff;
    bool ended;
    bool running;
    Kind want;
    bool enabledAfter;
  };
  // The signal is judged before the session: a replaced loop in an ended session quits and leaves
  // the switch on, because the switch now belongs to the newer loop.
  const std::vector<Case> cases = {
      {"a running round", false, false, false, false, true, Kind::kRefresh, true},
      {"a waiting session", false, false, false, false, false, Kind::kIdle, true},
      {"no card bound", true, false, false, false, true, Kind::kIdle, true},
      {"the session ended", false, false, false, true, true, Kind::kQuit, false},
      {"a replaced loop", false, true, false, false, true, Kind::kQuit, true},
      {"a replaced loop in an ended session leaves the switch", false, true, false, true, true, Kind::kQuit, true},
      {"switched off", false, false, true, false, true, Kind::kQuit, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoRefresh ar;
    auto first = ar.Toggle(true, "om_1", "", nullptr);
    ASSERT_TRUE(first.ok());
    // Kept through the toggles below, so the tick can be made with the first loop's signal even
    // after it was replaced.
    std::shared_ptr<OneShotSignal> signal = first->loop;
    if (c.staleSignal) {
      // The first toggle switches off and closes the signal, the second switches on again with a
      // new one.
      ASSERT_TRUE(ar.Toggle(true, "", "om_1", nullptr).ok());
      auto again = ar.Toggle(true, "", "om_1", nullptr);
      ASSERT_TRUE(again.ok() && again->loop);
      ASSERT_NE(again->loop, signal);
    }
    if (c.unbound) ar.Unbind("om_1");
    if (c.switchedOff) ar.Stop();
    // Read after the preparations, since Stop has already ended the loop in the "switched off"
    // case.
    const bool looping = ar.Looping();

    const AutoRefresh::Tick tick = ar.OnTick(signal, c.ended, c.running);
    EXPECT_EQ(tick.kind, c.want);
    // A card id comes only with a refresh; the other kinds leave it empty.
    EXPECT_EQ(tick.messageID, c.want == Kind::kRefresh ? "om_1" : "");
    EXPECT_EQ(ar.Enabled(), c.enabledAfter);
    // A current loop that finds the session ended does the cleaning up itself: the switch goes
    // off, the card is released and the signal closes.
    if (c.ended && !c.staleSignal) {
      EXPECT_FALSE(ar.Looping());
      EXPECT_EQ(ar.MessageID(), "");
      EXPECT_TRUE(signal->Closed());
    } else {
      EXPECT_EQ(ar.Looping(), looping) << "only an end of the session stops the loop";
    }
  }
}

// The follow-up is decided twice, first right after the manual refresh and again when the interval
// has passed, because the card or the session can change in between.
TEST(AutoRefreshState, AManualRefreshIsFollowedOnceByTheCardStillBound) {
  struct Case {
    const char* name;
    bool on;
    std::string bound;  // empty: the bound card was frozen
    std::string asked;
    std::optional<std::string> want;
  };
  // The second case asks for om_2 while om_1 is bound, so the card asked for goes before the bound
  // one.
  const std::vector<Case> cases = {
      {"off", false, "om_1", "om_1", std::nullopt},
      {"the card asked, trimmed", true, "om_1", " om_2 ", "om_2"},
      {"blank: the bound card", true, "om_1", "  ", "om_1"},
      {"blank and none bound", true, "", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutoRefresh ar;
    ASSERT_TRUE(ar.Toggle(true, "om_1", "", nullptr).ok());
    // Done with the switch still on, so the last case has no card although auto refresh is
    // enabled.
    if (c.bound.empty()) ar.Unbind("om_1");
    if (!c.on) ar.Stop();
    EXPECT_EQ(ar.OnceAfterManual(c.asked), c.want);
  }

  // An interval later: still due only for the bound card of a live session
  // whose switch is on.
  AutoRefresh ar;
  ASSERT_TRUE(ar.Toggle(true, "om_1", "", nullptr).ok());
  EXPECT_TRUE(ar.OnceStillDue("om_1", false));
  EXPECT_FALSE(ar.OnceStillDue("om_1", true)) << "the session ended";
  EXPECT_FALSE(ar.OnceStillDue("om_2", false)) << "another card";
  // From here om_2 is the card being followed, and a refresh still waiting for om_1 has to be
  // dropped.
  ar.Bind("om_2");
  EXPECT_TRUE(ar.OnceStillDue("om_2", false));
  EXPECT_FALSE(ar.OnceStillDue("om_1", false)) << "the card was replaced";
  ar.Stop();
  EXPECT_FALSE(ar.OnceStillDue("om_2", false)) << "switched off";
}

// A loop the way the session runs one: it waits on its signal, then says it
// ended. hold keeps it from ending until released.
std::jthread Loop(std::shared_ptr<OneShotSignal> stop, std::shared_future<void> hold,
                  std::shared_ptr<std::atomic<bool>> ended) {
  // The lambda takes no stop token, so the stop request a jthread makes on destruction has no
  // effect here. The thread ends only when the signal is closed and hold is ready.
  return std::jthread([stop = std::move(stop), hold = std::move(hold), ended = std::move(ended)] {
    stop->Wait();
    hold.wait();
    ended->store(true);
  });
}

// Joining a replaced loop could block its starter for good if that loop waits for a lock the
// starter holds. The last loop is still joined, so none outlives the switch.
TEST(AutoRefreshState, AReplacedLoopIsNotWaitedForAndTheLastIsJoined) {
  std::promise<void> releaseFirst;
  std::shared_future<void> firstHeld = releaseFirst.get_future().share();
  std::promise<void> released;
  // Ready from the start, so the last loop ends as soon as its signal closes.
  released.set_value();
  auto firstEnded = std::make_shared<std::atomic<bool>>(false);
  auto lastEnded = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OneShotSignal> lastSignal;
  {
    // The inner scope destroys the switch before the final checks, which are about its destructor.
    AutoRefresh ar;
    auto on = ar.Toggle(true, "om_1", "", nullptr);
    ASSERT_TRUE(on.ok() && on->loop);
    std::shared_ptr<OneShotSignal> firstSignal = on->loop;
    ar.StartLoop(Loop(firstSignal, firstHeld, firstEnded));
    // Switching off closes the first signal, but firstHeld still keeps that thread from ending.
    ASSERT_TRUE(ar.Toggle(true, "", "om_1", nullptr).ok());
    EXPECT_TRUE(firstSignal->Closed());
    auto again = ar.Toggle(true, "", "om_1", nullptr);
    ASSERT_TRUE(again.ok() && again->loop);
    lastSignal = again->loop;

    // The first loop cannot end yet (as if it waited for the session's lock,
    // held by whoever starts the next loop): starting the next must not wait.
    auto started = std::async(std::launch::async, [&] {
      // Run on another thread, so a start that waits shows up as a timeout and does not hang the
      // test.
      ar.StartLoop(Loop(lastSignal, released.get_future().share(), lastEnded));
    });
    // The result is kept and checked later: the first loop has to be released before anything else
    // can end.
    const bool waited = started.wait_for(10s) != std::future_status::ready;
    // Lets a start that did join the first loop finish, so the wait on the next line returns in
    // either case.
    releaseFirst.set_value();
    started.wait();
    EXPECT_FALSE(waited) << "the replaced loop was joined";
    EXPECT_FALSE(lastSignal->Closed());
  }
  EXPECT_TRUE(lastSignal->Closed()) << "going, the switch closes its loop's signal";
  // The flag is the last thing the loop sets, and no wait stands between the scope's end and this
  // check, so true means the destructor joined it.
  EXPECT_TRUE(lastEnded->load()) << "and waits for that loop";
}

TEST(AutoRefreshState, ALoopThatDropsTheLastOwnerDoesNotJoinItself) {
  auto owner = std::make_shared<AutoRefresh>();
  auto on = owner->Toggle(true, "om_1", "", nullptr);
  ASSERT_TRUE(on.ok() && on->loop);
  std::shared_ptr<OneShotSignal> signal = on->loop;
  // A second owner behind a pointer that the loop shares, so the loop can give it up from its own
  // thread.
  auto last = std::make_shared<std::shared_ptr<AutoRefresh>>(owner);
  std::promise<void> ended;
  std::future<void> endedF = ended.get_future();
  // Mutable because setting the promise changes the captured copy.
  owner->StartLoop(std::jthread([signal, last, ended = std::move(ended)]() mutable {
    signal->Wait();
    last->reset();  // the owner goes on this thread
    ended.set_value();
  }));
  // Watches the object without keeping it alive.
  std::weak_ptr<AutoRefresh> watch = owner;
  // Now the pointer shared with the loop is the only owner, so its reset runs the destructor on
  // the loop's thread.
  owner.reset();
  // Closed through the test's own copy of the signal, since the switch can no longer be reached
  // from here.
  signal->Close();
  // The promise is set after the reset, so a destructor that tried to join its own thread would
  // never get that far. The time limit turns a hang into a failure.
  ASSERT_EQ(endedF.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace kivo::cards
