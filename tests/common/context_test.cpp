/*
 * Checks how a chain of contexts ends: by a cancel function, by a deadline, or because an ancestor
 * ended. Each test builds a few linked contexts, ends one of them and reads the state of the
 * others. The later tests register callbacks and count their runs in an atomic, since a deadline
 * may fire them from another thread. The binding that a registration returns has to stay in scope
 * for as long as the callback should be able to run, because destroying it releases the callback.
 */
#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace kivo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, SentinelTexts) {
  EXPECT_EQ(Context::ErrCanceled().message(), "context canceled");
  EXPECT_EQ(Context::ErrDeadlineExceeded().message(), "context deadline exceeded");
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.HasDeadline());
  // A wait reports whether the context ended, so here it runs its full millisecond and gives
  // false.
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(ContextTest, CancelEndsContextAndItsChildrenButNotItsParent) {
  Context bg = Context::Background();
  auto [parent, cancel_parent] = Context::WithCancel(bg);
  auto [child, cancel_child] = Context::WithCancel(parent);
  // With an hour of its own, the grandchild can end during the test only through an ancestor,
  // which is why its error must be the cancel and not the deadline.
  auto [grandchild, cancel_grandchild] = Context::WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(Context::ErrCanceled()));
  EXPECT_FALSE(parent.Done());

  cancel_parent();
  EXPECT_TRUE(parent.Err().Is(Context::ErrCanceled()));
  // A child made from an ended parent starts ended.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
  // Both contexts have ended by now, so these calls also show that a late cancel is accepted.
  cancel_late();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineIsTheEarliestInTheChain) {
  Context bg = Context::Background();
  auto [outer, cancel_outer] = Context::WithTimeout(bg, 1h);
  // Asking for two hours under a one-hour parent does not extend anything. The check below wants
  // the two deadlines equal, not merely close, so the child must take over the parent's time
  // point.
  auto [inner_long, cancel_long] = Context::WithTimeout(outer, 2h);
  auto [inner_short, cancel_short] = Context::WithTimeout(outer, 1min);
  ASSERT_TRUE(inner_long.HasDeadline());
  EXPECT_EQ(inner_long.Deadline(), outer.Deadline());
  EXPECT_LT(inner_short.Deadline(), outer.Deadline());
  auto [plain, cancel_plain] = Context::WithCancel(outer);
  EXPECT_EQ(plain.Deadline(), outer.Deadline());
  cancel_outer();
  cancel_long();
  cancel_short();
  cancel_plain();
}

TEST(ContextTest, ExpiredTimeoutReportsDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(ctx.WaitFor(1h));  // returns once the deadline passes
  EXPECT_TRUE(ctx.Err().Is(Context::ErrDeadlineExceeded()));
  // A cancel after the deadline does not change the reason.
  cancel();
  EXPECT_TRUE(ctx.Err().Is(Context::ErrDeadlineExceeded()));
  // A child of an expired parent is expired from the start.
  auto [child, cancel_child] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Err().Is(Context::ErrDeadlineExceeded()));
  cancel_child();
}

// A child of two parents ends with whichever ends first and keeps the earlier deadline.
TEST(ContextTest, AChildOfTwoParentsEndsWithEither) {
  // Round 0 cancels the first parent and round 1 the second, so the link to each parent is tried
  // by itself. The deadline is the second parent's minute in both rounds.
  for (int ended : {0, 1}) {
    auto [first, cancel_first] = Context::WithTimeout(Context::Background(), 1h);
    auto [second, cancel_second] = Context::WithTimeout(Context::Background(), 1min);
    auto [both, cancel_both] = Context::WithCancelEither(first, second);
    EXPECT_EQ(both.Deadline(), second.Deadline());
    EXPECT_FALSE(both.Done());
    // The cancel may land before or during the wait below, and the wait has to return true either
    // way.
    std::thread t([c = ended == 0 ? cancel_first : cancel_second] { c(); });
    EXPECT_TRUE(both.WaitFor(1h)) << ended;
    t.join();
    EXPECT_TRUE(both.Err().Is(Context::ErrCanceled())) << ended;
    EXPECT_FALSE((ended == 0 ? second : first).Done()) << "the other parent goes on";
    cancel_both();
    cancel_first();
    cancel_second();
  }
  // A parent that has already ended ends the child from the start; its own cancel ends it too.
  auto [gone, cancel_gone] = Context::WithCancel(Context::Background());
  cancel_gone();
  // The ended parent comes second, behind a background that never ends, so looking at the first
  // argument alone would miss it.
  auto [late, cancel_late] = Context::WithCancelEither(Context::Background(), gone);
  EXPECT_TRUE(late.Err().Is(Context::ErrCanceled()));
  auto [own, cancel_own] = Context::WithCancelEither(Context::Background(), Context::Background());
  cancel_own();
  EXPECT_TRUE(own.Done());
  cancel_late();
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  // The 20 ms pause gives the main thread time to block in WaitFor first. A wake-up that got lost
  // would then stall the test towards the one-hour limit.
  std::thread t([c = cancel] { std::this_thread::sleep_for(20ms); c(); });
  EXPECT_TRUE(child.WaitFor(1h));
  EXPECT_TRUE(child.Err().Is(Context::ErrCanceled()));
  t.join();
  cancel_child();
}


// A bounded poll: true as soon as done() holds, false after two seconds.
template <typename F>
bool Eventually(F done) {
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // A last look catches a condition that became true during the final sleep.
  return done();
}

TEST(ContextOnDone, RunsOnceWhenTheContextEnds) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, std::function<void()>>()> make;
    // False means that the test waits for the 30 ms deadline to end the context.
    bool cancelByHand;
  };
  const Case cases[] = {
      {"own cancel", [] { return Context::WithCancel(Context::Background()); }, true},
      {"deadline", [] { return Context::WithTimeout(Context::Background(), 30ms); }, false},
      {"parent's deadline",
       [] {
         auto [parent, cancel_parent] = Context::WithTimeout(Context::Background(), 30ms);
         auto [child, cancel_child] = Context::WithCancel(parent);
         // Before C++20 a lambda cannot capture a structured binding by name, so the init captures
         // copy both cancel functions. The child has no limit of its own: its end comes from the
         // parent's deadline.
         return std::pair<Context, std::function<void()>>(child, [cancel_parent = cancel_parent, cancel_child = cancel_child] {
           cancel_child();
           cancel_parent();
         });
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.make();
    std::atomic<int> runs{0};
    auto binding = ctx.OnDone([&] { ++runs; });
    // In the deadline cases this relies on the callback being registered well within the 30 ms.
    EXPECT_EQ(runs.load(), 0);
    if (c.cancelByHand) cancel();
    EXPECT_TRUE(Eventually([&] { return runs.load() == 1; }));
    // This cancel reaches a context that has already ended, and the short sleep gives a wrong
    // second run time to show up in the count.
    cancel();
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(runs.load(), 1);
  }
}

TEST(ContextOnDone, ACancelOfTheParentReachesTheChildsCallback) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<int> runs{0};
  auto binding = child.OnDone([&] { ++runs; });
  cancel_parent();
  EXPECT_EQ(runs.load(), 1);  // on the cancelling thread, before the cancel returns
  cancel_child();
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextOnDone, RunsAtOnceOnAnEndedContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  std::atomic<int> runs{0};
  auto binding = ctx.OnDone([&] { ++runs; });
  EXPECT_EQ(runs.load(), 1);
}

TEST(ContextOnDone, AReleasedCallbackNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [timed, cancel_timed] = Context::WithTimeout(Context::Background(), 20ms);
  std::atomic<int> runs{0};
  {
    // Neither binding outlives this block, so leaving it releases both callbacks: one waiting for
    // a cancel, the other for a timer. The third binding below is released by an explicit call
    // instead.
    auto a = ctx.OnDone([&] { ++runs; });
    auto b = timed.OnDone([&] { ++runs; });
  }
  auto c = ctx.OnDone([&] { ++runs; });
  c.Release();
  cancel();
  EXPECT_TRUE(timed.WaitFor(1s));
  std::this_thread::sleep_for(30ms);  // past the deadline's timer
  EXPECT_EQ(runs.load(), 0);
  cancel_timed();
}

TEST(ContextOnDone, AReleaseWaitsForARunUnderWayAndMayComeFromInsideIt) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> inside{false}, finished{false};
  auto binding = ctx.OnDone([&] {
    // Raised before the sleep, so the main thread calls Release while the callback is still
    // running.
    inside = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([c = cancel] { c(); });
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  binding.Release();
  // Had Release returned early, this flag would still be false. Waiting is what lets an owner
  // destroy whatever its callback uses once Release is back.
  EXPECT_TRUE(finished.load());
  t.join();

  auto [own, cancel_own] = Context::WithCancel(Context::Background());
  // Declared empty first so that the callback can refer to it; it is assigned before the cancel
  // that runs the callback.
  Context::Binding self;
  std::atomic<int> runs{0};
  self = own.OnDone([&] {
    ++runs;
    // Here Release is called by the very run it would otherwise wait for, so waiting would
    // deadlock.
    self.Release();
  });
  cancel_own();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace kivo
